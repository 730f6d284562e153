/*
 * Keeps one process-wide RecordingHooks behind a mutex; call copies the chosen hook under the lock
 * and runs it after releasing it, so a running hook never holds the lock and may install new
 * hooks.
 */
#include "recording/dictation_link.hpp"

#include <mutex>

namespace dictation_api {

std::atomic<std::int64_t> RECORDING_STARTING{0};

}  // namespace dictation_api

namespace recording {

namespace {

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}

RecordingHooks& hooks() {
  static RecordingHooks h;
  return h;
}

void call(std::function<void()> RecordingHooks::*which) {
  std::function<void()> fn;
  {
    std::lock_guard lock(hooks_mutex());
    fn = hooks().*which;
  }
  if (fn) fn();
}

}  // namespace

void set_recording_hooks(RecordingHooks h) {
  std::lock_guard lock(hooks_mutex());
  hooks() = std::move(h);
}

void cancel_dictation_for_recording() { call(&RecordingHooks::cancel_dictation); }

}  // namespace recording
