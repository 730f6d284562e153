/*
 * Decides whether dictation must stay off the microphone from the permission-request flag, the
 * recording start counter, the recorder and the last notification, trying each lock once instead
 * of waiting.
 */
#include "dictation/contention.hpp"

#include <mutex>

#include "recording/micpermission.hpp"
#include "shell/shell.hpp"

namespace dictation_api {

MicContention mic_contention(const shell::Shell& app) {
  auto state = app.state<recording::AppState>();
  return mic_contention(state.get());
}

MicContention mic_contention(recording::AppState* state) {
  MicContention c;
  c.mic_request_active = micpermission::REQUEST_ACTIVE.load(std::memory_order_acquire);
  if (state == nullptr) {
    c.state_unknown = true;
    return c;
  }
  c.recording_starting = state->starting.load(std::memory_order_acquire) > 0;
  {
    // A recorder lock held by someone else yields state_unknown, which any() counts as contention.
    std::unique_lock lock(state->recorder.mutex, std::try_to_lock);
    if (lock.owns_lock())
      c.recording_active = state->recorder.value.child.has_value();
    else
      c.state_unknown = true;
  }
  {
    std::unique_lock lock(state->last_notification.mutex, std::try_to_lock);
    // A busy notification lock is skipped and adds no flag.
    if (lock.owns_lock()) c.recording_active = c.recording_active || state->last_notification.value.recording;
  }
  return c;
}

}  // namespace dictation_api
