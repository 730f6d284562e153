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
  bool run_on_main(std::function<void()> fn) override {
    shell_.post(std::move(fn));
    return true;
  }
  const shell::Shell& shell() const override { return shell_; }

 private:
  shell::Shell& shell_;
};

}  // namespace

std::shared_ptr<AppHandle> shell_app(shell::Shell& shell) { return std::make_shared<ShellApp>(shell); }

void RecordingApp::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  Emitted e{label, event, payload};
  std::function<void(const Emitted&)> observer;
  {
    std::lock_guard lock(mutex_);
    emitted_.push_back(e);
    observer = observer_;
  }
  changed_.notify_all();
  if (observer) observer(e);
}

void RecordingApp::emit_all(const std::string& event, const Json& payload) {
  Emitted e{std::nullopt, event, payload};
  std::function<void(const Emitted&)> observer;
  {
    std::lock_guard lock(mutex_);
    emitted_.push_back(e);
    observer = observer_;
  }
  changed_.notify_all();
  if (observer) observer(e);
}

bool RecordingApp::run_on_main(std::function<void()> fn) {
  fn();
  return true;
}

std::vector<RecordingApp::Emitted> RecordingApp::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

std::vector<AppHandle::Json> RecordingApp::payloads(const std::string& event) const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (const auto& e : emitted_)
    if (e.event == event) out.push_back(e.payload);
  return out;
}

bool RecordingApp::wait_for(const std::function<bool(const std::vector<Emitted>&)>& pred,
                            std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return pred(emitted_); });
}

void RecordingApp::on_emit(std::function<void(const Emitted&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

}  // namespace dictation
