/*
 * Records every event the engine emits, to one window or to all, in a mutex-guarded list, then
 * wakes any waiter and calls an optional observer outside the lock. run_on_main runs the work at
 * once on the caller's thread and always reports success, and shell lookups go to the state given
 * at construction. Tests read copies through emitted or payloads, or block in wait_for until a
 * predicate over the list holds.
 */
#pragma once
// The dictation tests' application: records every event the engine sends and
// runs main-thread work at once on the caller's thread.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dictation/app_handle.hpp"

namespace dictation {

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
  // Replaces any earlier observer; only one is kept, and it is called on the emitting thread.
  void on_emit(std::function<void(const Emitted&)> observer);

 private:
  void record(const Emitted& e);

  std::shared_ptr<const shell::Shell> state_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Emitted> emitted_;
  std::function<void(const Emitted&)> observer_;
};

inline void RecordingApp::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  record({label, event, payload});
}

inline void RecordingApp::emit_all(const std::string& event, const Json& payload) {
  record({std::nullopt, event, payload});
}

// Shared by emit_to and emit_all; the only place that appends to emitted_.
inline void RecordingApp::record(const Emitted& e) {
  std::function<void(const Emitted&)> observer;
  {
    std::lock_guard lock(mutex_);
    emitted_.push_back(e);
    // The observer is copied under the lock and called after it is released, so an observer may
    // call emitted() or payloads() without deadlocking on the non-recursive mutex.
    observer = observer_;
  }
  changed_.notify_all();
  if (observer) observer(e);
}

inline bool RecordingApp::run_on_main(std::function<void()> fn) {
  fn();
  return true;
}

inline std::vector<RecordingApp::Emitted> RecordingApp::emitted() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so the caller can read it while more events arrive.
  return emitted_;
}

inline std::vector<AppHandle::Json> RecordingApp::payloads(const std::string& event) const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (const auto& e : emitted_)
    if (e.event == event) out.push_back(e.payload);
  return out;
}

inline bool RecordingApp::wait_for(const std::function<bool(const std::vector<Emitted>&)>& pred,
                            std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate runs under the lock before the first wait and after each wake, so events
  // recorded before the call also count; at the time-out the result is the predicate's last value.
  return changed_.wait_for(lock, timeout, [&] { return pred(emitted_); });
}

inline void RecordingApp::on_emit(std::function<void(const Emitted&)> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

}  // namespace dictation
