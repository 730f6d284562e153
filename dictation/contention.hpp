#pragma once
// The one test by which dictation keeps off the microphone: a meeting
// recording always wins. It never waits for a lock, so a dictation start
// during a recording hand-over is refused instead of blocked.
#include "recording/app_state.hpp"

namespace shell {
class Shell;
}

namespace dictation_api {

struct MicContention {
  bool recording_starting = false;  // the recording state's `starting` is above zero
  bool recording_active = false;    // a capture helper runs, or the UI says it records
  bool state_unknown = false;       // the recording state could not be looked at just now
  bool mic_request_active = false;  // a microphone-permission request runs

  // Dictation must not take the microphone.
  bool any() const { return recording_starting || recording_active || state_unknown || mic_request_active; }
  bool operator==(const MicContention&) const = default;
};

// Looks up the managed recording state through the application handle.
MicContention mic_contention(const shell::Shell& app);
// The same test for a recording state already at hand; nullptr when none is
// managed (yet).
MicContention mic_contention(recording::AppState* state);

}  // namespace dictation_api
