#pragma once
// What recording control shares with voice dictation. The counter lives here
// so that both sides reach it without depending on each other; dictation
// plugs its cancel action in at start-up (until then starting a recording
// cancels nothing).
#include <atomic>
#include <cstdint>
#include <functional>

namespace dictation_api {

// Raised while a recording is being started; dictation keeps off the
// microphone while it is non-zero. A counter: concurrent starts count up.
extern std::atomic<std::int64_t> RECORDING_STARTING;

}  // namespace dictation_api

namespace recording {

struct RecordingHooks {
  // Cancels a running dictation take and releases its microphone.
  std::function<void()> cancel_dictation;
};

// Installs the hooks (replacing earlier ones); safe from any thread.
void set_recording_hooks(RecordingHooks hooks);

// Calls the installed hook, if any.
void cancel_dictation_for_recording();

}  // namespace recording
