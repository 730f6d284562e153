#pragma once
// The program's start-up, event loop and shutdown.
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/deep_link.hpp"
#include "app/context.hpp"
#include "app/dispatcher.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "shell/bridge.hpp"
#include "recording/app_state.hpp"
#include "shell/headless.hpp"

namespace app {

struct LaunchOptions {
  bool headless = false;
  bool bridge = false;
  std::optional<std::filesystem::path> bridge_info;  // where to write port, secret and pid
  std::optional<std::filesystem::path> ui_dir;
  bool print_address = false;  // print the address to open on stdout
  // "quellon:" links the program was started with.
  std::vector<std::string> urls;
};

// Reads the command line (without the program name). `notice` receives a
// line for standard error when the choice of back end deserves one.
base::Result<LaunchOptions> parse_command_line(const std::vector<std::string>& args, bool display_available,
                                               std::string& notice);

bool display_available();

class Application {
 public:
  // `inbox` receives links forwarded by later launches; it may be null.
  explicit Application(LaunchOptions options, base::Runtime& runtime = base::runtime(),
                       DeepLinkInbox* inbox = nullptr);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Start-up up to the event loop. An exit code when start-up must end.
  std::optional<int> prepare();
  // Runs the event loop: the set-up hook once when it is ready, the shutdown
  // sequence when it ends. Returns the exit code.
  int run();

  shell::Shell& shell() { return *shell_; }
  Dispatcher& dispatcher() { return *dispatcher_; }
  shell::Bridge* bridge() { return bridge_.get(); }
  std::shared_ptr<recording::AppState> app_state() { return state_; }
  // The start-up and shutdown steps taken so far, in order.
  std::vector<std::string> journal() const;

 private:
  void note(std::string step);
  void register_handlers();
  void setup_hook();
  void on_ready();
  void shutdown_sequence();
  void handle_ipc(shell::IpcRequest request, shell::IpcResponder respond);
  // An exit code when the desktop back end was wanted but cannot be loaded.
  std::optional<int> make_shell();
  bool may_connect(const std::string& label) const;

  LaunchOptions options_;
  base::Runtime& runtime_;
  std::unique_ptr<shell::Shell> shell_;
  shell::HeadlessShell* headless_ = nullptr;  // the same object, when headless
  std::unique_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<recording::AppState> state_;
  DeepLinkInbox* inbox_ = nullptr;
  std::optional<AppContext> context_;
  std::unique_ptr<shell::Bridge> bridge_;
  // The search for capture helpers left by an earlier run; commands wait for it.
  std::shared_future<void> leftover_helpers_;
  mutable std::mutex journal_mutex_;
  std::vector<std::string> journal_;
};

// The whole program: signals, start-up, loop, shutdown, restart.
int run(int argc, char** argv);

}  // namespace app
