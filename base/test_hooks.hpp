#pragma once
// Every switch a test sets in the environment, read here and nowhere else.
//
// The switches replace programs (the processing program, the screen tools),
// shorten the waits of whole subsystems and inject faults, so a shipped
// program must not obey them: they are compiled in only when the CMake option
// QUELLON_TEST_HOOKS is on (tools/build.sh and CI turn it on). A build without
// it reads every switch as unset, whatever the environment holds, and its
// loopback bridge serves no /test/ controls.
//
// Each switch is read afresh on every call, so a test can change it between
// two steps.
#include <chrono>
#include <optional>
#include <string>

namespace base::test_hooks {

// Whether this build reads the switches at all.
bool enabled();

// ---- the switches' names -----------------------------------------------------
inline constexpr const char* processing_time_scale_env = "QUELLON_TEST_PROCESSING_TIME_SCALE";
inline constexpr const char* processing_limit_scale_env = "QUELLON_TEST_PROCESSING_LIMIT_SCALE";
inline constexpr const char* dictation_time_scale_env = "QUELLON_TEST_DICTATION_TIME_SCALE";
inline constexpr const char* cloudkit_time_scale_env = "QUELLON_TEST_CLOUDKIT_TIME_SCALE";
inline constexpr const char* micwatch_time_scale_env = "QUELLON_TEST_MICWATCH_TIME_SCALE";
inline constexpr const char* speakers_time_scale_env = "QUELLON_TEST_SPEAKERS_TIME_SCALE";
inline constexpr const char* bridge_time_scale_env = "QUELLON_TEST_BRIDGE_TIME_SCALE";
inline constexpr const char* cloudkit_faults_env = "QUELLON_TEST_CLOUDKIT_FAULTS";
inline constexpr const char* cli_binary_env = "QUELLON_TEST_CLI_BINARY";
inline constexpr const char* cli_poll_ms_env = "QUELLON_TEST_CLI_POLL_MS";
inline constexpr const char* import_tool_env = "QUELLON_TEST_IMPORT_TOOL";
inline constexpr const char* convert_tool_env = "QUELLON_TEST_CONVERT_TOOL";
inline constexpr const char* media_tools_env = "QUELLON_TEST_MEDIA_TOOLS";
inline constexpr const char* dictation_mic_file_env = "QUELLON_TEST_DICTATION_MIC_FILE";
inline constexpr const char* mic_auth_env = "QUELLON_TEST_MIC_AUTH";
inline constexpr const char* mic_grant_env = "QUELLON_TEST_MIC_GRANT";
inline constexpr const char* update_loopback_http_env = "QUELLON_TEST_UPDATE_ALLOW_LOOPBACK_HTTP";
inline constexpr const char* window_titles_env = "QUELLON_TEST_WINDOW_TITLES";
inline constexpr const char* audio_clients_env = "QUELLON_TEST_AUDIO_CLIENTS";
inline constexpr const char* signin_emulator_env = "QUELLON_SIGNIN_EMULATOR";
inline constexpr const char* malloc_defaults_env = "QUELLON_TEST_MALLOC_DEFAULTS";

// ---- time scales ---------------------------------------------------------------
// A factor on a subsystem's waits: 1 when unset, empty, not a number, not
// finite, zero or negative; otherwise clamped to [min_time_scale,
// max_time_scale], so no setting turns a wait into a busy loop or into days.
inline constexpr double min_time_scale = 1e-6;
inline constexpr double max_time_scale = 1e3;
double parse_time_scale(const char* text);

// The upload's retry waits and the spacing of the processing service's
// polls: waits a test wants short, never a limit that decides whether a step
// succeeds.
double processing_time_scale();
// The limits that do decide it: the processing program's run limits, the
// conversion's, and the processing service's polling deadline and lost-input
// window. A test that wants one of them to run out sets this one apart, so a
// test that only wants short waits never has a step killed under load.
double processing_limit_scale();
// Dictation's network bounds and the engine's own waits.
double dictation_time_scale();
// The iCloud library's waits and the application's iCloud client's.
double cloudkit_time_scale();
// The meeting watcher's waits.
double micwatch_time_scale();
// Saving voices: the processing program's limit and the wait for the
// profile lock.
double speakers_time_scale();
// The loopback bridge's window for an upload's minimum rate.
double bridge_time_scale();

// ---- replaced programs and inputs ------------------------------------------------
// Each is the switch's text when set and not empty.
std::optional<std::string> cli_binary();          // the `quellon-cli` the application starts
std::optional<std::string> import_tool();         // the screen grabber
std::optional<std::string> convert_tool();        // the image converter
std::optional<std::string> media_tools();         // a folder whose ffmpeg and ffprobe are run instead
std::optional<std::string> dictation_mic_file();  // a file or FIFO read as dictation's microphone
std::optional<std::string> window_titles_file();  // JSON titles instead of the display's windows
std::optional<std::string> audio_clients_file();  // JSON clients instead of the sound server's
std::optional<std::string> cloudkit_faults_file();  // JSON faults the iCloud library injects

// The microphone-permission double: the status it reports and its answer to a
// request. Set (even empty) chooses the double.
std::optional<std::string> mic_auth();
std::optional<std::string> mic_grant();

// `quellon-cli`'s wait between polls of the processing service: the switch's
// whole milliseconds, never below `min_cli_poll`; nothing when unset or not a
// number.
inline constexpr std::chrono::milliseconds min_cli_poll{10};
std::optional<std::chrono::milliseconds> cli_poll_interval();

// The updater may fetch plain HTTP from 127.0.0.1 (the switch is exactly "1").
bool update_loopback_http();

// The allocator keeps glibc's own settings: the runtime leaves its
// thresholds as they are (the switch is exactly "1"), so a benchmark can
// measure the same build both ways.
bool malloc_defaults();

// The sign-in service stand-in's address without trailing slashes; empty
// unless the switch is an `http://` address on a loopback host with a port.
std::string signin_emulator();
// Whether `address` is such an address.
bool is_loopback_http_address(const std::string& address);

}  // namespace base::test_hooks
