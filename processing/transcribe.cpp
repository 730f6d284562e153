#include "processing/transcribe.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/clock.hpp"
#include "base/confine.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "processing/pattern.hpp"
#include "store/audio_generation.hpp"
#include "store/audio_names.hpp"
#include "store/child_env.hpp"
#include "store/data_guard.hpp"
#include "store/event_log.hpp"
#include "store/private_log.hpp"
#include "store/secrets.hpp"

namespace processing {

namespace {

using Json = base::json::Ordered;
using namespace std::chrono_literals;

constexpr std::size_t max_speaker_rows = 10;
constexpr std::size_t max_samples = 5;
constexpr std::size_t max_sample_chars = 400;
constexpr auto conversion_limit = std::chrono::hours(4);

constexpr const char* conversion_start_failed = "音声ファイルの変換に失敗しました。";
constexpr const char* conversion_failed = "音声ファイルの変換に失敗しました。対応していない形式の可能性があります。";
constexpr const char* direct_read_failed = "音声の変換に失敗しました";

// A recording opened for this use, and where it lies (the upload's resume key
// and the retention clean-up's hold name it so).
struct OpenedRecording {
  base::fs::Fd file;
  fs::path place;
};

// The recording as it is to be read, opened once: one named through the
// output folder beneath the folder `out` opened for this use (never through
// what its link leads to by now), one named anywhere else as it is named,
// links followed; a regular file either way (never a device, a FIFO or a
// name ffmpeg would take for a URL). ffmpeg and the upload read what was
// opened.
std::optional<OpenedRecording> open_recording(const std::string& audio_path, const base::OpenedRoot& out) {
  if (audio_path.empty()) return std::nullopt;
  auto file = base::open_regular_named(audio_path, out);
  auto place = file ? base::fs::place_of(file->get()) : std::nullopt;
  if (!place) return std::nullopt;
  return OpenedRecording{std::move(*file), std::move(*place)};
}

// Creates the entry `name` of the folder open as `dir_fd` empty and private
// when nothing is there (a link counts as something); false when it exists.
base::Result<bool> create_exclusive(int dir_fd, const std::string& name) {
  const int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          base::fs::private_file_mode);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno == EEXIST) return false;
  return base::err(base::fs::errno_text(errno));
}

std::atomic<std::uint64_t> conversion_seq{0};

// The converted copy of `source` in the opened output folder, made only when
// it is not there yet. It is named from the source (`converted_copy_name`),
// so every retry of the same import (after the service could not be
// reached, say) converts nothing, and the upload's resume record, kept under
// the copy's path, finds its chunks again. ffmpeg, started in the folder,
// reads the opened source and writes a private temporary named like the
// compression temporaries (`converted_<hash>.<n>-<pid>.tmp.wav`, removed by
// the start-up sweep once its owner is gone) there, and only a finished
// conversion is renamed into place beneath the folder's descriptor: a copy
// under the final name is always whole. The copy is answered opened, with
// where the folder lies.
base::Result<OpenedRecording> converted_copy(const OpenedRecording& source, const base::OpenedRoot& out) {
  auto name = store::converted_copy_name(source.file.get());
  if (!name) return base::err(conversion_failed);
  const auto opened_copy = [&]() -> base::Result<OpenedRecording> {
    auto copy = base::fs::open_regular_at(out.fd(), *name);
    if (!copy) return base::err(conversion_start_failed);
    return OpenedRecording{std::move(*copy), out.real() / *name};
  };
  struct stat st;
  if (::fstatat(out.fd(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    return opened_copy();

  const std::string stem = name->substr(0, name->size() - 4);
  const std::string temporary = fmt::format("{}.{}-{}.tmp.wav", stem, conversion_seq.fetch_add(1), ::getpid());
  base::SpawnOptions options{.umask = 077, .ends_with_program = true};
  const std::string input = cloud::ffmpeg_file_argument(base::inherited_path(source.file.get(), options));
  const std::string target = "file:" + base::name_in_folder(out.fd(), temporary, options);
  auto ran = base::run({store::bundled_or_system_tool("ffmpeg"), "-y", "-i", input, "-ar", "16000", "-ac", "1",
                        "-acodec", "pcm_s16le", target},
                       std::chrono::duration_cast<std::chrono::milliseconds>(conversion_limit), options);
  const auto discard = [&] { ::unlinkat(out.fd(), temporary.c_str(), 0); };
  if (!ran || !ran->status.success()) {
    discard();
    return base::err(ran ? conversion_failed : conversion_start_failed);
  }
  // On disk before it gets the name that says it is complete.
  if (const int fd = ::openat(out.fd(), temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  if (::renameat(out.fd(), temporary.c_str(), out.fd(), name->c_str()) != 0) {
    discard();
    return base::err(conversion_start_failed);
  }
  return opened_copy();
}

constexpr std::array<const char*, 6> run_file_patterns = {
    "transcript_{}.txt", "embeddings_{}.json", "speaker_samples_{}.json",
    "line_times_{}.json", "asr_cache_{}.b64", "suggestions_{}.json"};

struct RunStamp {
  std::uint64_t ts = 0;
  std::string transcript;  // its name in the output folder
};

// The run stamp: now, or the next second whose six names are all free in the
// opened output folder. The transcript's name is created at once, so a
// concurrent run moves on.
base::Result<RunStamp> reserve_run_stamp(const base::OpenedRoot& out) {
  for (std::uint64_t ts = base::unix_seconds();; ++ts) {
    bool taken = false;
    for (const char* pattern : run_file_patterns) {
      struct stat st;
      if (::fstatat(out.fd(), fmt::format(fmt::runtime(pattern), ts).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        taken = true;
        break;
      }
    }
    if (taken) continue;
    std::string transcript = fmt::format("transcript_{}.txt", ts);
    auto made = create_exclusive(out.fd(), transcript);
    if (!made) return base::err(made.error());
    if (*made) return RunStamp{ts, std::move(transcript)};
  }
}

// The 32-bit float as the shortest decimal that reads back as it.
double narrowed(double value) {
  const float f = static_cast<float>(value);
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, f);
  if (ec != std::errc()) return static_cast<double>(f);
  *end = '\0';
  return std::strtod(buffer, nullptr);
}

void apply_suggestion(SpeakerInfo& row, const Json& entry) {
  if (!entry.is_object()) return;
  if (auto it = entry.find("name"); it != entry.end() && it->is_string()) row.suggested_name = it->get<std::string>();
  if (auto it = entry.find("confidence"); it != entry.end() && it->is_number()) {
    row.confidence = static_cast<float>(it->get<double>());
  }
  if (auto it = entry.find("ambiguous_candidates"); it != entry.end() && it->is_array()) {
    std::vector<std::string> names;
    for (const auto& element : *it) {
      if (element.is_string()) names.push_back(element.get<std::string>());
    }
    if (!names.empty()) row.ambiguous_candidates = std::move(names);
  }
}

}  // namespace

void log_offline_pending(const std::string& audio_path, const std::string& detail) {
  // The detail is what a server or a child answered: it may carry a secret.
  const std::string line = store::redact_known_secrets(
      fmt::format("[{}] {} audio={} detail={}\n", base::unix_seconds(), offline_pending, audio_path, detail));
  (void)store::append_private_log(base::paths::data_dir() / "pending_debug.log", line);
}

Json to_json(const SpeakerInfo& info) {
  Json row = Json::object();
  row["id"] = info.id;
  row["sample"] = info.sample;
  if (info.suggested_name) row["suggestedName"] = *info.suggested_name;
  if (info.confidence) row["confidence"] = narrowed(*info.confidence);
  if (info.ambiguous_candidates) row["ambiguousCandidates"] = *info.ambiguous_candidates;
  return row;
}

Json to_json(const TranscribeResult& result) {
  Json out = Json::object();
  out["transcript"] = result.transcript;
  out["transcript_path"] = result.transcript_path;
  Json speakers = Json::array();
  for (const auto& row : result.speakers) speakers.push_back(to_json(row));
  out["speakers"] = std::move(speakers);
  if (result.embeddings_path) out["embeddingsPath"] = *result.embeddings_path;
  out["transcribedLocally"] = result.transcribed_locally;
  return out;
}

std::vector<SpeakerInfo> speaker_rows(std::string_view transcript, const std::optional<std::string>& suggestions) {
  static const Pattern speaker_line(R"(^(SPEAKER_\d+)[:：]\s*(.+))");
  static const Pattern filler(R"((えーっと|えーと|えー|あー|うーん|うん|まあ|あの|その|ですね|なんか)\s*)");

  Json suggested;
  if (suggestions) {
    if (auto parsed = base::json::parse(*suggestions); parsed && parsed->is_object()) suggested = std::move(*parsed);
  }

  std::vector<std::string> order;
  std::vector<std::vector<std::string>> samples;
  auto index_of = [&](std::string_view label) -> std::size_t {
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (order[i] == label) return i;
    }
    order.emplace_back(label);
    samples.emplace_back();
    return order.size() - 1;
  };

  std::size_t pos = 0;
  while (pos <= transcript.size()) {
    std::size_t end = transcript.find('\n', pos);
    if (end == std::string_view::npos) end = transcript.size();
    std::string_view line = transcript.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto m = speaker_line.find(line);
    if (!m) continue;
    auto& mine = samples[index_of((*m)[1])];
    if (mine.size() >= max_samples) continue;
    const std::string cleaned = filler.replace_all((*m)[2], "");
    const std::string_view kept = base::text::trim_white_space(cleaned);
    if (!kept.empty()) mine.emplace_back(kept);
  }

  std::vector<SpeakerInfo> rows;
  for (std::size_t i = 0; i < order.size() && i < max_speaker_rows; ++i) {
    SpeakerInfo row;
    row.id = order[i];
    std::string joined;
    for (std::size_t s = 0; s < samples[i].size(); ++s) {
      if (s > 0) joined += " / ";
      joined += samples[i][s];
    }
    row.sample = std::string(base::utf8::take_scalars(joined, max_sample_chars));
    if (suggested.is_object()) {
      if (auto it = suggested.find(row.id); it != suggested.end()) apply_suggestion(row, *it);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::string> read_prev_asr_cache(const base::OpenedRoot& folder,
                                               const std::optional<std::string>& previous_transcript) {
  if (!previous_transcript) return std::nullopt;
  auto stamp = store::timestamp_from_generated_path(*previous_transcript);
  if (!stamp) return std::nullopt;
  auto file = folder.open_regular(fmt::format("asr_cache_{}.b64", *stamp));
  if (!file) return std::nullopt;
  auto text = base::fs::read_fd(file->get());
  if (!text || !base::utf8::is_valid(*text) || base::text::trim_white_space(*text).empty()) return std::nullopt;
  return std::move(*text);
}

base::Result<TranscribeResult> transcribe_only(const TranscribeArgs& args) {
  if (base::paths::is_bundled_app() && !store::cli_binary_path()) {
    return base::err(store::incomplete_install_message());
  }
  // The output folder is opened once for this transcription: the converted
  // copy, the upload's temporary and the run's files are all made beneath
  // what was opened. One that cannot be used is named as the cause.
  auto opened = base::open_output_root();
  if (!opened) return base::err(opened.error().text());
  const base::OpenedRoot& out = *opened;
  if (args.no_diarize.value_or(false)) {
    base::log::warn("[transcribe_only] 話者分離なしの求めは受け付けず、話者分離ありで処理します");
  }

  const bool direct = base::text::ends_with_ascii_nocase(args.audio_path, ".wav") ||
                      base::text::ends_with_ascii_nocase(args.audio_path, ".flac");
  auto source = open_recording(args.audio_path, out);
  std::optional<OpenedRecording> converted;
  if (direct) {
    if (!source) return base::err(direct_read_failed);
  } else {
    if (!source) return base::err(conversion_failed);
    auto copy = converted_copy(*source, out);
    if (!copy) return base::err(copy.error());
    converted.emplace(std::move(*copy));
  }
  const OpenedRecording& recording = converted ? *converted : *source;

  std::optional<std::string> cache;
  const bool alt = args.alt_diarize.value_or(false);
  if (alt) {
    cache = read_prev_asr_cache(out, args.prev_transcript_path);
    store::app_lifecycle_log("rediarize_asr_cache", {{"sent", cache.has_value()}});
  }

  cloud::CloudRunArgs cloud_args;
  cloud_args.audio_path = recording.place.string();
  cloud_args.audio_fd = recording.file.get();
  cloud_args.num_speakers = args.num_speakers;
  cloud_args.skip_summary = true;
  cloud_args.alt_diarize = alt;
  cloud_args.audio_layout = args.audio_layout;
  cloud_args.meeting_id = args.meeting_id;
  cloud_args.asr_cache = cache;
  cloud_args.output = &out;
  auto answer = [&] {
    // The retention clean-up leaves the file alone while it is being sent.
    store::audio_generation::FileHold hold(recording.place);
    return cloud::process_via_cloud_run(cloud_args);
  }();
  if (!answer) {
    if (answer.error().is_final) return base::err(answer.error().message);
    log_offline_pending(args.audio_path, answer.error().message);
    return base::err(offline_pending);
  }
  const cloud::CloudRunOutput& output = *answer;
  if (base::text::trim_white_space(output.transcript).empty()) {
    return base::err("文字起こし結果が空でした。録音内容を確認してください。");
  }

  auto stamp = reserve_run_stamp(out);
  if (!stamp) return base::err(fmt::format("文字起こし結果の保存に失敗しました ({})", stamp.error()));
  if (auto written = store::atomic_write_text_at(out.fd(), stamp->transcript, output.transcript); !written) {
    ::unlinkat(out.fd(), stamp->transcript.c_str(), 0);
    return base::err(fmt::format("文字起こし結果の保存に失敗しました ({})", written.error()));
  }

  // The paths answered name the folder as the program spells it, as the
  // page keeps them in the meeting's record.
  TranscribeResult result;
  const auto write_side_file = [&](const std::optional<std::string>& text, const char* pattern) -> bool {
    if (!text) return false;
    return store::atomic_write_text_at(out.fd(), fmt::format(fmt::runtime(pattern), stamp->ts), *text).ok();
  };
  const fs::path embeddings = out.spelled() / fmt::format("embeddings_{}.json", stamp->ts);
  if (write_side_file(output.embeddings, "embeddings_{}.json")) result.embeddings_path = base::fs::lossy(embeddings);
  write_side_file(output.speaker_samples, "speaker_samples_{}.json");
  write_side_file(output.line_times, "line_times_{}.json");
  write_side_file(output.asr_cache, "asr_cache_{}.b64");
  write_side_file(output.suggestions, "suggestions_{}.json");

  auto transcript_file = out.open_regular(stamp->transcript);
  auto text = transcript_file ? base::fs::read_fd(transcript_file->get())
                              : base::Result<std::string>(base::err(base::fs::errno_text(transcript_file.error())));
  if (!text || !base::utf8::is_valid(*text)) return base::err("文字起こしファイルの読み込みに失敗しました。");
  if (base::text::trim_white_space(*text).empty()) {
    return base::err("音声から文字を検出できませんでした。\nマイクに向かってはっきり話しているか確認してください。");
  }
  result.speakers = speaker_rows(*text, output.suggestions);
  result.transcript = std::move(*text);
  result.transcript_path = base::fs::lossy(out.spelled() / stamp->transcript);
  result.transcribed_locally = false;
  return result;
}

}  // namespace processing
