#pragma once
// Microphone permission for the UI's permission guide and the meeting
// detector. Status and request always go through the capture helper
// (`audiotap --mic-status` / `--request-mic`); nothing here asks the system
// itself or shows a window. Besides that:
//   - meeting prompts can be suppressed for a while (persisted in
//     `mic_prompt_suppress.json`, restored at the next start for at most a day);
//   - a self-restart made for the permission is recorded in
//     `mic_self_restart.json`, so the restarted process knows, can show a
//     notice once, and does not restart again within 10 minutes;
//   - the restart itself is the shell's (the `relaunch_app` command);
//   - the "open the settings" buttons open the desktop's sound settings.
// The suppression lives in mic_prompt_suppression.cpp, the self-restart
// record in mic_self_restart.cpp, the rest in micpermission.cpp.
//
// Linux has no per-application microphone permission: the helper answers
// "authorized" unless its test double is chosen (QUELLON_TEST_MIC_AUTH).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/json.hpp"
#include "base/result.hpp"

namespace micpermission {

using Json = base::json::Ordered;

inline constexpr const char* suppress_file_name = "mic_prompt_suppress.json";
inline constexpr const char* self_restart_file_name = "mic_self_restart.json";

// Longest suppression one call may ask for, and the longest one a restart keeps.
inline constexpr std::uint32_t max_suppress_minutes = 1440;
inline constexpr std::uint64_t max_restored_suppress_seconds = 86400;
// A self-restart mark counts for this long (and blocks another restart).
inline constexpr std::uint64_t self_restart_window_seconds = 600;

// What a permission request came to. `result` is "granted", "denied",
// "restricted", "error", "timeout" or "cancelled"; `before` the status the
// helper reported before asking.
struct MicRequestResult {
  std::string result;
  std::uint64_t ms = 0;
  std::string before;

  static MicRequestResult with(std::string result, std::uint64_t ms, std::string before);
};
bool operator==(const MicRequestResult& a, const MicRequestResult& b);
void to_json(Json& out, const MicRequestResult& value);  // result, ms, before

struct MicRestartNotice {
  bool due = false;
  Json pending = nullptr;  // what the UI asked to resume, or null
};
void to_json(Json& out, const MicRestartNotice& value);  // due, pending

struct SuppressionRecord {
  std::uint64_t until = 0;  // Unix seconds
  std::optional<std::string> status;
};

struct SelfRestartRecord {
  std::uint64_t at = 0;  // Unix seconds
  bool notice_pending = false;
  std::optional<Json> pending;  // always an object when we write it
};

// ---- process-wide state ---------------------------------------------------

// A permission request holds the microphone (dictation keeps off it). Only
// one request runs at a time, so the flag is never cleared while a helper
// still asks.
extern std::atomic<bool> REQUEST_ACTIVE;
// The running request is to be cancelled.
extern std::atomic<bool> REQUEST_CANCELLED;
// Unix seconds until which meeting prompts are suppressed; 0: none.
extern std::atomic<std::uint64_t> PROMPT_SUPPRESS_UNTIL;
// The status stored with the suppression (a copy; taken under its lock).
std::optional<std::string> prompt_suppress_status();

// ---- the helper's answers ---------------------------------------------------

// The trimmed text after "key=" on the first line whose trimmed text before
// the first '=' is exactly `key`.
std::optional<std::string> value_of(std::string_view output, std::string_view key);
// "authorized", "denied", "restricted", "notDetermined" or "unknown".
std::string parse_status(std::string_view output);
MicRequestResult parse_request(std::string_view output);

namespace runner {
// The helper's status answer; "unknown" on any failure. At most about 5 s.
std::string status(const std::filesystem::path& helper);
// One permission request; killed when cancelled or after 120 s.
MicRequestResult request(const std::filesystem::path& helper);
}  // namespace runner

// ---- prompt suppression ---------------------------------------------------------

// Whether a due meeting prompt must not be shown now. Lifts a suppression
// made before the microphone was authorised once it is (asks the helper, up
// to 5 s): call it off the UI thread.
bool prompt_blocked();
// minutes > 0 starts a suppression (at most 1440 minutes), 0 ends it.
void micwatch_suppress(std::uint32_t minutes, std::optional<std::string> status);
// Ends any suppression and removes its file (also when a recording starts).
void clear_prompt_suppression();

// ---- self-restart ------------------------------------------------------------------

// First call at start-up: fixes whether this launch is a self-restart and
// restores a stored suppression.
void note_launch();
bool restart_launch_now();
std::optional<SelfRestartRecord> read_self_restart();
base::Status<> write_self_restart(const SelfRestartRecord& record);

// ---- command bodies ------------------------------------------------------------------

std::string mic_permission_status();
MicRequestResult request_mic_permission();
void cancel_mic_request();
bool was_mic_restart_launch();
MicRestartNotice take_mic_restart_notice();
base::Status<> clear_mic_restart_notice();
// A `pending` that is not an object stores nothing to resume.
base::Status<> mark_self_restart_for_mic(const std::optional<Json>& pending);
bool can_self_restart_for_mic();
// Both open the desktop's sound settings (microphones and the output whose
// monitor records the computer's sound are chosen there) and answer once,
// from a thread of their own, without waiting for the window to close.
using SettingsAnswer = std::function<void(base::Status<>)>;
void open_mic_settings(SettingsAnswer answered);
void open_screen_capture_settings(SettingsAnswer answered);
base::Result<std::string> reset_microphone_permission();

}  // namespace micpermission
