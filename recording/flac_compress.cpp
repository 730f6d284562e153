#include "recording/flac_compress.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sndfile.h>

#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "recording/preview_clip.hpp"
#include "store/meeting_store.hpp"

namespace recording {

namespace jobs = store::audio_generation;
namespace fs = std::filesystem;

std::atomic<std::uint64_t> COMPRESS_SEQ{0};

namespace {

bool ends_with_ascii_ci(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  text = text.substr(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != suffix[i]) return false;
  return true;
}

std::optional<std::uint64_t> regular_size_no_follow(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool same_folder_resolved(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const auto ra = fs::canonical(a, ea), rb = fs::canonical(b, eb);
  return !ea && !eb && ra == rb;
}

// The name without its trailing ".wav"s, then its trailing ".WAV"s.
std::string compression_stem(std::string name) {
  for (const char* suffix : {".wav", ".WAV"})
    while (name.ends_with(suffix)) name.resize(name.size() - 4);
  return name;
}

// A finished recording of the output folder: "meeting_….wav" (any case),
// valid UTF-8, a regular file that is not a link, in the output folder both
// as written and once links are resolved.
bool candidate_recording(const fs::path& path, const fs::path& output) {
  if (!path.is_absolute() || !path.has_filename()) return false;
  const std::string name = path.filename().string();
  if (!base::utf8::is_valid(name) || name.size() < 8 || !name.starts_with("meeting_") ||
      !ends_with_ascii_ci(name, ".wav"))
    return false;
  if (!store::same_folder_lexically(path.parent_path(), output)) return false;
  if (!regular_size_no_follow(path)) return false;
  return same_folder_resolved(path.parent_path(), output);
}

bool all_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `name` is `prefix` + digits + "-" + digits + ".tmp.flac".
bool compression_leftover(std::string_view name, std::string_view prefix) {
  constexpr std::string_view tail = ".tmp.flac";
  if (!name.starts_with(prefix) || !name.ends_with(tail)) return false;
  if (name.size() < prefix.size() + tail.size()) return false;
  const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - tail.size());
  const auto dash = middle.find('-');
  if (dash == std::string_view::npos) return false;
  return all_ascii_digits(middle.substr(0, dash)) && all_ascii_digits(middle.substr(dash + 1));
}

}  // namespace

std::optional<double> probe_duration_secs(const std::string& path, jobs::Job& job, const std::string& ffprobe) {
  auto out = job.run_inner({ffprobe, "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1",
                            "file:" + path},
                           true);
  if (!out || !out->status.success()) return std::nullopt;
  const std::string text = base::utf8::lossy(out->stdout_bytes);
  const std::string_view trimmed = base::text::trim_white_space(text);
  double value = 0;
  const auto r = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (r.ec != std::errc() || r.ptr != trimmed.data() + trimmed.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<double> wav_header_duration_secs(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  SF_INFO info{};
  SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
  if (file) sf_close(file);
  ::close(fd);
  if (!file) return std::nullopt;
  const int container = info.format & SF_FORMAT_TYPEMASK;
  if ((container != SF_FORMAT_WAV && container != SF_FORMAT_WAVEX && container != SF_FORMAT_RF64) ||
      info.samplerate <= 0 || info.frames < 0)
    return std::nullopt;
  return static_cast<double>(info.frames) / info.samplerate;
}

base::Result<std::optional<std::string>> compress_audio_file_with_job(const std::string& path_text, jobs::Job& job,
                                                                      const AudioTools& tools) {
  using Answer = std::optional<std::string>;
  const fs::path output = base::paths::output_dir();
  const fs::path wav(path_text);
  if (!candidate_recording(wav, output)) return Answer{};
  const fs::path flac = fs::path(wav).replace_extension("flac");
  if (base::fs::exists_no_follow(flac)) return Answer{};

  const fs::path temporary =
      output / fmt::format("converted_{}.{}-{}.tmp.flac", compression_stem(wav.filename().string()),
                           COMPRESS_SEQ.fetch_add(1), ::getpid());
  if (auto prepared = job.prepare(wav, temporary); !prepared) return base::err(prepared.error());

  const std::uint64_t wav_size = regular_size_no_follow(wav).value_or(0);
  // The WAV's length is in its header; only the new FLAC needs a probe.
  const auto d0 = wav_header_duration_secs(wav);
  auto ran = job.run({tools.ffmpeg, "-y", "-v", "error", "-i", "file:" + wav.string(), "-c:a", "flac",
                      "-compression_level", "5", temporary.string()});
  if (!ran) return base::err(ran.error());

  const auto size = regular_size_no_follow(temporary);
  bool accepted = ran->success() && size && *size > 0 && *size < wav_size && d0;
  if (accepted) {
    const auto d1 = probe_duration_secs(temporary.string(), job, tools.ffprobe);
    accepted = d1 && std::fabs(*d0 - *d1) <= 1.0;
  }
  if (!accepted) {
    ::unlink(temporary.c_str());
    return Answer{};
  }
  ::chmod(temporary.c_str(), 0600);

  auto published = job.publish([&]() -> base::Result<Answer> {
    if (base::fs::exists_no_follow(flac)) return Answer{};  // another attempt was first
    if (!regular_size_no_follow(wav)) return Answer{};
    if (::rename(temporary.c_str(), flac.c_str()) != 0) return base::err(base::fs::errno_text(errno));
    ::unlink(wav.c_str());
    (void)delete_preview_clips_for_checked({path_text});
    return Answer{base::fs::lossy(flac)};
  });
  if (!published) return base::err(published.error());
  return std::move(*published);
}

base::Result<std::uint32_t> delete_compression_temporaries_for(const std::vector<std::string>& paths) {
  const fs::path output = base::paths::output_dir();
  std::vector<std::string> prefixes;
  for (const auto& text : paths) {
    const fs::path path(text);
    if (!path.has_filename() || !store::same_folder_lexically(path.parent_path(), output)) continue;
    const std::string ext = path.extension().string();
    if (!ends_with_ascii_ci(ext, ".wav") && !ends_with_ascii_ci(ext, ".flac")) continue;
    if (ext.size() != 4 && ext.size() != 5) continue;
    const std::string stem = path.stem().string();
    if (!base::utf8::is_valid(stem) || stem.size() < 8 || !stem.starts_with("meeting_")) continue;
    prefixes.push_back("converted_" + stem + ".");
  }
  if (prefixes.empty()) return 0u;

  std::error_code ec;
  fs::directory_iterator it(output, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return 0u;
    return base::err(fmt::format("変換途中の音声を確認できませんでした ({})", base::fs::errno_text(ec.value())));
  }
  std::uint32_t removed = 0;
  std::vector<std::string> errors;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      errors.push_back(fmt::format("変換途中の音声を確認できませんでした ({})", base::fs::errno_text(ec.value())));
      break;
    }
    const std::string name = it->path().filename().string();
    if (!base::utf8::is_valid(name)) continue;
    bool leftover = false;
    for (const auto& prefix : prefixes) {
      if (compression_leftover(name, prefix)) {
        leftover = true;
        break;
      }
    }
    if (!leftover) continue;
    if (::unlink(it->path().c_str()) == 0)
      ++removed;
    else if (errno != ENOENT)
      errors.push_back(fmt::format("変換途中の音声を削除できませんでした ({})", base::fs::errno_text(errno)));
  }
  if (!errors.empty()) return base::err(fmt::format("{}", fmt::join(errors, "\n")));
  return removed;
}

base::Result<std::optional<std::string>> compress_finished_audio(const std::string& audioPath) {
  try {
    auto job = jobs::Job::reserve(audioPath);
    return compress_audio_file_with_job(audioPath, job);
  } catch (const std::exception& e) {
    return base::err(fmt::format("音声の圧縮に失敗しました ({})", e.what()));
  }
}

store::DerivedAudioCleaners derived_audio_cleaners() {
  return {delete_preview_clips_for_checked, delete_compression_temporaries_for};
}

}  // namespace recording
