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

#include "base/confine.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "recording/folder_entries.hpp"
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

// The name without its trailing ".wav"s, then its trailing ".WAV"s.
std::string compression_stem(std::string name) {
  for (const char* suffix : {".wav", ".WAV"})
    while (name.ends_with(suffix)) name.resize(name.size() - 4);
  return name;
}

// A recording named directly in the output folder as it is spelled:
// "meeting_….wav" (any case), valid UTF-8. Whether it is a regular file of
// that folder is asked below the folder once it is opened.
bool recording_named(const fs::path& path, const fs::path& output) {
  if (!path.is_absolute() || !path.has_filename()) return false;
  const std::string name = path.filename().string();
  if (!base::utf8::is_valid(name) || name.size() < 8 || !name.starts_with("meeting_") ||
      !ends_with_ascii_ci(name, ".wav"))
    return false;
  return base::same_folder_lexically(path.parent_path(), output);
}

// The size of the entry `name` of the folder open as `dir` when it is a
// regular file itself.
std::optional<std::uint64_t> regular_size_at(int dir, const std::string& name) {
  const auto st = folder_entries::status(dir, name);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st->st_size);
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

std::uint32_t little_endian(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

std::uint32_t big_endian(std::string_view bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

struct FileHead {
  std::string bytes;  // the first bytes, up to the size asked for
  std::uint64_t size = 0;
};

// The first `limit` bytes of a regular file that is not a link (a FIFO is
// opened without waiting, then refused); `path` relative to the folder open
// as `dir`.
std::optional<FileHead> read_head(int dir, const fs::path& path, std::size_t limit) {
  const int fd = ::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  FileHead head{std::string(limit, '\0'), static_cast<std::uint64_t>(st.st_size)};
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, head.bytes.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  head.bytes.resize(got);
  return head;
}

}  // namespace

std::optional<double> wav_duration_from_header(std::string_view head, std::uint64_t file_size) {
  constexpr std::uint16_t pcm = 1, ieee_float = 3;
  // RF64 starts "RF64", and a writer that has not finished leaves the sizes
  // at 0 or all ones: ffprobe reads those.
  if (head.size() < 12 || head.substr(0, 4) != "RIFF" || head.substr(8, 4) != "WAVE") return std::nullopt;
  const std::uint32_t riff_size = little_endian(head, 4, 4);
  if (riff_size == 0 || riff_size == 0xFFFFFFFFu) return std::nullopt;
  std::uint32_t rate = 0, block = 0;
  bool have_format = false;
  for (std::size_t at = 12; at + 8 <= head.size();) {
    const std::string_view id = head.substr(at, 4);
    const std::uint32_t size = little_endian(head, at + 4, 4);
    const std::size_t body = at + 8;
    if (id == "fmt ") {
      if (size < 16 || body + 16 > head.size()) return std::nullopt;
      // WAVE_FORMAT_EXTENSIBLE (0xFFFE) and compressed formats go to ffprobe.
      const std::uint32_t tag = little_endian(head, body, 2);
      if (tag != pcm && tag != ieee_float) return std::nullopt;
      const std::uint32_t channels = little_endian(head, body + 2, 2);
      rate = little_endian(head, body + 4, 4);
      block = little_endian(head, body + 12, 2);
      const std::uint32_t bits = little_endian(head, body + 14, 2);
      if (channels == 0 || rate == 0 || bits == 0 || block != channels * ((bits + 7) / 8)) return std::nullopt;
      have_format = true;
    } else if (id == "data") {
      if (!have_format || size == 0 || size == 0xFFFFFFFFu) return std::nullopt;
      // A file cut short holds fewer frames than its header promises.
      const std::uint64_t held = file_size > body ? file_size - body : 0;
      const std::uint64_t bytes = std::min<std::uint64_t>(size, held);
      return static_cast<double>(bytes / block) / rate;
    }
    at = body + size + (size & 1);  // chunks are padded to an even size
  }
  return std::nullopt;
}

std::optional<double> probe_duration_secs(const std::string& path, jobs::Job& job, const std::string& ffprobe,
                                          const base::SpawnOptions& options) {
  auto out = job.run_inner({ffprobe, "-v", "error", "-show_entries", "format=duration", "-of", "default=nw=1:nk=1",
                            "file:" + path},
                           true, options);
  if (!out || !out->status.success()) return std::nullopt;
  const std::string text = base::utf8::lossy(out->stdout_bytes);
  const std::string_view trimmed = base::text::trim_white_space(text);
  double value = 0;
  const auto r = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (r.ec != std::errc() || r.ptr != trimmed.data() + trimmed.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

namespace {

std::optional<double> wav_header_duration_secs_at(int dir, const fs::path& path) {
  // The capture helper's header is 44 bytes; other writers put a few chunks
  // (LIST, fact) before the data, which fit in the first 4 KiB.
  auto head = read_head(dir, path, 4096);
  if (!head) return std::nullopt;
  return wav_duration_from_header(head->bytes, head->size);
}

std::optional<double> flac_header_duration_secs_at(int dir, const fs::path& path) {
  // ffmpeg writes STREAMINFO, its encoder tag and 8 KiB of padding.
  auto head = read_head(dir, path, 16384);
  if (!head) return std::nullopt;
  return flac_duration_from_header(head->bytes);
}

}  // namespace

std::optional<double> wav_header_duration_secs(const fs::path& path) {
  return wav_header_duration_secs_at(AT_FDCWD, path);
}

std::optional<double> flac_duration_from_header(std::string_view head) {
  // "fLaC", then the metadata blocks, STREAMINFO first. Each block starts
  // with a byte of the last-block flag and the type, and a 24-bit length.
  constexpr std::size_t info = 8, info_size = 34;
  if (head.size() < info + info_size || head.substr(0, 4) != "fLaC") return std::nullopt;
  if ((static_cast<unsigned char>(head[4]) & 0x7f) != 0 || big_endian(head, 5, 3) != info_size) return std::nullopt;
  // STREAMINFO: block sizes (2 x 16 bits), frame sizes (2 x 24), then the
  // sample rate (20 bits), channels (3), bits per sample (5) and the total
  // of samples per channel (36).
  const std::uint32_t rate = big_endian(head, info + 10, 3) >> 4;
  const std::uint64_t total = (static_cast<std::uint64_t>(big_endian(head, info + 13, 1) & 0x0f) << 32) |
                              big_endian(head, info + 14, 4);
  // A writer that never came back to fill the header in leaves the total at
  // 0 (so does a stream written to a pipe): ffprobe reads such a file.
  if (rate == 0 || total == 0) return std::nullopt;
  // ffprobe refuses a file whose metadata ends early; a chain that goes on
  // past what was read is left to it too.
  for (std::size_t at = 4;;) {
    if (at + 4 > head.size()) return std::nullopt;
    const bool last = static_cast<unsigned char>(head[at]) & 0x80;
    at += 4 + big_endian(head, at + 1, 3);
    if (at > head.size()) return std::nullopt;
    if (last) break;
  }
  return static_cast<double>(total) / rate;
}

std::optional<double> flac_header_duration_secs(const fs::path& path) {
  return flac_header_duration_secs_at(AT_FDCWD, path);
}

base::Result<std::optional<std::string>> compress_audio_file_with_job(const std::string& path_text, jobs::Job& job,
                                                                      const AudioTools& tools) {
  using Answer = std::optional<std::string>;
  const fs::path wav(path_text);
  if (!recording_named(wav, base::paths::output_dir_spelled())) return Answer{};
  // The output folder is opened once for the whole compression: ffmpeg
  // starts in it and is handed plain names, and every look, rename and
  // removal is made below the descriptor, so a link changed meanwhile leads
  // nowhere else.
  auto root = base::open_output_root();
  if (!root) {
    if (!root.error().reason.empty()) return base::err(root.error().reason);
    return Answer{};
  }
  const std::string name = wav.filename().string();
  if (!folder_entries::regular(root->fd(), name)) return Answer{};
  const std::string flac = fs::path(name).replace_extension("flac").string();
  if (folder_entries::status(root->fd(), flac)) return Answer{};

  const std::string temporary = fmt::format("converted_{}.{}-{}.tmp.flac", compression_stem(name),
                                            COMPRESS_SEQ.fetch_add(1), ::getpid());
  if (auto prepared = job.prepare_at(root->fd(), root->real(), name, temporary); !prepared)
    return base::err(prepared.error());

  const std::uint64_t wav_size = regular_size_at(root->fd(), name).value_or(0);
  // A plain WAV's length is in its header, as the FLAC's is in its
  // STREAMINFO, so usually nothing is probed; what a header read leaves
  // open is.
  auto d0 = wav_header_duration_secs_at(root->fd(), name);
  base::SpawnOptions in_folder;
  const std::string source = base::name_in_folder(root->fd(), name, in_folder);
  const std::string written = base::name_in_folder(root->fd(), temporary, in_folder);
  auto ran = job.run({tools.ffmpeg, "-y", "-v", "error", "-i", "file:" + source, "-c:a", "flac",
                      "-compression_level", "5", "file:" + written},
                     in_folder);
  if (!ran) return base::err(ran.error());

  const auto size = regular_size_at(root->fd(), temporary);
  bool accepted = ran->success() && size && *size > 0 && *size < wav_size;
  if (accepted && !d0) {
    d0 = probe_duration_secs(source, job, tools.ffprobe, in_folder);
    accepted = d0.has_value();
  }
  if (accepted) {
    // The copy's length is in its STREAMINFO; ffprobe only for what that
    // leaves open.
    auto d1 = flac_header_duration_secs_at(root->fd(), temporary);
    if (!d1) d1 = probe_duration_secs(written, job, tools.ffprobe, in_folder);
    accepted = d1 && std::fabs(*d0 - *d1) <= 1.0;
  }
  if (!accepted) {
    ::unlinkat(root->fd(), temporary.c_str(), 0);
    return Answer{};
  }
  (void)folder_entries::set_mode(root->fd(), temporary, 0600);

  auto published = job.publish([&]() -> base::Result<Answer> {
    if (folder_entries::status(root->fd(), flac)) return Answer{};  // another attempt was first
    if (!folder_entries::regular(root->fd(), name)) return Answer{};
    if (::renameat(root->fd(), temporary.c_str(), root->fd(), flac.c_str()) != 0)
      return base::err(base::fs::errno_text(errno));
    ::unlinkat(root->fd(), name.c_str(), 0);
    (void)delete_preview_clips_for_checked({path_text});
    return Answer{base::fs::lossy(fs::path(wav).replace_extension("flac"))};
  });
  if (!published) return base::err(published.error());
  return std::move(*published);
}

base::Result<std::uint32_t> delete_compression_temporaries_for(const std::vector<std::string>& paths) {
  const fs::path output = base::paths::output_dir_spelled();
  std::vector<std::string> prefixes;
  for (const auto& text : paths) {
    const fs::path path(text);
    if (!path.has_filename() || !base::same_folder_lexically(path.parent_path(), output)) continue;
    const std::string ext = path.extension().string();
    if (!ends_with_ascii_ci(ext, ".wav") && !ends_with_ascii_ci(ext, ".flac")) continue;
    if (ext.size() != 4 && ext.size() != 5) continue;
    const std::string stem = path.stem().string();
    if (!base::utf8::is_valid(stem) || stem.size() < 8 || !stem.starts_with("meeting_")) continue;
    prefixes.push_back("converted_" + stem + ".");
  }
  if (prefixes.empty()) return 0u;

  // A folder that cannot be used holds nothing of ours to remove; the
  // meeting's deletion, which asks this, says why when it goes on to the
  // meeting's own files there.
  auto root = base::open_output_root();
  if (!root) return 0u;
  auto listed = base::fs::list_folder(root->fd(), false, [&](std::string_view name) {
    if (!base::utf8::is_valid(name)) return false;
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& prefix) { return compression_leftover(name, prefix); });
  });
  if (!listed)
    return base::err(fmt::format("変換途中の音声を確認できませんでした ({})", base::fs::errno_text(listed.error())));
  std::uint32_t removed = 0;
  std::vector<std::string> errors;
  for (const auto& entry : *listed) {
    const std::string& name = entry.name;
    if (::unlinkat(root->fd(), name.c_str(), 0) == 0)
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
