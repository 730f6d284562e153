#pragma once
// A plain HTTP/1.1 client over a raw socket, for the tests: every header is
// exactly what the test gives (no Host is added unless asked), and the
// connection closes after one answer. And a raw connection, for requests
// sent in parts, held open or dropped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace app::testing {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// A connection to 127.0.0.1:`port`; -1 when it is refused.
inline int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// With a `timeout`, a send or a receive that waits longer ends the request
// (status 0), so a test of a server that stalls cannot hang.
inline HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                              const Headers& headers, const std::string& body = "",
                              std::chrono::milliseconds timeout = std::chrono::milliseconds(0)) {
  HttpReply reply;
  // The whole request is ready before the connection opens: copying a large
  // body takes a loaded machine seconds, and a connection that says nothing
  // for as long is one the bridge rightly closes for its silence.
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req += body;
  const int fd = connect_loopback(port);
  if (fd < 0) return reply;
  if (timeout.count() > 0) {
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  for (std::size_t sent = 0; sent < req.size();) {
    auto n = ::send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  char buf[65536];
  for (;;) {
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      ::close(fd);
      return reply;
    }
    if (n <= 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.size() < 12) return reply;
  reply.status = std::stoi(raw.substr(9, 3));
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < head_end) {
    auto eol = raw.find("\r\n", pos);
    auto line = raw.substr(pos, eol - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    pos = eol + 2;
  }
  reply.body = raw.substr(head_end + 4);
  return reply;
}

// Host, secret and window headers of an ordinary call.
inline Headers ipc_headers(std::uint16_t port, const std::string& secret, const std::string& window = "main") {
  return {{"Host", "127.0.0.1:" + std::to_string(port)}, {"X-Quellon-Secret", secret}, {"X-Quellon-Window", window}};
}

// A raw connection to the bridge: what is sent is exactly what the test
// writes, and reads wait at most a given time.
struct Raw {
  int fd = -1;
  explicit Raw(std::uint16_t port) : fd(connect_loopback(port)) {}
  ~Raw() {
    if (fd >= 0) ::close(fd);
  }
  Raw(Raw&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  void send(const std::string& bytes) const { (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What arrives until the peer closes or `wait` passes; `closed` tells which.
  std::string read_for(std::chrono::milliseconds wait, bool* closed = nullptr) const {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) break;
      char buf[4096];
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, std::size_t(n));
    }
    if (closed) *closed = false;
    return out;
  }
};

// The head of a call of `command` from `window` whose body has `length` bytes.
inline std::string post_head(std::uint16_t port, const std::string& command, const std::string& secret,
                             std::uint64_t length, const std::string& window = "main") {
  return "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nX-Quellon-Secret: " + secret + "\r\nX-Quellon-Window: " + window + "\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

}  // namespace app::testing
