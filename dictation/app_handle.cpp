/*
 * Adapts the application's shell to AppHandle: events go to one labelled window or to every
 * window, and main-thread work is posted to the shell's queue.
 */
#include "dictation/app_handle.hpp"

#include "shell/shell.hpp"

namespace dictation {

namespace {

class ShellApp : public AppHandle {
 public:
  explicit ShellApp(shell::Shell& shell) : shell_(shell) {}
  void emit_to(const std::string& label, const std::string& event, const Json& payload) override {
    shell_.emit_to(label, event, payload);
  }
  void emit_all(const std::string& event, const Json& payload) override { shell_.emit(event, payload); }
  // Posting is assumed to succeed, so this always reports the work as queued.
  bool run_on_main(std::function<void()> fn) override {
    shell_.post(std::move(fn));
    return true;
  }
  const shell::Shell& shell() const override { return shell_; }

 private:
  // Held by reference: the shell must outlive every copy of the shared handle.
  shell::Shell& shell_;
};

}  // namespace

std::shared_ptr<AppHandle> shell_app(shell::Shell& shell) { return std::make_shared<ShellApp>(shell); }

}  // namespace dictation
