#pragma once
// One running application per user. The first process holds a lock file and
// listens on a Unix socket in the user's runtime folder; a later process (the
// desktop starts `quellon URL` when a link of our scheme is opened) hands its
// URLs to the first one over that socket and exits.
//
// An instance that is ending stops taking hand-overs at once but holds the
// lock until it is gone (its exit may still be saving a recording into the
// data folder); a launch that meets it keeps trying until it can hand over or
// take the lock itself, so a start in the last moments of a quit is kept.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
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
  // From now on no launch is answered (it waits for the lock instead) and no
  // URLs reach `on_urls`; the lock stays held until `stop`. Any thread.
  void stop_taking_hand_overs();
  // Stops taking hand-overs and lets go of the lock.
  void stop();
  const std::filesystem::path& socket_path() const { return path_; }

 private:
  InstanceServer() = default;
  void serve();
  void handle(int connection);

  std::filesystem::path path_;
  UrlsCallback on_urls_;
  // Held while a hand-over is acknowledged and passed on, so that once
  // `stop_taking_hand_overs` returns none is half done.
  std::mutex taking_mutex_;
  bool taking_ = true;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int lock_fd_ = -1;
  std::thread thread_;
};

// The most a hand-over may carry: the URLs as a JSON array.
inline constexpr std::size_t max_hand_over_bytes = 1 << 20;

// How long a launch keeps trying while the lock is held and nobody takes its
// links: the longest an instance's exit takes (the recorder's 60 s save, the
// link handler's 10 s wait for its lock, the children's grace) and a margin.
inline constexpr std::chrono::milliseconds hand_over_patience = std::chrono::seconds(90);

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

// How a launch waits while another process holds the lock without taking
// its links.
struct HandOverWait {
  std::chrono::milliseconds patience = hand_over_patience;
  // Called once, when the holder first leaves the links unanswered, with why.
  std::function<void(const std::string& why)> on_waiting;
};

// Called at start-up before the shell is built, with the links from the
// command line. Either forwards them to the running instance or becomes the
// running instance, handing later launches' URLs to `on_urls`. While another
// process holds the lock without taking the links (it is ending, or not yet
// listening), both are tried again until `wait.patience` has passed.
base::Result<InstanceClaim> claim_single_instance(const std::vector<std::string>& urls, UrlsCallback on_urls,
                                                  const HandOverWait& wait = {});

}  // namespace app
