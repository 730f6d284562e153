#include "platform/system_settings.hpp"

#include <thread>
#include <utility>

#include "base/process.hpp"
#include "base/runtime.hpp"

namespace platform::system_settings {

std::vector<std::string> command(const std::string& pane) { return {program, pane}; }

void open(const std::string& pane, std::function<void(Opening)> answered) {
  // The runtime's shutdown waits for this thread, so the answer never
  // outlives the application; the reaper below waits for nothing of ours.
  base::runtime().spawn_thread([argv = command(pane), answered = std::move(answered)] {
    base::SpawnOptions options;
    options.in = base::Stdio::null;
    options.out = base::Stdio::null;
    options.err = base::Stdio::null;
    // Left running when the application ends: the user's window.
    options.for_the_user = true;
    auto child = base::spawn(argv, options);
    if (!child) return answered({Outcome::not_started, child.error()});
    if (auto ended = child->wait_for(early_end))
      return answered({ended->success() ? Outcome::opened : Outcome::unsuccessful, {}});
    // A child object dropped while the program runs would kill the window;
    // this one is kept until the program ends and is reaped then.
    std::thread([child = std::move(*child)]() mutable { child.wait(); }).detach();
    answered({Outcome::opened, {}});
  });
}

}  // namespace platform::system_settings
