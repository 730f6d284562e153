#pragma once
// The application started in-process with the headless shell and the
// loopback bridge, its loop on a thread of its own, for the tests.
#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "app/startup.hpp"
#include "base/json.hpp"
#include "base/testing.hpp"

namespace app::testing {

using namespace std::chrono_literals;

struct Running {
  base::testing::TempDir dir;
  base::testing::ScopedEnv data{"QUELLON_DATA_DIR", (dir / "data").string()};
  // Launch at login and the other per-user files stay inside the test.
  base::testing::ScopedEnv home{"HOME", (dir / "home").string()};
  base::testing::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  base::testing::ScopedEnv share{"XDG_DATA_HOME", (dir / "share").string()};
  // The settings writer regenerates `.env` in the project root.
  base::testing::ScopedEnv root{"QUELLON_DEV_ROOT", (dir / "root").string()};
  // The iCloud client lives as long as the process: an application in a test
  // must not leave it sending events to a shell that is gone.
  base::testing::ScopedEnv cloudkit{"QUELLON_DISABLE_CLOUDKIT", "1"};
  Application app;
  std::uint16_t port = 0;
  std::string secret;

  explicit Running(std::optional<std::filesystem::path> ui_dir = std::nullopt)
      : app(LaunchOptions{.headless = true, .bridge = true, .bridge_info = dir / "bridge.json", .ui_dir = ui_dir}) {}
  ~Running() {
    if (loop.joinable()) stop();
  }
  std::thread loop;
  int code = -1;
  std::atomic<bool> ended{false};

  bool start() {
    if (app.prepare()) return false;
    loop = std::thread([this] {
      code = app.run();
      ended = true;
    });
    if (!base::testing::eventually([&] { return ended || std::filesystem::exists(dir / "bridge.json"); },
                                   base::testing::program_start_limit) ||
        !std::filesystem::exists(dir / "bridge.json"))
      return false;
    auto info = base::json::parse(base::testing::read(dir / "bridge.json"));
    if (!info) return false;
    port = (*info)["port"].get<std::uint16_t>();
    secret = (*info)["secret"].get<std::string>();
    return true;
  }
  // Runs `fn` on the main loop and waits for it.
  template <class F>
  void on_main(F fn) {
    std::promise<void> done;
    app.shell().post([&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
  int stop() {
    app.shell().request_exit(0);
    loop.join();
    return code;
  }
};


}  // namespace app::testing
