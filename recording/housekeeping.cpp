/*
 * Housekeeping for the output and preview folders, plus the level check run before upload. The
 * orphan sweep collects the file names that meetings.json still refers to. It then lists the
 * output folder through the descriptor from base::open_output_root and unlinks candidates that are
 * unreferenced and old enough. The temporary sweep reads an owner pid from each temporary's name
 * and removes the entry when that process is gone or the entry is more than a day old.
 * startup_housekeeping runs the backup and then the three sweeps; the level check parses the last
 * astats levels from ffmpeg's standard error.
 */
#include "recording/housekeeping.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "recording/folder_entries.hpp"
#include "store/audio_names.hpp"
#include "store/data_guard.hpp"
#include "store/records.hpp"

namespace recording {

namespace {

using std::chrono::system_clock;

// 30 × 86400 seconds; a file exactly this old is already swept, because the comparison below is
// "less than".
constexpr std::int64_t orphan_min_age_secs = 2592000;  // 30 days
// One day, passed as the preview sweep's age limit at start-up.
constexpr std::uint64_t preview_max_age_secs = 86400;
// The level check reads a whole recording; a generous bound only so that a
// wedged tool cannot hold the pipeline for ever.
constexpr auto level_check_timeout = std::chrono::hours(1);

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> suffixes) {
  for (auto s : suffixes) {
    if (ends_with(text, s)) return true;
  }
  return false;
}

// Only the final name is compared, so a meeting path in any folder protects an output-folder file
// of the same name.
std::string final_name(const std::string& path) { return base::fs::lossy(fs::path(path).filename()); }

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// The set holds every name that must survive: each meeting's audio, transcript, summary, captures
// and embeddings. For example, audio meeting_kept.wav also keeps meeting_kept.sck-mic.f32 and
// meeting_kept.sck-system.f32.
std::unordered_set<std::string> kept_names(const std::vector<store::MeetingData>& meetings) {
  std::unordered_set<std::string> kept;
  for (const auto& m : meetings) {
    if (!m.audioPath.empty()) {
      kept.insert(final_name(m.audioPath));
      const std::string stem = fs::path(m.audioPath).filename().stem().native();
      // The spool names are added only for a valid UTF-8 stem; the listing compares only valid
      // UTF-8 names anyway.
      if (base::utf8::is_valid(stem)) {
        kept.insert(stem + ".sck-system.f32");
        kept.insert(stem + ".sck-mic.f32");
      }
    }
    if (m.transcriptPath && !m.transcriptPath->empty()) kept.insert(final_name(*m.transcriptPath));
    if (m.summaryPath && !m.summaryPath->empty()) kept.insert(final_name(*m.summaryPath));
    if (m.captures) {
      for (const auto& capture : *m.captures) kept.insert(final_name(capture.path));
    }
    if (m.embeddingsPath) {
      std::string name = final_name(*m.embeddingsPath);
      kept.insert(name);
      // embeddings_5.json also keeps suggestions_5.json, so the suggestions stored beside the
      // embeddings survive.
      replace_all(name, "embeddings_", "suggestions_");
      kept.insert(name);
    }
  }
  return kept;
}

// Suffix checks are case-sensitive, so meeting_old.WAV is never a candidate. Transcripts,
// summaries and embeddings never qualify by name, so they stay at any age.
bool is_orphan_candidate(std::string_view name) {
  if (starts_with(name, "meeting_") && ends_with_any(name, {".wav", ".m4a", ".mp3", ".flac"})) return true;
  if (starts_with(name, "converted_") || starts_with(name, "upload_") || starts_with(name, "cloud_")) return true;
  if (starts_with(name, "capture_") && ends_with_any(name, {".jpg", ".png"})) return true;
  if (ends_with_any(name, {"_clean.wav", "_boosted.wav"})) return true;
  return starts_with(name, "meeting_") && ends_with_any(name, {".sck-system.f32", ".sck-mic.f32"});
}

// Seconds and nanoseconds of st_mtim are combined into a system_clock time point, so the age keeps
// sub-second precision until it is floored.
system_clock::time_point modified(const struct stat& st) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Age in whole seconds; nothing when dated after `now`.
std::optional<std::int64_t> age_secs(const struct stat& st, system_clock::time_point now) {
  const auto mtime = modified(st);
  if (mtime > now) return std::nullopt;
  // Flooring means a file 30 days minus one second old counts as 2591999 seconds and is still
  // kept.
  return std::chrono::floor<std::chrono::seconds>(now - mtime).count();
}

std::optional<std::vector<store::MeetingData>> meetings_in_use() {
  auto text = base::fs::read_file(base::paths::data_dir() / "meetings.json");
  // A missing, non-UTF-8, unparseable or empty meetings list yields nothing. Sweeping then would
  // find every file unreferenced, so the caller removes nothing.
  if (!text || !base::utf8::is_valid(*text)) return std::nullopt;
  auto meetings = store::read_meetings(std::string_view(*text));
  if (!meetings || meetings->empty()) return std::nullopt;
  return std::move(*meetings);
}

// Everything after `marker` up to a further occurrence of it, trimmed, as a
// number (infinities and NaN included); nothing when it does not parse.
std::optional<double> level_after(std::string_view line, std::string_view marker) {
  // Precondition: `marker` occurs in `line`; parse_astats_levels calls this only after finding it.
  std::string_view rest = line.substr(line.find(marker) + marker.size());
  // "Peak level dB: -1 Peak level dB: -9" keeps only "-1 ", which parses as -1.
  if (auto again = rest.find(marker); again != std::string_view::npos) rest = rest.substr(0, again);
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!rest.empty() && space(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && space(rest.back())) rest.remove_suffix(1);
  // std::from_chars rejects a leading '+', so "+1" is stripped to "1". It does accept "inf",
  // "-INF" and "nan" in any case.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // The whole trimmed text must be consumed: "-1 loud" yields nothing rather than -1.
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return value;
}

}  // namespace

SweepResult sweep_orphan_audio() {
  SweepResult result;
  auto meetings = meetings_in_use();
  if (!meetings) return result;
  // Names and time are taken before listing, so every entry is judged against the same instant.
  const auto kept = kept_names(*meetings);
  const auto now = base::clock().now();
  // Opened once by its rule and swept below the descriptor: a folder that
  // must not be used (the home folder, say) is never swept.
  auto root = base::open_output_root();
  if (!root) return result;
  // The filter works on names alone, before any stat: only valid UTF-8 candidates that no meeting
  // names are returned.
  auto listed = base::fs::list_folder(root->fd(), true, [&](std::string_view name) {
    return base::utf8::is_valid(name) && is_orphan_candidate(name) && !kept.count(std::string(name));
  });
  if (!listed) return result;
  for (const auto& [name, st, stat_ok] : *listed) {
    // Folders, links and anything that could not be stat'ed stay, even with a candidate name such
    // as meeting_dir.wav.
    if (!stat_ok || !S_ISREG(st.st_mode)) continue;
    const auto age = age_secs(st, now);
    // Files dated in the future give no age and are kept.
    if (!age || *age < orphan_min_age_secs) continue;
    if (::unlinkat(root->fd(), name.c_str(), 0) == 0) {
      ++result.count;
      // Bytes are counted only for files actually unlinked, using the size read before removal.
      result.bytes += static_cast<std::uint64_t>(st.st_size);
    }
  }
  if (result.count > 0) {
    // The total is printed in decimal gigabytes (bytes / 1e9) with one decimal.
    std::fputs(fmt::format("[orphan-sweep] 削除済み議事録の残骸 {}個 ({:.1f}GB) を掃除\n", result.count,
                           static_cast<double>(result.bytes) / 1e9)
                   .c_str(),
               stderr);
  }
  return result;
}

namespace {

constexpr std::int64_t temporary_max_age_secs = 86400;

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<digits>-<pid>": the pid; "<digits>" alone: 0 (no owner named).
std::optional<pid_t> owner_in(std::string_view numbers) {
  const auto dash = numbers.find('-');
  // "1700" gives owner 0 (none named), "1700-42" gives 42, and anything with a non-digit gives
  // nothing.
  if (dash == std::string_view::npos) return all_digits(numbers) ? std::optional<pid_t>(0) : std::nullopt;
  const std::string_view pid = numbers.substr(dash + 1);
  // At most nine digits, so the value always fits in pid_t and from_chars cannot overflow.
  if (!all_digits(numbers.substr(0, dash)) || !all_digits(pid) || pid.size() > 9) return std::nullopt;
  pid_t value = 0;
  std::from_chars(pid.data(), pid.data() + pid.size(), value);
  return value;
}

// What a dead job may have left: the owner's pid (0: not named), or nothing
// when `name` is no such temporary.
std::optional<pid_t> temporary_owner(std::string_view name, bool directory) {
  // Compressions write `.tmp.flac`, conversions of imported recordings `.tmp.wav`.
  const std::string_view tail = ends_with(name, ".tmp.flac") ? ".tmp.flac" : ".tmp.wav";
  if (!directory && starts_with(name, "converted_") && ends_with(name, tail)) {
    const std::string_view body = name.substr(0, name.size() - tail.size());
    const auto dot = body.rfind('.');
    // The owner part follows the last dot of the body: "converted_meeting_a.3-42" gives "3-42". A
    // dot inside the "converted_" prefix itself does not count.
    if (dot == std::string_view::npos || dot < std::string_view("converted_").size()) return std::nullopt;
    auto owner = owner_in(body.substr(dot + 1));
    // A converted_ temporary without "-<pid>" is not claimed here, so it never goes by age alone.
    if (owner && *owner == 0) return std::nullopt;  // compressions always name their owner
    return owner;
  }
  // A copy of a recording for the upload (the application's or the
  // processing program's); one named without its writer
  // (`upload_<nanos>.flac`, from older versions) is left to the orphan sweep.
  if (!directory && starts_with(name, "upload_") && ends_with(name, ".flac")) {
    constexpr std::size_t prefix = std::string_view("upload_").size(), suffix = std::string_view(".flac").size();
    // Guards the substr below for a name such as "upload_.flac", whose owner part is empty.
    if (name.size() < prefix + suffix) return std::nullopt;
    auto owner = owner_in(name.substr(prefix, name.size() - prefix - suffix));
    if (owner && *owner == 0) return std::nullopt;
    return owner;
  }
  // 7 is the length of "vp_tmp_"; an unnamed owner (0) is still accepted here, so such folders go
  // by age.
  if (directory && starts_with(name, "vp_tmp_")) return owner_in(name.substr(7));
  // The private copy a job hands its child program (a transcript, the
  // embeddings, a summary): always named by its writer.
  if (!directory) return store::private_copy_writer(name);
  return std::nullopt;
}

// This process is treated as alive, so the sweep never takes its own temporaries for a dead job's.
bool process_alive(pid_t pid) { return pid == ::getpid() || base::process_running(pid); }

}  // namespace

std::uint32_t sweep_dead_temporaries() {
  std::uint32_t removed = 0;
  const auto now = base::clock().now();
  auto root = base::open_output_root();
  if (!root) return removed;
  // The entry type is unknown before the stat, so a name is accepted if it fits either a file or a
  // folder temporary. It is judged again below with its real type.
  auto listed = base::fs::list_folder(root->fd(), false, [](std::string_view name) {
    return temporary_owner(name, false) || temporary_owner(name, true);
  });
  if (!listed) return removed;
  for (const auto& [name, st, stat_ok] : *listed) {
    if (!stat_ok) continue;
    const bool directory = S_ISDIR(st.st_mode);
    if (!directory && !S_ISREG(st.st_mode)) continue;
    // Re-evaluated with the real type: a file named vp_tmp_<nanos>-<pid> or a folder with a
    // private-copy name gets no owner here and stays.
    const auto owner = temporary_owner(name, directory);
    if (!owner) continue;
    const auto age = age_secs(st, now);
    // Strictly more than one day: an entry exactly 86400 seconds old stays unless its owner is
    // dead.
    const bool old = age && *age > temporary_max_age_secs;
    // Owner 0 never counts as dead, so unnamed temporaries fall only to age.
    const bool dead = *owner > 0 && !process_alive(*owner);
    if (!old && !dead) continue;
    // Neither removal follows a link inside the folder.
    if (directory ? folder_entries::remove_tree(root->fd(), name) : base::fs::remove_entry(root->fd(), name) == 0)
      ++removed;
  }
  return removed;
}

fs::path preview_dir() { return base::paths::data_dir() / "cache" / "preview"; }

void sweep_preview_clips(std::uint64_t max_age_secs) {
  std::error_code ec;
  // A missing preview folder makes the iterator fail and the sweep simply returns.
  fs::directory_iterator it(preview_dir(), ec);
  if (ec) return;
  const auto now = base::clock().now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st;
    // lstat dates a link by the link itself, and unlink below removes only the link. A subfolder
    // fails to unlink and stays.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const auto age = age_secs(st, now);
    // Strictly greater: with 86400 a clip exactly a day old stays, and one 86401 seconds old goes.
    if (age && static_cast<std::uint64_t>(*age) > max_age_secs) ::unlink(it->path().c_str());
  }
}

void startup_housekeeping(const fs::path& dictionary_file) {
  // Backups are made before any sweep deletes, and each sweep's result is discarded here.
  store::backup_important_data(dictionary_file);
  sweep_orphan_audio();
  sweep_dead_temporaries();
  sweep_preview_clips(preview_max_age_secs);
}

std::optional<SignalLevels> parse_astats_levels(std::string_view ffmpeg_stderr) {
  constexpr std::string_view peak_marker = "Peak level dB:";
  constexpr std::string_view rms_marker = "RMS level dB:";
  // Invalid bytes in ffmpeg's output are replaced so the line scan always runs over valid text.
  const std::string text = base::utf8::lossy(ffmpeg_stderr);
  // Outer optional: a line was seen; inner: its number parsed.
  std::optional<std::optional<double>> peak, rms;
  base::text::for_each_line(text, [&](std::string_view line) {
    // Every matching line overwrites the earlier one, so the final overall figures win over
    // per-channel ones. A later unparseable line resets to a failed parse. A line holding both
    // markers counts only as peak.
    if (line.find(peak_marker) != std::string_view::npos) {
      peak = level_after(line, peak_marker);
    } else if (line.find(rms_marker) != std::string_view::npos) {
      rms = level_after(line, rms_marker);
    }
  });
  // Both levels must have been seen and parsed; one missing or failed gives nothing.
  if (!peak || !*peak || !rms || !*rms) return std::nullopt;
  return SignalLevels{**peak, **rms};
}

std::optional<SignalLevels> check_audio_signal_ffmpeg(int audio_fd, const std::string& ffmpeg) {
  // ffmpeg reads the file this process opened, as a local file (never as a
  // protocol URL), whatever its name leads to meanwhile.
  base::SpawnOptions options;
  // With standard input closed, ffmpeg neither reads from nor waits on this process's input.
  options.in = base::Stdio::null;
  // The "file:" prefix makes ffmpeg open the path as a plain local file. The path comes from
  // base::inherited_path, given the same options the run uses.
  const std::string input = "file:" + base::inherited_path(audio_fd, options);
  // reset=0 accumulates statistics over the whole file, so the final report covers all of it. The
  // null muxer discards decoded audio; only standard error is used.
  auto output = base::run({ffmpeg, "-i", input, "-af", "astats=metadata=0:reset=0", "-f", "null", "-"},
                          std::chrono::duration_cast<std::chrono::milliseconds>(level_check_timeout), options);
  if (!output) return std::nullopt;
  return parse_astats_levels(output->err);
}

}  // namespace recording
