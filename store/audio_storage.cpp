#include "store/audio_storage.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <sstream>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include <date/date.h>

#include "base/clock.hpp"
#include "base/confine.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "store/audio_generation.hpp"
#include "store/meeting_store.hpp"
#include "store/records.hpp"

namespace store {

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr std::chrono::seconds leftover_min_age{3600};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
bool ends_with_any(std::string_view text, std::initializer_list<std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return ends_with(text, s); });
}

bool is_audio_name(std::string_view name) { return ends_with_any(name, {".wav", ".mp3", ".flac"}); }

bool is_conversion_output(std::string_view name) { return starts_with(name, "converted_") && is_audio_name(name); }

bool counts_as_recording_file(std::string_view name) {
  if (is_conversion_output(name)) return true;
  if (!starts_with(name, "meeting_")) return false;
  return is_audio_name(name) || ends_with_any(name, {".sck-system.f32", ".sck-mic.f32"});
}

std::optional<system_clock::time_point> modified(const struct stat& st) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// g++ 12 sees a field of date's parser as possibly unset where it is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::optional<std::int64_t> parse_day(const std::string& text) {
  std::istringstream in(text);
  date::year_month_day ymd{};
  in >> date::parse("%Y-%m-%d", ymd);
  if (in.fail() || !ymd.ok() || in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return date::sys_days(ymd).time_since_epoch().count();
}
#pragma GCC diagnostic pop

std::int64_t local_today() {
  const std::time_t now = system_clock::to_time_t(base::clock().now());
  std::tm local{};
  ::localtime_r(&now, &local);
  const date::year_month_day ymd{date::year(local.tm_year + 1900), date::month(static_cast<unsigned>(local.tm_mon + 1)),
                                 date::day(static_cast<unsigned>(local.tm_mday))};
  return date::sys_days(ymd).time_since_epoch().count();
}

// The meetings the clean-up works on: none when the file is missing or does
// not parse (the store's loader reports damage, not this).
base::Result<std::vector<MeetingData>> meetings_for_cleanup() {
  const fs::path path = base::paths::data_dir() / "meetings.json";
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::vector<MeetingData>{};
  auto text = base::fs::read_file(path);
  if (!text || !base::utf8::is_valid(*text)) return base::err("meetings.json の読み込みに失敗しました。");
  auto meetings = read_meetings(std::string_view(*text));
  if (!meetings) return std::vector<MeetingData>{};
  return std::move(*meetings);
}

// The names of one finished meeting's files that may go: its recording and
// the recording's spool files, only when they lie directly in the output
// folder, named through `output` or where it lies. A recording kept elsewhere
// is the user's own imported file.
void add_meeting_candidates(const std::string& audio_path, const base::OpenedRoot& output,
                            std::vector<std::string>& out) {
  const fs::path audio(audio_path);
  if (!audio.has_filename()) return;
  const fs::path folder = audio.parent_path();
  if (!base::same_folder_lexically(folder, output.spelled()) && !base::same_folder_lexically(folder, output.real())) return;
  const std::string name = audio.filename().native();
  if (name == "." || name == "..") return;
  out.push_back(name);
  const std::string stem = audio.stem().native();
  if (!base::utf8::is_valid(stem)) return;
  for (const char* spool : {".sck-system.f32", ".sck-mic.f32"}) {
    const std::string spool_name = stem + spool;
    if (starts_with(spool_name, "meeting_")) out.push_back(spool_name);
  }
}

// Removes the entry `name` of the output folder (a link as a link) and
// counts it with the size of what it named.
void remove_counted(const base::OpenedRoot& output, const std::string& name, AudioCleanupResult& result) {
  struct stat st;
  if (::fstatat(output.fd(), name.c_str(), &st, 0) != 0) return;
  if (base::fs::remove_entry(output.fd(), name) == 0) {
    ++result.deleted_count;
    result.freed_bytes += static_cast<std::uint64_t>(st.st_size);
  }
}

bool younger_than_an_hour(const struct stat& st, system_clock::time_point now) {
  auto mtime = modified(st);
  if (!mtime || *mtime > now) return false;
  return std::chrono::floor<std::chrono::seconds>(now - *mtime) < leftover_min_age;
}

void remove_conversion_leftovers(const base::OpenedRoot& output, AudioCleanupResult& result) {
  auto listed = base::fs::list_folder(output.fd(), true, [](std::string_view name) {
    return base::utf8::is_valid(name) && is_conversion_output(name);
  });
  if (!listed) return;
  const auto now = base::clock().now();
  for (const auto& entry : *listed) {
    if (!entry.stat_ok || younger_than_an_hour(entry.st, now)) continue;
    using store::audio_generation::RemoveOutcome;
    if (store::audio_generation::remove_unless_held_at(output.fd(), output.real(), entry.name) ==
        RemoveOutcome::removed) {
      ++result.deleted_count;
      result.freed_bytes += static_cast<std::uint64_t>(entry.st.st_size);
    }
  }
}

}  // namespace

AudioStorageInfo get_audio_storage_info() {
  AudioStorageInfo info;
  // A figure, not a command that fails: an output folder that cannot be
  // used holds nothing to count.
  auto output = base::open_output_root();
  if (!output) return info;
  auto listed = base::fs::list_folder(output->fd(), false, [](std::string_view name) {
    return base::utf8::is_valid(name) && counts_as_recording_file(name);
  });
  if (!listed) return info;
  for (const auto& entry : *listed) {
    if (!entry.stat_ok) continue;
    info.total_bytes += static_cast<std::uint64_t>(entry.st.st_size);
    ++info.file_count;
  }
  return info;
}

std::optional<std::int64_t> meeting_day(const std::string& date) {
  if (!base::utf8::is_valid(date)) return std::nullopt;
  std::string head(base::utf8::take_scalars(date, 10));
  if (auto day = parse_day(head)) return day;
  std::replace(head.begin(), head.end(), '/', '-');
  return parse_day(head);
}

base::Result<AudioCleanupResult> cleanup_old_audio(std::uint32_t older_than_days) {
  auto meetings = meetings_for_cleanup();
  if (!meetings) return base::err(meetings.error());
  // Day numbers in 64 bits: a huge day count gives a cut-off before every
  // date that parses, so nothing qualifies.
  const bool has_cutoff = older_than_days > 0;
  const std::int64_t cutoff = has_cutoff ? local_today() - older_than_days : 0;
  // The output folder is opened once for the clean-up and every file is
  // removed beneath what was opened.
  auto output = base::open_output_root();
  if (!output) return base::err(output.error().text());
  std::vector<std::string> candidates;
  for (const auto& meeting : *meetings) {
    if (meeting.status != "done") continue;
    // A date must parse even without a cut-off: an undated meeting is never cleaned.
    const auto day = meeting_day(meeting.date);
    if (!day || (has_cutoff && *day > cutoff)) continue;
    if (!meeting.audioPath.empty()) add_meeting_candidates(meeting.audioPath, *output, candidates);
  }
  AudioCleanupResult result;
  std::vector<std::string> done;
  for (const auto& name : candidates) {
    if (std::find(done.begin(), done.end(), name) != done.end()) continue;
    done.push_back(name);
    remove_counted(*output, name, result);
  }
  remove_conversion_leftovers(*output, result);
  return result;
}

base::json::Ordered to_json(const AudioStorageInfo& info) {
  return base::json::Ordered{{"total_bytes", info.total_bytes}, {"file_count", info.file_count}};
}

base::json::Ordered to_json(const AudioCleanupResult& result) {
  return base::json::Ordered{{"deleted_count", result.deleted_count}, {"freed_bytes", result.freed_bytes}};
}

}  // namespace store
