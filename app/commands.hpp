#pragma once
// The command table, one registration function per subsystem. Each later
// subsystem adds its own function here and a call in register_commands.
#include <cstddef>
#include <memory>

#include "app/context.hpp"
#include "app/dispatcher.hpp"

namespace processing {
class CarriedSteps;
}

namespace app {

// Every command whose body exists.
void register_commands(Dispatcher& d, const AppContext& context);

// A call that waits on a child program or an outside service (a
// transcription, a summary, a voiceprint, an encode, ...) is held until the
// job ends (one posted to the loopback bridge keeps its connection that
// long; a page's, on its event socket, keeps none). One window may have
// this many of them going at once; a call past that is refused at once with
// the text below, which the page takes as that command's failure: the meeting
// shows its usual failure, with the text under 詳しい情報 on its detail page.
// Several calls of one command still run side by side up to the bound. A
// page's `transcribe_only`, `summarize_transcript`, `generate_meeting_title`,
// `send_notification` and `compress_finished_audio` are the exception: they
// hold no connection, count against the program-wide limit of their kind
// instead, and past that wait for their turn rather than being refused
// (processing/transcription_runs.hpp, processing/step_runs.hpp).
inline constexpr std::size_t max_held_calls_per_window = 12;
inline constexpr const char* held_calls_crowded =
    "同時に進められる処理が多すぎます。ほかの処理が終わってからもう一度お試しください。";
// Puts those commands (process_meeting, transcribe_only,
// summarize_transcript, generate_meeting_title, refine_transcript,
// identify_speakers, enroll_voiceprint, send_notification,
// compress_finished_audio, preview_clip) under that bound, the page calls
// of those with a limit of their own aside; after every command is
// registered.
void bound_held_calls(Dispatcher& d);

// Dialogs one window may have open at once (message, ask and confirm
// together). Each holds its asker's call; past this a question is answered
// "no" at once and a message is refused with the text below (and the refusal
// logged), in both shells.
inline constexpr std::size_t max_open_dialogs_per_window = 8;
inline constexpr const char* dialogs_crowded =
    "この画面で応答を待っている確認が多すぎます。開いている確認に答えてからもう一度お試しください。";

// Lifecycle: set_processing_count, relaunch_app.
void register_lifecycle_commands(Dispatcher& d);
// Data folder, settings and memory: get_data_dir, get_output_dir,
// load_settings, save_settings, the settings getters and setters,
// get_memory_status.
void register_store_commands(Dispatcher& d);
// Event logs: record_app_event, log_meeting_prompt_event, log_naming_event.
void register_event_log_commands(Dispatcher& d);
// Meeting files: meetings, folders, transcripts, summaries, the UI's
// bookkeeping files, audio reads and deletion, storage figures.
void register_meeting_store_commands(Dispatcher& d);
// The custom dictionary and its deletions ledger.
void register_dictionary_commands(Dispatcher& d);
// Recording control, recorder health and recovery.
void register_recording_commands(Dispatcher& d);
// Microphone permission, meeting detection and screen stills.
void register_detection_commands(Dispatcher& d);
// Speaker profiles, voiceprints, label mapping and the transcript's speakers.
// save_speaker_profiles keeps to the transcriptions `steps` holds.
void register_speaker_commands(Dispatcher& d, std::shared_ptr<processing::CarriedSteps> steps);
// Meeting processing: transcribe_only, compress_finished_audio, the steps
// `steps` carries for the pages (list_transcriptions, claim_transcription,
// release_transcription), check_processing_online.
void register_processing_commands(Dispatcher& d, std::shared_ptr<processing::CarriedSteps> steps);
// Summaries, titles, transcript refinement, the Slack notification and the
// local pipeline; summaries and titles for a meeting are carried in `steps`.
void register_summary_commands(Dispatcher& d, std::shared_ptr<processing::CarriedSteps> steps);
// The iCloud link: sync switch, polling, audio download, upload, write-back,
// the client's log and readiness. A page's log line that marks a meeting
// given up follows its failed transcription in `steps`.
void register_sync_commands(Dispatcher& d, std::shared_ptr<processing::CarriedSteps> steps);
// Where the pages reach the account server and the sign-in service:
// get_service_config.
void register_account_commands(Dispatcher& d);
// The answer of get_service_config: {backendUrl, signin: {apiKey, authDomain,
// projectId, appId, emulator} or null when sign-in is not configured,
// signinCallbackUrl}.
Json service_config_answer();
// Voice dictation: switching it on and off, status, settings and the
// desktop's keyboard and accessibility settings.
void register_dictation_commands(Dispatcher& d);
// Deep links, launch at login and the MCP connector.
void register_desktop_commands(Dispatcher& d);
// The shell's own commands ("plugin:..."): application information,
// dialogs, events, opener, process restart, the window's own hide/close.
void register_shell_commands(Dispatcher& d, const AppContext& context);

}  // namespace app
