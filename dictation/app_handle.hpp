#pragma once
// What the dictation engine needs of the application: events to one window
// or to all, work run on the main thread, and the managed state (through the
// shell, for the recording state the microphone checks). Implemented over the
// real shell, and as a recording fake for tests.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

// Records every event; main-thread work runs at once on the caller's thread.
class RecordingApp : public AppHandle {
 public:
  struct Emitted {
    std::optional<std::string> label;  // absent: to all
    std::string event;
    Json payload;
  };
  // `state` answers the state lookups.
  explicit RecordingApp(std::shared_ptr<const shell::Shell> state) : state_(std::move(state)) {}

  void emit_to(const std::string& label, const std::string& event, const Json& payload) override;
  void emit_all(const std::string& event, const Json& payload) override;
  bool run_on_main(std::function<void()> fn) override;
  const shell::Shell& shell() const override { return *state_; }

  std::vector<Emitted> emitted() const;
  // The payloads of one event, in order.
  std::vector<Json> payloads(const std::string& event) const;
  // Waits until `pred` holds for the events so far; false at the time-out.
  bool wait_for(const std::function<bool(const std::vector<Emitted>&)>& pred, std::chrono::milliseconds timeout);
  void on_emit(std::function<void(const Emitted&)> observer);

 private:
  std::shared_ptr<const shell::Shell> state_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Emitted> emitted_;
  std::function<void(const Emitted&)> observer_;
};

}  // namespace dictation
