#pragma once
// Reading the capture helper's diagnostics out of `capture_debug.log`: why a
// start or a stop failed, whether the system refuses the microphone, how
// system-audio capture fares, and whether the running recorder is healthy.
// Everything here only reads; an unreadable log always gives the harmless
// answer.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "recording/app_state.hpp"

namespace screenperm {

// "failed", "stopped" or "ok" (failure wins when both lines appear).
std::string system_audio_state_in_log(std::string_view text);

}  // namespace screenperm

namespace recording {

enum class MicVerdict { Denied = 0, LikelyDenied = 1, Undecided = 2 };

// `<data folder>/capture_debug.log`.
std::filesystem::path capture_log_path();

// The whole log as text; nullopt when missing, unreadable or not UTF-8.
std::optional<std::string> read_capture_log();

// The verdict of a log text: only its last 8192 bytes count.
MicVerdict mic_verdict_of_log(std::string_view log);
// The verdict of the log on disk (`Undecided` when unreadable).
MicVerdict capture_log_mic_verdict();

// The user-facing reason a recording failed, when the log names one.
std::optional<std::string> recorder_failure_message(std::string_view log);

// The text for a helper that crashed, naming the microphone the log says it
// had chosen.
std::string recorder_crash_message(std::string_view log);

// "ok", "exited", "mic_failed" or "mic_stopped"; never waits for `recorder`.
std::string recorder_health(AppState& state);

// "ok" unless the UI reports a recording; then the system-audio state of
// the log.
std::string recording_system_audio_failed(AppState& state);

}  // namespace recording
