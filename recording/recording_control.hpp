#pragma once
// Starting and stopping the recording of a meeting: the capture helper runs
// as a child that writes one WAV per meeting into the output folder, its
// diagnostics go to `capture_debug.log`, and on stop the WAV is checked and,
// when the helper could not save it, rebuilt from its spool files. Also the
// recording state the UI reports and broadcasts to every window.
//
// Every function here is safe to call from any thread. `start_recording` and
// `stop_recording` block (at least a second, respectively until the helper
// has saved), so the dispatcher should run them on the pool for blocking
// work; their results are the commands' results either way.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "recording/app_state.hpp"
#include "recording/helper_processes.hpp"  // audiotap_path
#include "shell/shell.hpp"

namespace recording {

namespace fs = std::filesystem;

// How long a stop waits for the helper to write the WAV after SIGINT. The
// helper mixes its spools at disk speed (a ten-hour meeting is a few GB), so
// this is far beyond any healthy save; a helper still running then is hung:
// it is killed and the WAV is rebuilt from the spool files it leaves.
inline constexpr std::chrono::milliseconds stop_wait = std::chrono::minutes(15);

// How long exit waits for the helper after SIGINT before killing it; its
// spool files stay for a later "録音を復元する".
inline constexpr std::chrono::milliseconds exit_wait = std::chrono::seconds(60);

// The refusal of a start while a recorder is still held.
inline constexpr const char* recording_still_held_message =
    "前の録音がまだ終わっていません。録音を止めてから、もう一度始めてください。";

// `meeting_<stamp>.wav`, with "_2", "_3", ... added before the extension
// while a recording of that name (its WAV, FLAC twin or spool files)
// already exists in `folder`.
std::string unique_recording_name(const base::OpenedRoot& folder, const std::string& stamp);

// The recording goes into the output folder, opened once for it by its
// rule (base::open_output_root): the helper starts in that folder and writes
// there for its whole life, whatever the folder's link leads to meanwhile,
// and the stop looks at what it wrote below the same folder. A link there
// that leads nowhere or must not be used is answered with why.
base::Result<StartRecordingResult> start_recording(AppState& state, const std::string& audioSource);

// The WAV path, or "" when no recording was held: as the output folder is
// spelled while it still leads to the folder the recording was made in, else
// where that folder now lies (the missing-folder text when it can be named
// no more). `wait` bounds the wait for the helper's own save (see
// `stop_wait`).
base::Result<std::string> stop_recording(AppState& state, std::chrono::milliseconds wait = stop_wait);

base::Result<RecordingNotification> get_recording_state(AppState& state);

// Stores the UI's report and sends it as "recording-state" to every window.
base::Status<> notify_recording_state(shell::Shell& app, AppState& state, const RecordingNotification& payload);

void set_processing_count(AppState& state, std::uint64_t count);

// Always fails: the command exists for another platform only.
base::Status<> windows_recording_spike(std::uint64_t durationSecs);

// The exit path: SIGINT to the held helper (its group, then itself), a wait
// bounded by `wait`, SIGKILL when it does not end, then the child is
// cleared; afterwards SIGTERM to any other recording helper of this instance
// or orphaned by an earlier one.
void stop_recorder_on_exit(AppState& state, std::chrono::milliseconds wait = exit_wait);

}  // namespace recording
