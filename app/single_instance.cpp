#include "app/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/log.hpp"

namespace app {

namespace {

using namespace std::chrono_literals;

// A forwarded launch is a JSON array of URLs; anything larger is refused.
constexpr std::size_t max_message_bytes = max_hand_over_bytes;
constexpr int io_timeout_ms = 5000;
constexpr const char* acknowledgement = "ok\n";

std::string os_error(const char* what) { return fmt::format("{}: {}", what, base::fs::errno_text(errno)); }

// The folder must be ours and private; one we made is.
base::Status<> ensure_private_dir(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::err(os_error("cannot create the instance folder"));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::err(os_error("cannot read the instance folder"));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return base::err(fmt::format("{} is not a folder of this user", dir.string()));
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return base::err(os_error("cannot make the instance folder private"));
  return base::ok_status();
}

base::Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof addr.sun_path) return base::err("the instance socket path is too long: " + text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

void set_timeouts(int fd) {
  timeval tv{io_timeout_ms / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

// Reads to the end of the stream; false on an error, a time-out or too much.
bool read_all(int fd, std::string& out, std::size_t limit) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out.size() + std::size_t(n) > limit) return false;
    out.append(buf, std::size_t(n));
  }
}

std::optional<std::vector<std::string>> parse_urls(const std::string& message) {
  auto value = base::json::parse(message);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& item : *value) {
    if (!item.is_string()) return std::nullopt;
    urls.push_back(item.get<std::string>());
  }
  return urls;
}

base::Result<int> connect_to(const std::filesystem::path& socket_path) {
  auto addr = socket_address(socket_path);
  if (!addr) return base::err(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::err(os_error("cannot create a socket"));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    auto message = os_error("cannot reach the running instance");
    ::close(fd);
    return base::err(message);
  }
  return fd;
}

}  // namespace

base::Result<InstancePaths> instance_paths() {
  std::filesystem::path dir;
  auto runtime = base::fs::env("XDG_RUNTIME_DIR");
  if (runtime && !runtime->empty() && std::filesystem::path(*runtime).is_absolute())
    dir = std::filesystem::path(*runtime) / "quellon";
  else
    dir = fmt::format("/tmp/quellon-{}", ::geteuid());
  if (auto made = ensure_private_dir(dir); !made) return base::err(made.error());
  return InstancePaths{dir, dir / "instance.sock", dir / "instance.lock"};
}

InstanceServer::~InstanceServer() { stop(); }

base::Result<std::unique_ptr<InstanceServer>> InstanceServer::start(const std::filesystem::path& socket_path,
                                                                    UrlsCallback on_urls, int lock_fd) {
  std::unique_ptr<InstanceServer> server(new InstanceServer());
  server->path_ = socket_path;
  server->on_urls_ = std::move(on_urls);
  server->lock_fd_ = lock_fd;
  auto addr = socket_address(socket_path);
  if (!addr) return base::err(addr.error());
  server->listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server->listen_fd_ < 0) return base::err(os_error("cannot create a socket"));
  // A socket left by an ended instance is in the way; the caller holds the
  // lock, so no live instance uses it.
  ::unlink(socket_path.c_str());
  if (::bind(server->listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return base::err(os_error("cannot bind the instance socket"));
  if (::listen(server->listen_fd_, 8) != 0) return base::err(os_error("cannot listen on the instance socket"));
  if (::pipe2(server->wake_, O_CLOEXEC) != 0) return base::err(os_error("cannot create a pipe"));
  server->thread_ = std::thread([s = server.get()] { s->serve(); });
  return server;
}

void InstanceServer::stop_taking_hand_overs() {
  std::lock_guard lock(taking_mutex_);
  if (!taking_) return;
  taking_ = false;
  (void)!::write(wake_[1], "x", 1);
}

void InstanceServer::stop() {
  if (thread_.joinable()) {
    stop_taking_hand_overs();
    thread_.join();
  }
  for (int* fd : {&listen_fd_, &wake_[0], &wake_[1], &lock_fd_})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
}

void InstanceServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    int connection = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    handle(connection);
    ::close(connection);
  }
  // Launches queued or still to come are refused at once rather than left
  // waiting for an answer that will not come; they go on to wait for the lock.
  ::close(listen_fd_);
  listen_fd_ = -1;
}

void InstanceServer::handle(int connection) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
    base::log::warn(fmt::format("[instance] refused a connection of uid {}", peer.uid));
    return;
  }
  set_timeouts(connection);
  std::string message;
  if (!read_all(connection, message, max_message_bytes)) return;
  auto urls = parse_urls(message);
  if (!urls) return;
  std::lock_guard lock(taking_mutex_);
  // An ending instance closes unanswered: the launch waits to become the
  // instance itself instead of leaving its links with one that is going.
  if (!taking_) return;
  // Passed on only once the launch has been told, so a launch that goes on
  // trying never has its links taken twice.
  if (!write_all(connection, acknowledgement)) return;
  if (on_urls_) on_urls_(std::move(*urls));
}

namespace {

std::string hand_over_message(const std::vector<std::string>& urls) {
  base::json::Ordered message = base::json::Ordered::array();
  for (const auto& url : urls) message.push_back(url);
  return base::json::dump_compact(message);
}

// The process at the other end of a connected socket, as the kernel saw it.
long peer_pid(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return 0;
  return peer.pid;
}

base::Result<long> send_urls(int fd, const std::string& message) {
  set_timeouts(fd);
  const long pid = peer_pid(fd);
  std::string reply;
  bool sent = write_all(fd, message) && ::shutdown(fd, SHUT_WR) == 0;
  bool answered = sent && read_all(fd, reply, 64);
  ::close(fd);
  if (!sent) return base::err("cannot send the links to the running instance");
  if (!answered || reply != acknowledgement) return base::err("the running instance did not take the links");
  return pid;
}

}  // namespace

base::Result<InstanceClaim> claim_single_instance(const std::vector<std::string>& urls, UrlsCallback on_urls,
                                                  const HandOverWait& wait) {
  auto paths = instance_paths();
  if (!paths) return base::err(paths.error());
  base::fs::Fd lock(::open(paths->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return base::err(os_error("cannot open the instance lock"));
  const std::string message = hand_over_message(urls);
  const auto deadline = std::chrono::steady_clock::now() + wait.patience;
  bool said_waiting = false;
  InstanceClaim claim;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // The server owns the lock from here, also when it failed to start.
      auto server = InstanceServer::start(paths->socket, std::move(on_urls), lock.release());
      if (!server) return base::err(server.error());
      claim.server = std::move(*server);
      return claim;
    }
    if (errno != EWOULDBLOCK) return base::err(os_error("cannot lock the instance lock"));
    // Another process holds the lock: whatever happens, this one must not
    // become a second instance on the same data while it does. It may be
    // running (it answers), between taking the lock and listening, or ending
    // (it no longer answers and lets go of the lock once it is gone).
    auto fd = connect_to(paths->socket);
    std::string unanswered;
    if (fd) {
      if (message.size() > max_message_bytes) {
        claim.running_pid = peer_pid(*fd);
        ::close(*fd);
        claim.refused = fmt::format(
            "another Quellon is running (pid {}); the links were not handed over: {} bytes, more than the {} a "
            "hand-over may carry",
            claim.running_pid, message.size(), max_message_bytes);
        return claim;
      }
      auto sent = send_urls(*fd, message);
      if (sent) {
        claim.forwarded = true;
        claim.running_pid = *sent;
        return claim;
      }
      unanswered = "another Quellon is running; " + sent.error();
    } else {
      unanswered = fmt::format("another Quellon is running and did not answer ({})", fd.error());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      claim.refused = std::move(unanswered);
      return claim;
    }
    if (!said_waiting && wait.on_waiting) wait.on_waiting(unanswered);
    said_waiting = true;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace app
