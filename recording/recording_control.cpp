#include "recording/recording_control.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "recording/capture_log.hpp"
#include "recording/folder_entries.hpp"
#include "recording/helper_processes.hpp"
#include "recording/micpermission.hpp"
#include "recording/spool_recovery.hpp"
#include "store/child_env.hpp"
#include "store/private_log.hpp"
#include "store/tool_env.hpp"

namespace recording {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t min_wav_bytes = 1024;
constexpr const char* state_lock_failed = "録音の状態取得に失敗しました。";
constexpr const char* start_failed_text = "録音の開始に失敗しました。";
constexpr const char* permission_steps =
    "システムの設定 > プライバシー > マイク > マイクの使用をオン (一度オフ→オンで再付与) してください。";
constexpr const char* denied_prefix = "MIC_PERMISSION_DENIED: ";

// The WAV the helper left in `folder`, opened below it without waiting.
std::optional<base::fs::Fd> open_wav(const base::OpenedRoot& folder, const fs::path& wav) {
  auto fd = folder.open(wav.filename(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::nullopt;
  return std::move(*fd);
}

std::optional<std::uint64_t> wav_size(const base::OpenedRoot& folder, const fs::path& wav) {
  auto fd = open_wav(folder, wav);
  struct stat st {};
  if (!fd || ::fstat(fd->get(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// A verdict text: with the marker prefix for a refusal, without it for a
// likely one, `undecided` otherwise.
std::string verdict_text(MicVerdict verdict, const std::string& denied_body, const std::string& undecided) {
  switch (verdict) {
    case MicVerdict::Denied:
      return denied_prefix + denied_body;
    case MicVerdict::LikelyDenied:
      return denied_body;
    case MicVerdict::Undecided:
      break;
  }
  return undecided;
}

// The form the log header shows a path in: Some("…") with quotes, backslashes
// and control characters escaped, or None.
std::string debug_form(const std::optional<fs::path>& path) {
  return path ? "Some(" + base::text::debug_quoted(base::fs::lossy(*path)) + ")" : "None";
}

std::string local_stamp() {
  const std::time_t t = std::chrono::system_clock::to_time_t(base::clock().now());
  std::tm tm{};
  ::localtime_r(&t, &tm);
  std::array<char, 32> buf{};
  std::strftime(buf.data(), buf.size(), "%Y%m%d_%H%M%S", &tm);
  return buf.data();
}

bool recording_name_taken(const base::OpenedRoot& folder, const std::string& stem) {
  for (const char* suffix : {".wav", ".flac", ".sck-system.f32", ".sck-mic.f32"})
    if (folder_entries::status(folder.fd(), stem + suffix)) return true;
  return false;
}

// Whether the WAV's header is unusable for the data the file holds.
bool header_bad(const base::OpenedRoot& folder, const fs::path& wav) {
  auto fd = open_wav(folder, wav);
  if (!fd) return true;
  std::array<unsigned char, 44> h{};
  std::size_t got = 0;
  while (got < h.size()) {
    const ssize_t n = ::read(fd->get(), h.data() + got, h.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    got += static_cast<std::size_t>(n);
  }
  auto tag = [&](std::size_t at, const char* text) { return std::equal(text, text + 4, h.begin() + at); };
  if (!tag(0, "RIFF") || !tag(8, "WAVE") || !tag(36, "data")) return true;
  const std::uint64_t data = static_cast<std::uint64_t>(h[40]) | static_cast<std::uint64_t>(h[41]) << 8 |
                             static_cast<std::uint64_t>(h[42]) << 16 | static_cast<std::uint64_t>(h[43]) << 24;
  if (data == 0) return true;
  struct stat st {};
  return ::fstat(fd->get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) < data + 44;
}

struct StartingCount {
  explicit StartingCount(AppState& state) : state(state) { state.starting.fetch_add(1); }
  ~StartingCount() { state.starting.fetch_sub(1); }
  AppState& state;
};

void write_log_header(const std::optional<fs::path>& helper, bool mic_only, bool bundled,
                      const std::string& audioSource) {
  const std::string header = fmt::format(
      "sck_path: {}\nuse_sck: {}\nuse_mic: {}\nis_bundled: {}\naudio_source: {}\n---\n", debug_form(helper),
      helper.has_value(), mic_only, bundled, audioSource);
  (void)store::replace_private_log(capture_log_path(), header);
}

// The recorder's command line, working folder and environment. It reaches
// the recording `name` of the opened `folder` by no path through a link
// (base::name_in_folder): for its whole life it writes the WAV and its spool
// files into the folder that was checked at its start.
std::vector<std::string> recorder_command(const std::optional<fs::path>& helper, const base::OpenedRoot& folder,
                                          const std::string& name, bool mic_only, base::SpawnOptions& options) {
  if (helper) {
    std::vector<std::string> argv{helper->string(), "-o", base::name_in_folder(folder.fd(), name, options)};
    if (mic_only) argv.push_back("--mic-only");
    return argv;
  }
  const char* mode = mic_only ? "--mic-only" : "--mix";
  if (auto cli = store::cli_binary_path())
    return {cli->string(), "capture", "-o", base::name_in_folder(folder.fd(), name, options), mode};
  const fs::path scripts = store::scripts_dir();
  options.cwd = scripts;
  store::inject_env_from_settings(options);
  return {store::python_path().string(), (scripts / "capture.py").string(), "-o",
          base::name_in_folder(folder.fd(), name, options), mode};
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The answer that names the recording `name` of `folder`: as the folder is
// spelled while that still leads to the folder the helper wrote in; where
// that folder now lies when the output folder has been relinked meanwhile
// (the recording stays where it was made); the missing-folder text when the
// folder can be named no more.
base::Result<std::string> where_the_recording_is(const base::OpenedRoot& folder, const std::string& name) {
  struct stat opened {}, now {};
  if (::fstat(folder.fd(), &opened) != 0) return base::err(base::paths::output_folder_missing_text);
  if (::stat(folder.spelled().c_str(), &now) == 0 && same_file(opened, now))
    return base::fs::lossy(folder.spelled() / name);
  const auto place = base::fs::place_of(folder.fd());
  if (!place || ::stat(place->c_str(), &now) != 0 || !same_file(opened, now))
    return base::err(base::paths::output_folder_missing_text);
  return base::fs::lossy(*place / name);
}

// Whether the helper died of its own fault: the signals of a crash (what an
// uncaught exception's abort, a failed assertion or a bad memory access end
// in). The runtime of this platform writes no marker the log readers know,
// so the exit status is the witness. The signals we send ourselves (SIGINT,
// SIGTERM, SIGKILL) are not crashes.
bool crashed(const std::optional<base::ExitStatus>& status) {
  if (!status || status->code) return false;
  switch (status->signal) {
    case SIGABRT:
    case SIGSEGV:
    case SIGBUS:
    case SIGILL:
    case SIGFPE:
    case SIGTRAP:
    case SIGSYS:
      return true;
    default:
      return false;
  }
}

std::string start_failure_text(const base::ExitStatus& status) {
  const auto log = read_capture_log();
  if (log)
    if (auto message = recorder_failure_message(*log)) return *message;
  if (crashed(status)) return recorder_crash_message(log.value_or(""));
  return verdict_text(capture_log_mic_verdict(),
                      std::string("システムのマイク権限が許可されていません。\n") + permission_steps,
                      "録音プロセスが起動直後に終了しました。capture_debug.log を確認してください。");
}

std::string empty_recording_text() {
  return verdict_text(capture_log_mic_verdict(),
                      std::string("録音データが空でした。システムのマイク権限が拒否されている可能性があります。\n") +
                          permission_steps,
                      "録音データが空でした。マイクや入力デバイスの状態を確認してください。");
}

std::string missing_recording_text(bool helper_crashed) {
  const auto log = read_capture_log();
  if (log)
    if (auto message = recorder_failure_message(*log)) return *message;
  if (helper_crashed) return recorder_crash_message(log.value_or(""));
  return verdict_text(
      capture_log_mic_verdict(),
      std::string("録音データが保存されませんでした。システムのマイク権限が拒否されている可能性があります。\n") +
          permission_steps,
      "録音データが保存されませんでした。マイクや入力デバイスの状態を確認してください。");
}

struct HelperEnd {
  bool killed = false;   // it had to be killed
  bool crashed = false;  // it had died of a crash before
};

// Ends the held helper: SIGINT, a wait bounded by `wait`, then SIGKILL.
HelperEnd end_helper(base::Child& child, std::chrono::milliseconds wait) {
  if (auto status = child.try_wait()) return {false, crashed(status)};
  child.kill(SIGINT);
  if (auto status = child.wait_for(wait, 50ms)) return {false, crashed(status)};
  child.kill(SIGKILL);
  child.wait();
  return {true, false};
}

// Checks the WAV the helper left in `folder` and rebuilds it from the spools
// when needed.
base::Result<std::string> finish_recording(const base::OpenedRoot& folder, const std::string& wav_text,
                                           HelperEnd end) {
  const bool helper_killed = end.killed;
  const fs::path wav = wav_text;
  const std::string log = read_capture_log().value_or("");
  const auto size = wav_size(folder, wav);
  const bool too_small = !size || *size < min_wav_bytes;
  if (!recording_spool_paths(folder, wav).empty()) {
    // A killed helper may have been cut off in the middle of its save.
    const bool kept = log.find("SCK_SPOOL_KEPT") != std::string::npos || helper_killed;
    if (too_small || kept || header_bad(folder, wav)) {
      auto rebuilt = recover_recording_beneath(folder, wav, false);
      if (rebuilt) return where_the_recording_is(folder, wav.filename().string());
      return base::err(fmt::format(
          "録音を保存できませんでした ({})。録音の生データは残っています。ディスクの空きを作ってから、"
          "この議事録の「録音を復元する」を押してください。",
          rebuilt.error()));
    }
  }
  if (size && *size >= min_wav_bytes) return where_the_recording_is(folder, wav.filename().string());
  if (size) return base::err(empty_recording_text());
  return base::err(missing_recording_text(end.crashed));
}

}  // namespace

std::string unique_recording_name(const base::OpenedRoot& folder, const std::string& stamp) {
  std::string stem = "meeting_" + stamp;
  for (int n = 2; recording_name_taken(folder, stem); ++n) stem = fmt::format("meeting_{}_{}", stamp, n);
  return stem + ".wav";
}

base::Result<StartRecordingResult> start_recording(AppState& state, const std::string& audioSource) {
  StartingCount starting(state);  // lowered after the lock below is released
  if (state.cancel_dictation) state.cancel_dictation();
  std::lock_guard lock(state.recorder.mutex);
  RecordingState& recorder = state.recorder.value;
  // The running recording must be stopped (and its file kept) through a stop
  // first; silently replacing it would lose it.
  if (recorder.child) return base::err(recording_still_held_message);
  // Helpers left over by an earlier run of this application.
  signal_own_capture_helpers(SIGTERM);

  const bool mic_only = audioSource == "mic";
  // The output folder is opened once for the whole recording: the helper
  // works in it whatever its link leads to later, the stop looks below it,
  // and a link that must not be used is answered with why before anything
  // starts.
  auto folder = base::open_output_root();
  if (!folder) return base::err(folder.error().reason_or(start_failed_text));
  const std::string name = unique_recording_name(*folder, local_stamp());
  const std::string wav_text = base::fs::lossy(folder->spelled() / name);
  const auto helper = audiotap_path();
  write_log_header(helper, mic_only, base::paths::is_bundled_app(), audioSource);

  // The helper's diagnostics follow the header, never through a link.
  const base::fs::Fd log = store::open_private_log(capture_log_path(), store::LogWrite::append);
  base::SpawnOptions options;
  options.in = base::Stdio::inherit;
  options.out = base::Stdio::inherit;
  options.err = base::Stdio::inherit;
  options.err_fd = log.get();
  // Should the application die, the helper is told to stop and save. It is
  // started from the thread that lives as long as the program: the blocking
  // thread that runs this command may end long before the recording does.
  options.ends_with_program = true;
  options.parent_death_signal = SIGINT;
  const auto argv = recorder_command(helper, *folder, name, mic_only, options);
  auto child = base::spawn(argv, options);
  if (!child) return base::err(start_failed_text);

  std::this_thread::sleep_for(1s);
  if (auto status = child->try_wait()) return base::err(start_failure_text(*status));

  recorder.wav_path = wav_text;
  recorder.folder = std::move(*folder);
  recorder.child = std::move(*child);
  std::string system_audio = "ok";
  if (!mic_only)
    if (auto text = read_capture_log()) system_audio = screenperm::system_audio_state_in_log(*text);
  return StartRecordingResult{wav_text, std::nullopt, system_audio};
}

base::Result<std::string> stop_recording(AppState& state, std::chrono::milliseconds wait) {
  std::lock_guard lock(state.recorder.mutex);
  RecordingState& recorder = state.recorder.value;
  HelperEnd end;
  if (recorder.child) {
    end = end_helper(*recorder.child, wait);
    recorder.child.reset();
  }
  const std::string wav = recorder.wav_path.value_or("");
  recorder.wav_path.reset();
  auto folder = std::move(recorder.folder);
  recorder.folder.reset();
  if (wav.empty()) return std::string();
  if (!folder) {
    auto opened = base::open_output_root();
    if (!opened) return base::err(opened.error().text());
    folder = std::move(*opened);
  }
  return finish_recording(*folder, wav, end);
}

base::Result<RecordingNotification> get_recording_state(AppState& state) {
  std::lock_guard lock(state.last_notification.mutex);
  return state.last_notification.value;
}

base::Status<> notify_recording_state(shell::Shell& app, AppState& state, const RecordingNotification& payload) {
  {
    std::lock_guard lock(state.last_notification.mutex);
    state.last_notification.value = payload;
  }
  if (payload.recording) micpermission::clear_prompt_suppression();
  try {
    app.emit("recording-state", base::json::Ordered(payload));
  } catch (const std::exception&) {
    // A page that cannot take the event does not fail the report.
  }
  return base::ok_status();
}

void set_processing_count(AppState& state, std::uint64_t count) {
  state.processing_count.store(count, std::memory_order_relaxed);
}

base::Status<> windows_recording_spike(std::uint64_t) {
  return base::err("Windows 専用のテストコマンドです。");
}

void stop_recorder_on_exit(AppState& state, std::chrono::milliseconds wait) {
  {
    std::lock_guard lock(state.recorder.mutex);
    auto& child = state.recorder.value.child;
    if (child) {
      if (!child->try_wait()) {
        ::kill(-child->pid(), SIGINT);  // its group first, when it leads one
        child->kill(SIGINT);
      }
      if (!child->wait_for(wait, 50ms)) {
        child->kill(SIGKILL);
        child->wait();
      }
      child.reset();
    }
  }
  signal_own_capture_helpers(SIGTERM);
}

}  // namespace recording
