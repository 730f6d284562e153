#pragma once
// A WebSocket client for outside services (Boost.Beast over OpenSSL).
// Rules that hold for every connection:
//   - wss:// certificates are verified against the system's trust store
//     (OpenSSL's default paths, so SSL_CERT_FILE points it elsewhere) and
//     must name the host connected to;
//   - plain ws:// is refused unless the host is a loopback address;
//   - header values are never logged or put into error texts.
// Each connection has its own I/O thread: sending and receiving may happen
// from different threads at once.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace base::ws {

struct ConnectOptions {
  // wss://host[:port]/path[?query]; ws:// only to loopback hosts.
  std::string url;
  // Sent with the upgrade request (e.g. Authorization).
  std::vector<std::pair<std::string, std::string>> headers;
  // Name resolution, connection, TLS and upgrade together.
  std::chrono::milliseconds timeout{std::chrono::seconds(15)};
  // A larger incoming message ends the connection.
  std::uint64_t max_message_bytes = 16ull << 20;
};

enum class ErrorKind {
  invalid_url,  // not a ws:// or wss:// URL
  insecure,     // ws:// to a host that is not loopback
  connect,      // name resolution or connection failed, or the connection broke
  tls,          // certificate, host name or handshake failure
  handshake,    // the server refused the upgrade (`status` says how)
  timeout,      // connecting, sending or receiving took too long
  closed,       // the connection is closed (by either side)
  other,
};

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string message;  // English, for logs; never holds header values or the query
  int status = 0;       // handshake: the HTTP status the server answered with
  int close_code = 0;   // closed: the peer's close code, when it sent one
};

struct Message {
  bool binary = false;
  std::string data;
};

class Client {
 public:
  static Result<std::unique_ptr<Client>, Error> connect(const ConnectOptions& options);
  // Drops the connection without a closing handshake when close() was not called.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Each returns once the message is written (or `timeout` passed, which
  // ends the connection: a half-written message cannot be taken back).
  Status<Error> send_text(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  Status<Error> send_binary(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The next message, in the order they came. `ErrorKind::timeout` when none
  // came in time (the connection stays usable); `closed` once the connection
  // ended and every message before that was taken.
  Result<Message, Error> receive(std::chrono::milliseconds timeout);
  // The closing handshake: sends `code`, waits for the peer's answer up to
  // `timeout`. Messages that arrived before stay receivable.
  Status<Error> close(std::uint16_t code = 1000, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::ws
