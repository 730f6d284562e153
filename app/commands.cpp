#include "app/commands.hpp"

#include <charconv>

#include "app/autostart.hpp"
#include "app/deep_link.hpp"
#include "app/mcp_connector.hpp"
#include "app/updater_commands.hpp"
#include "app/window_commands.hpp"
#include "base/json_record.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "dictionary/deletions.hpp"
#include "processing/carried_steps.hpp"
#include "dictionary/dictionary.hpp"
#include "dictionary/impact.hpp"
#include "dictionary/kanji_suggest.hpp"
#include "dictionary/validation.hpp"
#include "recording/app_state.hpp"
#include "recording/capture_log.hpp"
#include "recording/flac_compress.hpp"
#include "recording/meeting_watcher.hpp"
#include "recording/micpermission.hpp"
#include "recording/preview_clip.hpp"
#include "recording/recording_control.hpp"
#include "recording/screen_capture.hpp"
#include "recording/screen_capture_shell.hpp"
#include "recording/spool_recovery.hpp"
#include "shell/bridge.hpp"
#include "shell/headless.hpp"
#include "store/audio_storage.hpp"
#include "store/event_log.hpp"
#include "store/meeting_store.hpp"
#include "store/memory_status.hpp"
#include "store/settings.hpp"
#include "store/ui_marks.hpp"

namespace app {

using recording::AppState;

namespace {

// A record list taken from the argument object by its own strict reader, so
// the error names the record ("missing field `title`") after the usual
// argument prefix.
template <class Read, class Save>
Dispatcher::Handler list_argument(const char* key, Read read, Save save) {
  return [key, read, save](const Invocation& inv) -> Answer {
    auto value = take(arg<Json>(key), inv);
    if (!value) return {false, Json(value.error())};
    auto list = read(*value);
    if (!list) return {false, Json(argument_error(inv.call, key, list.error()))};
    return detail::to_answer(save(*list));
  };
}

// A file's text already checked as UTF-8, as a JSON string, written straight
// into memory of its own when large.
JsonText string_text(const base::LargeText& text) {
  base::LargeText out;
  out.reserve(text.size() + text.size() / 32 + 2);
  base::json_record::append_string(out, text.view());
  return {std::move(out)};
}

// The newest transcripts as a JSON array of strings, each written into the
// answer as it is read.
base::Result<JsonText> transcripts_text() {
  base::LargeText out(std::string("["));
  auto listed = store::each_recent_transcript([&](std::string_view text) {
    if (out.size() > 1) out += ",";
    base::json_record::append_string(out, text);
  });
  if (!listed) return base::err(listed.error());
  out += "]";
  return JsonText{std::move(out)};
}

// A file's bytes as a JSON array of numbers, one per byte.
JsonText bytes_text(const base::LargeText& bytes) {
  base::LargeText out;
  out.reserve(bytes.size() * 4 + 2);
  out += "[";
  char chunk[4096];
  std::size_t used = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (used + 4 > sizeof chunk) {
      out.append({chunk, used});
      used = 0;
    }
    if (i > 0) chunk[used++] = ',';
    used = static_cast<std::size_t>(
        std::to_chars(chunk + used, chunk + sizeof chunk, static_cast<unsigned char>(bytes.data()[i])).ptr - chunk);
  }
  out.append({chunk, used});
  out += "]";
  return {std::move(out)};
}

// A text answer, as it is.
JsonText as_text(base::LargeText& text) { return {std::move(text)}; }

// A result whose value has a writer of its own (not found by argument lookup).
template <class T, class F>
auto written(base::Result<T> result, F write) -> base::Result<decltype(write(*result))> {
  if (!result) return base::err(result.error());
  return write(*result);
}

}  // namespace

void register_commands(Dispatcher& d, const AppContext& context) {
  register_lifecycle_commands(d);
  register_store_commands(d);
  register_meeting_store_commands(d);
  register_event_log_commands(d);
  register_dictionary_commands(d);
  register_recording_commands(d);
  register_detection_commands(d);
  // The steps of meetings' processing the program carries for the pages.
  auto steps = std::make_shared<processing::CarriedSteps>();
  register_processing_commands(d, steps);
  register_summary_commands(d, steps);
  register_speaker_commands(d, steps);
  register_sync_commands(d, steps);
  register_dictation_commands(d);
  register_window_commands(d, steps);
  register_account_commands(d);
  register_desktop_commands(d);
  register_updater_commands(d);
  register_shell_commands(d, context);
  bound_held_calls(d);
}

namespace {

// Every window a page may present itself as (main, recording bar, meeting
// prompt, dictation overlay), and those of them that may ask questions (all
// but the overlay): see app/permissions.cpp.
constexpr std::size_t windows_with_pages = 4;
constexpr std::size_t windows_that_ask = 3;
// Every window at every bound that keeps a bridge connection (its uploads,
// its held calls, its open questions) takes 4 * (4 + 12) + 3 * 8 = 88 of the
// 128 connections: 40, more than a quarter, stay free for the short
// commands, the pages themselves and their event sockets.
static_assert(windows_with_pages * (shell::default_max_uploads_per_window + max_held_calls_per_window) +
                      windows_that_ask * max_open_dialogs_per_window <=
                  shell::default_max_connections - shell::default_max_connections / 4,
              "the held calls' bounds must leave a quarter of the bridge's connections free");

}  // namespace

void bound_held_calls(Dispatcher& d) {
  d.bound({"process_meeting", "transcribe_only", "summarize_transcript", "generate_meeting_title",
           "refine_transcript", "identify_speakers", "enroll_voiceprint", "send_notification",
           "compress_finished_audio", "preview_clip"},
          {max_held_calls_per_window, [](const Call& call) {
             base::log::warn(fmt::format("[ipc] `{}` of window `{}` was refused: {} calls that wait on a job already run",
                                         call.name, call.window, max_held_calls_per_window));
             return Answer{false, Json(held_calls_crowded)};
           }});
  // A page's transcriptions, summaries, titles, Slack notices and
  // compressions wait their turn in the program instead
  // (processing/transcription_runs.hpp, processing/step_runs.hpp): a rebuild
  // of many failed meetings starts them all on schedule, every meeting that
  // ends meanwhile gets each of its steps, and none is refused.
  for (const char* name : {"transcribe_only", "summarize_transcript", "generate_meeting_title", "send_notification",
                           "compress_finished_audio"})
    d.leave_page_calls_to_their_own_limit(name);
}

void register_lifecycle_commands(Dispatcher& d) {
  //         command                 body                                    arguments, injected
  d.sync("set_processing_count",
         [](std::uint64_t count, AppState& s) { recording::set_processing_count(s, count); },
         arg<std::uint64_t>("count"), state<AppState>());
  // The installed bundle's relaunch helper does not exist on this platform:
  // the shell's own restart is the way back.
  d.async("relaunch_app",
          [](shell::Shell& app) {
            store::app_lifecycle_log("relaunch_requested", {{"via", "restart"}});
            app.request_restart();
          },
          app_handle());
}

void register_store_commands(Dispatcher& d) {
  using store::AppSettings;
  d.sync("get_auto_title", [] { return store::get_auto_title(); });
  d.sync("set_auto_title", [](bool enabled) { return store::set_auto_title(enabled); }, arg<bool>("enabled"));
  d.sync("load_settings", [] { return store::load_settings(); });
  d.sync("save_settings", [](AppSettings settings) { return store::save_settings(settings); },
         arg<AppSettings>("settings"));
  d.sync("get_meeting_detection", [] { return store::get_meeting_detection(); });
  d.sync("set_meeting_detection", [](bool enabled) { return store::set_meeting_detection(enabled); },
         arg<bool>("enabled"));
  d.sync("get_data_dir", [] { return base::paths::get_data_dir(); });
  d.sync("get_finish_notification", [] { return store::get_finish_notification(); });
  d.sync("set_finish_notification", [](bool enabled) { return store::set_finish_notification(enabled); },
         arg<bool>("enabled"));
  d.sync("get_stereo_recording", [] { return store::get_stereo_recording(); });
  d.sync("set_stereo_recording", [](bool enabled) { return store::set_stereo_recording(enabled); },
         arg<bool>("enabled"));
  d.sync("get_output_dir", [] { return base::paths::get_output_dir(); });
  d.sync("get_memory_status", [] { return store::get_memory_status(); });
  // The pages' first-run, what's-new and hint marks, kept here because a
  // browser page's own storage goes with its origin, which changes each start.
  d.sync("get_ui_marks", [] { return store::load_ui_marks(); });
  d.sync("set_ui_mark", [](std::string key, Json value) { return store::set_ui_mark(key, value); },
         arg<std::string>("key"), arg<Json>("value"));
}

void register_meeting_store_commands(Dispatcher& d) {
  using store::FolderData;
  using store::MeetingData;
  // The list can hold thousands of meetings: it is read on the blocking pool,
  // so the windows never wait for it, and written straight to text as it is
  // read, in memory of its own that goes when the answer has been sent.
  d.blocking("load_meetings", [] { return written(store::load_meetings_compact(), as_text); });
  d.add("save_meetings", Kind::sync,
        list_argument("meetings", [](const Json& v) { return store::read_meetings(v); },
                      [](const std::vector<MeetingData>& m) { return store::save_meetings(m); }));
  d.sync("load_folders", [] { return written(store::load_folders_compact(), as_text); });
  d.add("save_folders", Kind::sync,
        list_argument("folders", [](const Json& v) { return store::read_folders(v); },
                      [](const std::vector<FolderData>& f) { return store::save_folders(f); }));
  // The list's search reads every transcript of the view at once: the reads
  // run side by side on the blocking pool, never one by one on the main
  // loop's thread. They only read; every writer replaces a transcript by an
  // atomic rename. Like every answer that may be large (a file's text, a
  // list), the file and the answer each have memory of their own.
  d.blocking("read_transcript", [](std::string path) { return written(store::read_transcript(path), string_text); },
             arg<std::string>("path"));
  d.sync("save_transcript", [](std::string path, std::string content) { return store::save_transcript(path, content); },
         arg<std::string>("path"), arg<std::string>("content"));
  d.sync("save_summary", [](std::string path, std::string content) { return store::save_summary(path, content); },
         arg<std::string>("path"), arg<std::string>("content"));
  d.sync("read_all_transcripts", [] { return transcripts_text(); });
  d.sync("read_line_times", [](std::string path) { return store::read_line_times(path); },
         arg<std::string>("transcriptPath"));
  d.sync("delete_meeting_files",
         [](std::vector<std::string> paths, std::vector<std::string> keep) {
           return store::delete_meeting_files(paths, keep, recording::derived_audio_cleaners());
         },
         arg<std::vector<std::string>>("paths"), arg<std::vector<std::string>>("keepPaths"));
  d.sync("file_exists", [](std::string path) { return store::file_exists(path); }, arg<std::string>("path"));
  d.blocking("read_audio_file", [](std::string path) { return written(store::read_audio_file(path), bytes_text); },
             arg<std::string>("path"));
  d.sync("get_audio_storage_info", [] { return store::get_audio_storage_info(); });
  d.sync("cleanup_old_audio", [](std::uint32_t days) { return store::cleanup_old_audio(days); },
         arg<std::uint32_t>("olderThanDays"));
  d.sync("load_sync_cursor", [] { return string_text(store::load_sync_cursor()); });
  d.sync("save_sync_cursor", [](std::string content) { return store::save_sync_cursor(content); },
         arg<std::string>("content"));
  d.sync("load_pending_deletes", [] { return string_text(store::load_pending_deletes()); });
  d.sync("save_pending_deletes", [](std::string content) { return store::save_pending_deletes(content); },
         arg<std::string>("content"));
}

void register_dictionary_commands(Dispatcher& d) {
  namespace dict = dictionary;
  const auto as_json = [](const dict::DictionaryData& data) { return dict::dictionary_to_json(data); };
  d.sync("load_dictionary", [as_json] { return written(dict::load_dictionary(), as_json); });
  d.sync("update_dictionary",
         [as_json](std::string wrong, std::string correct) {
           return written(dict::update_dictionary(wrong, correct), as_json);
         },
         arg<std::string>("wrong"), arg<std::string>("correct"));
  d.sync("update_dictionary_term",
         [as_json](std::string wrong, std::string correct) {
           return written(dict::update_dictionary_term(wrong, correct), as_json);
         },
         arg<std::string>("wrong"), arg<std::string>("correct"));
  d.sync("check_dictionary_term",
         [](std::string wrong, std::string correct) { return dict::check_dictionary_term(wrong, correct); },
         arg<std::string>("wrong"), arg<std::string>("correct"));
  d.sync("dictionary_file_exists", [] { return dict::dictionary_file_exists(); });
  d.add("save_dictionary", Kind::sync, [](const Invocation& inv) -> Answer {
    auto value = take(arg<Json>("dictionary"), inv);
    if (!value) return {false, Json(value.error())};
    auto data = dict::dictionary_from_json(*value);
    if (!data) return {false, Json(argument_error(inv.call, "dictionary", data.error()))};
    return detail::to_answer(dict::save_dictionary(std::move(*data)));
  });
  d.sync("record_dictionary_deletions",
         [](std::string uid, std::vector<std::string> people, std::vector<std::string> terms) {
           return dict::record_dictionary_deletions(uid, std::move(people), std::move(terms));
         },
         arg<std::string>("uid"), arg<std::vector<std::string>>("people"), arg<std::vector<std::string>>("terms"));
  d.sync("load_dictionary_deletions",
         [](std::string uid) { return written(dict::load_dictionary_deletions(uid), dict::dict_keys_to_json); },
         arg<std::string>("uid"));
  d.sync("clear_dictionary_deletions",
         [](std::string uid, std::vector<std::string> people, std::vector<std::string> terms) {
           return dict::clear_dictionary_deletions(uid, people, terms);
         },
         arg<std::string>("uid"), arg<std::vector<std::string>>("people"), arg<std::vector<std::string>>("terms"));
  // The combined save reads its arguments by its own rules (the dictionary
  // record first, then the three lists).
  d.add("save_dictionary_with_deletions", Kind::sync, [](const Invocation& inv) -> Answer {
    auto parsed = dict::parse_save_dictionary_with_deletions_args(inv.call.args);
    if (!parsed) return {false, Json(parsed.error())};
    auto& a = *parsed;
    return detail::to_answer(
        dict::save_dictionary_with_deletions(std::move(a.dictionary), a.uid, std::move(a.people), std::move(a.terms)));
  });
  // The figures and suggestions read every transcript of the output folder:
  // on the blocking pool, so neither the windows nor other tasks wait.
  d.blocking("dictionary_impact", [] { return dict::dictionary_impact(); });
  d.blocking("count_term_occurrences", [](std::string wrong) { return dict::count_term_occurrences(wrong); },
             arg<std::string>("wrong"));
  d.blocking("suggest_dictionary_kanji", [] { return dict::suggest_dictionary_kanji(); });
}

void register_recording_commands(Dispatcher& d) {
  using recording::RecordingNotification;
  // Starting and stopping wait on the capture helper (a multi-hour save can
  // take minutes): they run on the blocking pool and answer when done.
  d.blocking("start_recording",
             [](std::string source, AppState& s) { return recording::start_recording(s, source); },
             arg<std::string>("audioSource"), state<AppState>());
  d.blocking("stop_recording", [](AppState& s) { return recording::stop_recording(s); }, state<AppState>());
  d.sync("get_recording_state", [](AppState& s) { return recording::get_recording_state(s); }, state<AppState>());
  d.sync("notify_recording_state",
         [](shell::Shell& app, AppState& s, RecordingNotification payload) {
           return recording::notify_recording_state(app, s, payload);
         },
         app_handle(), state<AppState>(), arg<RecordingNotification>("payload"));
  d.async("windows_recording_spike", [](std::uint64_t secs) { return recording::windows_recording_spike(secs); },
          arg<std::uint64_t>("durationSecs"));
  d.sync("recorder_health", [](AppState& s) { return recording::recorder_health(s); }, state<AppState>());
  d.sync("recording_system_audio_failed", [](AppState& s) { return recording::recording_system_audio_failed(s); },
         state<AppState>());
  d.sync("recording_spool_exists", [](std::string path) { return recording::recording_spool_exists(path); },
         arg<std::string>("audioPath"));
  d.blocking("recover_recording", [](std::string path) { return recording::recover_recording(path); },
             arg<std::string>("audioPath"));
  // Runs ffmpeg over a whole recording: on the blocking pool. (The
  // compression of a finished recording is a processing command.)
  d.blocking("preview_clip",
             [](std::string path, double start, double end) { return recording::preview_clip(path, start, end); },
             arg<std::string>("audioPath"), arg<double>("start"), arg<double>("end"));
}

void register_detection_commands(Dispatcher& d) {
  namespace mic = micpermission;
  d.blocking("mic_permission_status", [] { return mic::mic_permission_status(); });
  d.blocking("request_mic_permission", [] { return mic::request_mic_permission(); });
  d.sync("cancel_mic_request", [] { mic::cancel_mic_request(); });
  d.sync("micwatch_suppress",
         [](std::uint32_t minutes, std::optional<std::string> status) { mic::micwatch_suppress(minutes, status); },
         arg<std::uint32_t>("minutes"), opt<std::string>("status"));
  d.sync("was_mic_restart_launch", [] { return mic::was_mic_restart_launch(); });
  d.sync("take_mic_restart_notice", [] { return mic::take_mic_restart_notice(); });
  d.sync("clear_mic_restart_notice", [] { return mic::clear_mic_restart_notice(); });
  d.sync("mark_self_restart_for_mic", [](std::optional<Json> pending) { return mic::mark_self_restart_for_mic(pending); },
         opt<Json>("pending"));
  d.sync("can_self_restart_for_mic", [] { return mic::can_self_restart_for_mic(); });
  // The settings window stays open as long as the user keeps it: the answer
  // comes once its start is known, and no worker waits for the window.
  d.later("open_mic_settings", [](Reply reply) { mic::open_mic_settings([reply](base::Status<> s) { reply(s); }); });
  d.later("open_screen_capture_settings",
          [](Reply reply) { mic::open_screen_capture_settings([reply](base::Status<> s) { reply(s); }); });
  d.sync("reset_microphone_permission", [] { return mic::reset_microphone_permission(); });
  d.sync("meeting_detection_supported", [] { return micwatch::meeting_detection_supported(); });
  d.blocking("capture_screen",
             [](shell::Shell& app) { return recording::capture_screen(*recording::shell_capture_windows(app)); },
             app_handle());
  d.sync("delete_capture_files", [](std::vector<std::string> paths) { return recording::delete_capture_files(paths); },
         arg<std::vector<std::string>>("paths"));
}

void register_desktop_commands(Dispatcher& d) {
  d.sync("take_pending_oauth_request", [](PendingOAuthRequest& slot) { return take_pending_oauth_request(slot); },
         state<PendingOAuthRequest>());
  d.sync("take_pending_auth_link", [](PendingAuthLink& slot) { return take_pending_auth_link(slot); },
         state<PendingAuthLink>());
  d.sync("set_launch_at_login", [](bool enabled) { return set_launch_at_login(enabled); }, arg<bool>("enabled"));
  d.sync("get_launch_at_login", [] { return get_launch_at_login(); });
  d.sync("setup_claude_mcp", [] { return setup_claude_mcp(); });
  d.sync("get_mcp_manual_config", [] { return get_mcp_manual_config(); });
}

void register_event_log_commands(Dispatcher& d) {
  d.sync("record_app_event",
         [](std::string kind, std::optional<Json> detail) { return store::record_app_event(kind, detail); },
         arg<std::string>("kind"), opt<Json>("detail"));
  d.sync("log_meeting_prompt_event",
         [](std::string kind, std::string detail) { store::log_meeting_prompt_event(kind, detail); },
         arg<std::string>("kind"), arg<std::string>("detail"));
  d.sync("log_naming_event", [](std::string kind, std::string detail) { store::log_naming_event(kind, detail); },
         arg<std::string>("kind"), arg<std::string>("detail"));
}

namespace {

shell::MessageKind message_kind(const std::optional<std::string>& kind) {
  if (kind == "warning") return shell::MessageKind::warning;
  if (kind == "error") return shell::MessageKind::error;
  return shell::MessageKind::info;
}

shell::MessageDialog message_dialog(std::string message, std::optional<std::string> title,
                                    const std::optional<std::string>& kind, shell::MessageButtons buttons,
                                    std::string window) {
  shell::MessageDialog dialog{title.value_or(""), std::move(message), message_kind(kind), buttons};
  dialog.window = std::move(window);
  return dialog;
}

// [{name, extensions: [..]}]; entries of another shape are skipped.
std::vector<shell::FileFilter> file_filters(const std::optional<Json>& filters) {
  std::vector<shell::FileFilter> out;
  if (!filters || !filters->is_array()) return out;
  for (const auto& f : *filters) {
    if (!f.is_object() || !f.contains("name") || !f.contains("extensions")) continue;
    auto name = convert<std::string>(f["name"]);
    auto ext = convert<std::vector<std::string>>(f["extensions"]);
    if (name && ext) out.push_back({*name, *ext});
  }
  return out;
}

shell::FileDialog file_dialog(std::optional<std::string> title, std::optional<std::string> default_path,
                              const std::optional<Json>& filters, bool directory, bool multiple) {
  return {title.value_or(""), file_filters(filters), std::move(default_path), directory, multiple};
}

}  // namespace

void register_shell_commands(Dispatcher& d, const AppContext& context) {
  d.sync("plugin:app|version", [v = context.version] { return v; });
  d.sync("plugin:app|name", [v = context.product_name] { return v; });
  d.sync("plugin:app|identifier", [v = context.identifier] { return v; });

  using shell::MessageButtons;
  // A dialog stays open until its user answers: the command is answered
  // then, and no thread waits for it meanwhile.
  d.later("plugin:dialog|message",
          [](shell::Shell& app, std::string window, std::string message, std::optional<std::string> title,
             std::optional<std::string> kind, Reply reply) {
            app.ask(message_dialog(std::move(message), std::move(title), kind, MessageButtons::ok, std::move(window)),
                    [reply](base::Result<bool> shown) {
                      reply(shown ? base::ok_status() : base::Status<>(base::err(shown.error())));
                    });
          },
          app_handle(), window_label(), arg<std::string>("message"), opt<std::string>("title"), opt<std::string>("kind"));
  // A question keeps the buttons its caller names; without them the shell
  // shows its own pair.
  for (auto [name, buttons] : {std::pair{"plugin:dialog|ask", MessageButtons::yes_no},
                               std::pair{"plugin:dialog|confirm", MessageButtons::ok_cancel}}) {
    d.later(name,
            [buttons](shell::Shell& app, std::string window, std::string message, std::optional<std::string> title,
                      std::optional<std::string> kind, std::optional<std::string> ok_label,
                      std::optional<std::string> cancel_label, Reply reply) {
              auto dialog = message_dialog(std::move(message), std::move(title), kind, buttons, std::move(window));
              dialog.ok_label = std::move(ok_label);
              dialog.cancel_label = std::move(cancel_label);
              app.ask(std::move(dialog), [reply](base::Result<bool> answer) { reply(std::move(answer)); });
            },
            app_handle(), window_label(), arg<std::string>("message"), opt<std::string>("title"),
            opt<std::string>("kind"), opt<std::string>("okLabel"), opt<std::string>("cancelLabel"));
  }
  // Each open dialog holds its asker's call (over the loopback bridge, a
  // connection): past the window's bound a question counts as declined and
  // a message is refused, so a page asking without end cannot lock its own
  // calls out, whichever shell shows the dialogs.
  d.bound({"plugin:dialog|message", "plugin:dialog|ask", "plugin:dialog|confirm"},
          {max_open_dialogs_per_window, [](const Call& call) -> Answer {
             if (call.name != "plugin:dialog|message") return {true, Json(false)};
             base::log::warn(fmt::format("[shell] a message for window `{}` was refused: {} dialogs already wait for it",
                                         call.window, max_open_dialogs_per_window));
             return {false, Json(dialogs_crowded)};
           }});
  // Without a display the page shows the dialogs the shell asks of it and
  // answers here; a desktop shell has no dialog waiting for a page.
  d.sync("answer_shell_dialog",
         [](shell::Shell& app, std::string window, std::uint64_t id, bool confirmed) -> base::Status<> {
           auto* headless = dynamic_cast<shell::HeadlessShell*>(&app);
           if (!headless) return base::err("no dialog waits for this answer");
           return headless->answer_page_dialog(id, window, confirmed);
         },
         app_handle(), window_label(), arg<std::uint64_t>("id"), arg<bool>("confirmed"));
  d.sync("pending_shell_dialogs",
         [](shell::Shell& app, std::string window) -> Json {
           auto* headless = dynamic_cast<shell::HeadlessShell*>(&app);
           return headless ? headless->page_dialogs_waiting(window) : Json::array();
         },
         app_handle(), window_label());
  d.async("plugin:dialog|open",
          [](shell::Shell& app, std::optional<std::string> title, std::optional<std::string> default_path,
             std::optional<Json> filters, std::optional<bool> multiple, std::optional<bool> directory) -> base::Result<Json> {
            bool many = multiple.value_or(false);
            auto chosen = app.open_dialog(
                file_dialog(std::move(title), std::move(default_path), filters, directory.value_or(false), many));
            if (!chosen) return base::err(chosen.error());
            if (!*chosen) return Json(nullptr);
            if (many) return Json(**chosen);
            return Json((*chosen)->front());
          },
          app_handle(), opt<std::string>("title"), opt<std::string>("defaultPath"), opt<Json>("filters"),
          opt<bool>("multiple"), opt<bool>("directory"));
  d.async("plugin:dialog|save",
          [](shell::Shell& app, std::optional<std::string> title, std::optional<std::string> default_path,
             std::optional<Json> filters) {
            return app.save_dialog(file_dialog(std::move(title), std::move(default_path), filters, false, false));
          },
          app_handle(), opt<std::string>("title"), opt<std::string>("defaultPath"), opt<Json>("filters"));

  d.sync("plugin:event|emit",
         [](shell::Shell& app, std::string event, std::optional<Json> payload) {
           app.emit(event, payload.value_or(nullptr));
         },
         app_handle(), arg<std::string>("event"), opt<Json>("payload"));
  d.sync("plugin:event|emit_to",
         [](shell::Shell& app, std::string target, std::string event, std::optional<Json> payload) {
           app.emit_to(target, event, payload.value_or(nullptr));
         },
         app_handle(), arg<std::string>("target"), arg<std::string>("event"), opt<Json>("payload"));

  // Every address the UI opens comes through here, those the backend or a
  // synced record gave it among them: only web and mail addresses are opened.
  d.async("plugin:opener|open_url",
          [](shell::Shell& app, std::string url) -> base::Status<> {
            if (auto openable = shell::check_openable_address(url); !openable) return openable;
            return app.open_url(url);
          },
          app_handle(), arg<std::string>("url"));
  d.async("plugin:opener|reveal_item_in_dir", [](shell::Shell& app, std::string path) { return app.reveal_item(path); },
          app_handle(), arg<std::string>("path"));

  d.async("plugin:process|restart", [](shell::Shell& app) { app.request_restart(); }, app_handle());

  // A page may hide or close only its own window (which ones may at all is
  // the permissions' business).
  d.sync("plugin:window|hide", [](shell::Shell& app, std::string label) { return app.hide_window(label); },
         app_handle(), window_label());
  d.sync("plugin:window|close", [](shell::Shell& app, std::string label) { return app.request_close(label); },
         app_handle(), window_label());
}

}  // namespace app
