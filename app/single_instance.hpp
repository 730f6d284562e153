#pragma once
// One running application per user. The first process holds a lock file and
// listens on a Unix socket in the user's runtime folder; a later process (the
// desktop starts `quellon URL` when a link of our scheme is opened) hands its
// URLs to the first one over that socket and exits.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace app {

// Receives the URLs of one later launch, on the server's thread; an empty
// list means the application was started again without a link.
using UrlsCallback = std::function<void(std::vector<std::string> urls)>;

struct InstancePaths {
  std::filesystem::path dir;  // private to the user (0700)
  std::filesystem::path socket;
  std::filesystem::path lock;
};

// `$XDG_RUNTIME_DIR/quellon`, or `/tmp/quellon-<uid>` without a runtime
// folder; created 0700 and refused when it is not a folder of this user.
base::Result<InstancePaths> instance_paths();

// Accepts forwarded URLs on a listening socket, on a thread of its own.
// Connections from processes of another user are closed unread.
class InstanceServer {
 public:
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Binds `socket_path` (replacing what is there) and starts accepting.
  static base::Result<std::unique_ptr<InstanceServer>> start(const std::filesystem::path& socket_path,
                                                             UrlsCallback on_urls, int lock_fd = -1);
  void stop();
  const std::filesystem::path& socket_path() const { return path_; }

 private:
  InstanceServer() = default;
  void serve();
  void handle(int connection);

  std::filesystem::path path_;
  UrlsCallback on_urls_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int lock_fd_ = -1;
  std::thread thread_;
};

// The most a hand-over may carry: the URLs as a JSON array.
inline constexpr std::size_t max_hand_over_bytes = 1 << 20;

struct InstanceClaim {
  // Another instance runs and has taken the URLs: this process ends.
  bool forwarded = false;
  // The process id of the running instance, when known (forwarded or refused).
  long running_pid = 0;
  // Another instance runs but did not take the URLs (too long, or it did not
  // answer): this process ends with this text, and never runs as a second
  // full instance on the same data.
  std::optional<std::string> refused;
  // This process is the first: the server runs until it is destroyed.
  std::unique_ptr<InstanceServer> server;
};

// Called at start-up before the shell is built, with the links from the
// command line. Either forwards them to the running instance or becomes the
// running instance, handing later launches' URLs to `on_urls`.
base::Result<InstanceClaim> claim_single_instance(const std::vector<std::string>& urls, UrlsCallback on_urls);

}  // namespace app
