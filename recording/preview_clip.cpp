/*
 * Cuts a stretch of a recording into a cached mono 16 kHz WAV with ffmpeg, and removes such clips
 * by recording. make_preview_clip_with_job checks the range, opens the source, ensures the preview
 * folder and sweeps old clips, then names the clip from a path-hash prefix plus centisecond
 * bounds. Inside the job, one publish call reuses a usable clip; otherwise ffmpeg writes a private
 * temporary, and a second publish call renames it into place. Deletion matches folder entries
 * against the same prefix, so naming and deletion must stay in step.
 */
#include "recording/preview_clip.hpp"

#include <charconv>
#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/confine.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "recording/housekeeping.hpp"
#include "recording/siphash.hpp"
#include "store/audio_names.hpp"

namespace recording {

namespace jobs = store::audio_generation;
namespace fs = std::filesystem;

std::atomic<std::uint64_t> CLIP_SEQ{0};

namespace {

// lstat keeps a link at the clip's name from ever counting as a clip, and a file of exactly 44
// bytes (a bare header) is not reused.
bool usable_clip(const fs::path& clip) {
  struct stat st;
  return ::lstat(clip.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) > wav_header_bytes;
}

// The temporary must itself be a regular file, not a link, before it is chmodded and renamed.
bool regular_no_follow(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The recording to read, opened. One named through the output folder is
// opened below that folder, opened once for this use by its rule (a link
// that leads nowhere or must not be used is answered with why); one named
// anywhere else is opened as it is named, links followed. Only a regular
// file is read, and ffmpeg is handed the opened file, never a name.
base::Result<base::fs::Fd> source_of(const fs::path& given) {
  // A relative path gets the same answer as a missing file.
  if (!given.is_absolute()) return base::err(jobs::source_missing_message);
  if (base::spelled_through(given, base::paths::output_dir_spelled())) {
    auto root = base::open_output_root();
    if (!root) return base::err(root.error().reason_or(jobs::source_missing_message));
    auto file = root->open_regular(given);
    if (!file) return base::err(jobs::source_missing_message);
    return std::move(*file);
  }
  auto file = base::fs::open_regular(given);
  if (!file) return base::err(jobs::source_missing_message);
  return std::move(*file);
}

// Centiseconds, halves away from zero.
long long centiseconds(double seconds) { return std::llround(seconds * 100); }

}  // namespace

// The prefix ends in "_" after a fixed 16 hex digits, so one path's prefix can never begin another
// path's clip names.
std::string preview_clip_prefix(const std::string& path) {
  std::string bytes = path;
  bytes.push_back(static_cast<char>(0xFF));
  return fmt::format("clip_{:016x}_", siphash13(bytes));
}

// Without a precision, to_chars writes the shortest fixed form that reads back exactly: 1.5 gives
// "1.5", 2.0 gives "2".
std::string shortest_decimal(double value) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

base::Result<std::string> make_preview_clip_with_job(const std::string& path, jobs::Job& job, double start, double end,
                                                      const AudioTools& tools) {
  // NaN fails isfinite, equal bounds fail end > start, and start 10 with end 40.5 fails because it
  // spans 30.5 s.
  if (!std::isfinite(start) || start < 0 || !std::isfinite(end) || !(end > start) || end - start > preview_max_seconds)
    return base::err(preview_range_message);
  if (start == 0) start = 0;  // -0 is written as 0

  // Only an existing regular file named by an absolute path is read: never a
  // device, a pipe or something ffmpeg would take for a URL.
  auto source = source_of(fs::path(path));
  if (!source) return base::err(source.error());

  const fs::path folder = preview_dir();
  if (auto made = base::fs::create_dirs(folder); !made) return base::err(made.error());
  sweep_preview_clips(preview_max_age_secs_per_clip);

  // For start 10.5 and end 20 the name ends "1050_2000.wav". The same stretch always maps to the
  // same name, which is what makes reuse work.
  const fs::path clip =
      folder / fmt::format("{}{}_{}.wav", preview_clip_prefix(path), centiseconds(start), centiseconds(end));
  const std::uint64_t seq = CLIP_SEQ.fetch_add(1);
  fs::path temporary = clip;
  // clip_…_1050_2000.wav becomes clip_…_1050_2000.<pid>-<seq>.tmp.wav. It keeps the prefix, so
  // deletion also catches leftover temporaries, and the .wav ending lets ffmpeg pick its
  // container.
  temporary.replace_extension(fmt::format("{}-{}.tmp.wav", ::getpid(), seq));
  if (auto prepared = job.prepare(source->get(), temporary); !prepared) return base::err(prepared.error());

  // A clip finished earlier, by this process or another, is answered without running ffmpeg.
  auto cached = job.publish([&] { return usable_clip(clip); });
  if (!cached) return base::err(cached.error());
  if (*cached) return base::fs::lossy(clip);

  base::SpawnOptions reading;
  // The "file:" protocol makes ffmpeg read the inherited, already opened descriptor as a local
  // file.
  const std::string input = "file:" + base::inherited_path(source->get(), reading);
  const std::vector<std::string> argv = {tools.ffmpeg,  "-v",         "error",  "-y",         "-ss",
                                         shortest_decimal(start), "-i", input,
                                         "-t",          shortest_decimal(end - start), "-ac", "1", "-ar", "16000",
                                         "-c:a",        "pcm_s16le",  temporary.string()};
  auto ran = job.run(argv, reading);
  // Only a failure to run lands here. A non-zero exit is handled in the publish step below.
  if (!ran) return base::err(fmt::format("{} ({})", preview_cut_failed_message, ran.error()));

  // rename replaces the clip in one step, so a reader sees either the old clip or the finished new
  // one.
  auto published = job.publish([&]() -> base::Result<std::string> {
    const auto fall_back = [&]() -> base::Result<std::string> {
      ::unlink(temporary.c_str());
      if (usable_clip(clip)) return base::fs::lossy(clip);  // a concurrent request's
      return base::err(preview_cut_failed_message);
    };
    if (!ran->success() || !regular_no_follow(temporary)) return fall_back();
    if (::chmod(temporary.c_str(), 0600) != 0 || ::rename(temporary.c_str(), clip.c_str()) != 0) return fall_back();
    return base::fs::lossy(clip);
  });
  if (!published) return base::err(published.error());
  return std::move(*published);
}

base::Result<std::uint32_t> delete_preview_clips_for_checked(const std::vector<std::string>& paths) {
  std::error_code ec;
  fs::directory_iterator it(preview_dir(), ec);
  if (ec) {
    // With no preview folder, there is nothing to remove.
    if (ec == std::errc::no_such_file_or_directory) return 0u;
    return base::err(fmt::format("試聴音声を確認できませんでした ({})", base::fs::errno_text(ec.value())));
  }
  std::vector<std::string> prefixes;
  for (const auto& p : store::with_audio_siblings(paths)) prefixes.push_back(preview_clip_prefix(p));
  std::uint32_t removed = 0;
  std::vector<std::string> errors;
  // An error while iterating ends the scan, and that error is reported.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      errors.push_back(fmt::format("試聴音声を確認できませんでした ({})", base::fs::errno_text(ec.value())));
      break;
    }
    const std::string name = base::utf8::lossy(it->path().filename().native());
    bool ours = false;
    for (const auto& prefix : prefixes) ours = ours || name.starts_with(prefix);
    if (!ours) continue;
    if (::unlink(it->path().c_str()) == 0)
      ++removed;
    else if (errno != ENOENT)
      errors.push_back(fmt::format("試聴音声を削除できませんでした ({})", base::fs::errno_text(errno)));
  }
  // If any error occurred, the count of clips removed is dropped.
  if (!errors.empty()) return base::err(fmt::format("{}", fmt::join(errors, "\n")));
  return removed;
}

base::Result<std::string> preview_clip(const std::string& audioPath, double start, double end) {
  try {
    // Exceptions from reserve or the cut become the cut-failed text.
    auto job = jobs::Job::reserve(audioPath);
    return make_preview_clip_with_job(audioPath, job, start, end);
  } catch (const std::exception& e) {
    return base::err(fmt::format("{} ({})", preview_cut_failed_message, e.what()));
  }
}

}  // namespace recording
