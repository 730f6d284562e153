#pragma once
// What the dictation engine needs of the application: events to one window
// or to all, work run on the main thread, and the managed state (through the
// shell, for the recording state the microphone checks). Implemented over the
// real shell; the tests' recording fake is dictation/recording_app_test_support.hpp.
#include <functional>
#include <memory>
#include <string>

#include "base/json.hpp"

namespace shell {
class Shell;
}

namespace dictation {

class AppHandle {
 public:
  using Json = base::json::Ordered;
  virtual ~AppHandle() = default;
  virtual void emit_to(const std::string& label, const std::string& event, const Json& payload) = 0;
  virtual void emit_all(const std::string& event, const Json& payload) = 0;
  // False when the work cannot be queued.
  virtual bool run_on_main(std::function<void()> fn) = 0;
  // The shell whose managed state is looked up.
  virtual const shell::Shell& shell() const = 0;
};

// Over the application's shell, which must outlive the handle.
std::shared_ptr<AppHandle> shell_app(shell::Shell& shell);

}  // namespace dictation
