/*
 * Turns the capture helper's log in the data folder into answers: a microphone verdict, a
 * user-facing failure text, a health word for the running recorder and a system-audio state. The
 * log is read whole as UTF-8 text, and the decisions look for marker strings the helper writes.
 * The microphone named in messages is taken from the last selection line. recorder_health and
 * recording_system_audio_failed first consult AppState under its mutexes, and go to the log only
 * when that state allows.
 */
#include "recording/capture_log.hpp"

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace screenperm {

// The failure marker is tested first, so a log holding both lines answers "failed".
std::string system_audio_state_in_log(std::string_view text) {
  if (text.find("システム音声キャプチャ失敗") != std::string_view::npos) return "failed";
  if (text.find("システム音声キャプチャ停止") != std::string_view::npos) return "stopped";
  return "ok";
}

}  // namespace screenperm

namespace recording {

namespace {

// Only the log's last 8192 bytes are searched for the microphone markers.
constexpr std::size_t verdict_tail_bytes = 8192;

// The computer's sound comes from the monitor of the default output, opened
// when a recording starts: choosing another output is all it takes.
constexpr const char* system_audio_hint =
    "相手の声 (パソコンの音) も録れませんでした。"
    "システムのサウンド設定で、モニターを録音できる出力装置を選んでから、もう一度録音してください。";

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// UTF-8 continuation bytes have the form 10xxxxxx.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The label of the microphone the helper chose last: 「name」, or empty.
std::string microphone_label(std::string_view log) {
  // Lines are walked from the end of the log backwards, so the first matching line met is the last
  // one written.
  constexpr std::string_view prefix = "候補マイク選定: ";  // 23 bytes
  std::size_t end = log.size();
  while (true) {
    // With end at 0 there is nothing before, so the first line starts at 0; for "a\nb" the pass
    // sees "b" (begin 2), then "a" (begin 0).
    const std::size_t nl = end == 0 ? std::string_view::npos : log.rfind('\n', end - 1);
    const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = log.substr(begin, end - begin);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::text::trim_white_space(line);
    if (line.size() >= prefix.size() && line.substr(0, prefix.size()) == prefix) {
      const std::string_view rest = line.substr(prefix.size());
      // Splits at the last " [id:", so a name that itself contains that text stays whole.
      const std::size_t id = rest.rfind(" [id:");
      // The newest selection line decides even when it is malformed; older lines are not
      // consulted.
      if (id == std::string_view::npos) return "";
      const std::string_view name = base::text::trim_white_space(rest.substr(0, id));
      if (name.empty()) return "";
      return fmt::format("「{}」", name);
    }
    if (begin == 0) return "";
    end = begin - 1;
  }
}

}  // namespace

std::filesystem::path capture_log_path() { return base::paths::data_dir() / "capture_debug.log"; }

std::optional<std::string> read_capture_log() {
  auto text = base::fs::read_file(capture_log_path());
  if (!text || !base::utf8::is_valid(*text)) return std::nullopt;
  return std::move(*text);
}

MicVerdict mic_verdict_of_log(std::string_view log) {
  if (log.size() > verdict_tail_bytes) {
    // For a 10000-byte log the cut starts at byte 1808 and moves forward past continuation bytes,
    // so the kept part begins on a whole character.
    std::size_t start = log.size() - verdict_tail_bytes;
    while (start < log.size() && is_continuation_byte(log[start])) ++start;
    log = log.substr(start);
  }
  // An explicit denial wins over the weaker silence markers.
  if (contains(log, "MIC_PERMISSION_DENIED")) return MicVerdict::Denied;
  if (contains(log, "MIC_NO_INPUT") || contains(log, "MIC_SILENT") || contains(log, "音声データがありません"))
    return MicVerdict::LikelyDenied;
  return MicVerdict::Undecided;
}

MicVerdict capture_log_mic_verdict() {
  auto log = read_capture_log();
  if (!log) return MicVerdict::Undecided;
  return mic_verdict_of_log(*log);
}

std::optional<std::string> recorder_failure_message(std::string_view log) {
  const std::string label = microphone_label(log);
  const bool nothing_to_record = contains(log, "録る音がありません");
  // The system-audio state only changes the wording when the log also says there was nothing to
  // record.
  const bool system_failed = nothing_to_record && screenperm::system_audio_state_in_log(log) == "failed";
  // The no-microphone case is tested before a start failure and before a crash.
  if (nothing_to_record && contains(log, "MIC_NONE")) {
    if (system_failed)
      return fmt::format("このパソコンにはマイクがありません。録音はされていません。\n{}", system_audio_hint);
    return std::string(
        "このパソコンにはマイクがありません。録音はされていません。\n"
        "マイクやイヤホンをつないでから、もう一度録音してください。");
  }
  if (contains(log, "MIC_START_FAILED")) {
    if (system_failed)
      return fmt::format(
          "マイク{}を使い始められませんでした。録音はされていません。\n{}\n"
          "マイクは、イヤホンやマイクをつなぎ直すか外すと使えることがあります。",
          label, system_audio_hint);
    return fmt::format(
        "マイク{}を使い始められませんでした。録音はされていません。\n"
        "イヤホンやマイクをつなぎ直すか外してから、もう一度録音してください。",
        label);
  }
  if (contains(log, "Terminating app due to uncaught exception") || contains(log, "libc++abi: terminating"))
    return recorder_crash_message(log);
  return std::nullopt;
}

std::string recorder_crash_message(std::string_view log) {
  return fmt::format(
      "録音の途中で、録音の部品が止まりました (マイク{})。止まったあとは録音されていません。\n"
      "もう一度録音してください。続くときは、イヤホンやマイクを外して試してください。",
      microphone_label(log));
}

std::string recorder_health(AppState& state) {
  std::unique_lock lock(state.recorder.mutex, std::try_to_lock);
  // Try-locking keeps the poll from blocking behind a start or stop.
  if (!lock.owns_lock()) return "ok";  // a start or a stop is running
  auto& child = state.recorder.value.child;
  if (!child) return "ok";
  // try_wait answering true means the child has already ended.
  if (child->try_wait()) return "exited";
  const std::string log = read_capture_log().value_or("");
  if (contains(log, "MIC_START_FAILED")) return "mic_failed";
  const std::size_t stopped = log.rfind("MIC_STOPPED");
  if (stopped == std::string::npos) return "ok";
  const std::size_t resumed = log.rfind("MIC_RESUMED");
  // A stop counts only when no resume comes after it: "MIC_STOPPED" at 100 and "MIC_RESUMED" at
  // 200 give "ok".
  if (resumed != std::string::npos && resumed > stopped) return "ok";
  return "mic_stopped";
}

std::string recording_system_audio_failed(AppState& state) {
  bool recording = false;
  {
    // Only the flag is copied under the lock; the log is read after it is released.
    std::lock_guard lock(state.last_notification.mutex);
    recording = state.last_notification.value.recording;
  }
  if (!recording) return "ok";
  auto log = read_capture_log();
  if (!log) return "ok";
  return screenperm::system_audio_state_in_log(*log);
}

}  // namespace recording
