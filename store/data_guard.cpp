#include "store/data_guard.hpp"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "store/paths.hpp"

namespace store {

std::atomic<std::size_t> TMP_SEQ{0};

namespace {

constexpr std::chrono::seconds backup_min_age{72000};

std::string name_or(const fs::path& path, const char* fallback) {
  std::string name = base::fs::file_name_text(path);
  return name.empty() ? fallback : name;
}

void data_guard_line(const std::string& text) { std::fprintf(stderr, "[data-guard] %s\n", text.c_str()); }

// The modification time of `path`, if it can be read.
std::optional<std::chrono::system_clock::time_point> modified_at(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// A backup newer than the minimum age is kept as it is. One dated in the
// future (a clock that jumped) does not hold rotation back.
bool backup_is_recent(const fs::path& newest) {
  auto mtime = modified_at(newest);
  if (!mtime) return false;
  const auto now = base::clock().now();
  return *mtime <= now && now - *mtime < backup_min_age;
}

// Copies with the current time as modification time, so that an unchanged
// source does not rotate every generation away at successive starts.
void copy_stamped_now(const fs::path& from, const fs::path& to) {
  auto bytes = base::fs::read_file(from);
  if (!bytes) return;
  if (!base::fs::write_file(to, *bytes, base::fs::private_file_mode)) return;
  const auto now = base::clock().now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  const timespec stamp[2] = {
      {static_cast<time_t>(secs.count()), static_cast<long>((now - secs) / std::chrono::nanoseconds(1))},
      {static_cast<time_t>(secs.count()), static_cast<long>((now - secs) / std::chrono::nanoseconds(1))}};
  ::utimensat(AT_FDCWD, to.c_str(), stamp, 0);
}

void backup_one(const fs::path& file, const fs::path& backups) {
  if (!modified_at(file)) return;
  auto text = base::fs::read_file(file);
  if (!text || !base::utf8::is_valid(*text)) return;
  if (!nlohmann::json::accept(*text)) {
    data_guard_line(fmt::format("{} はJSONとして不正のためバックアップをスキップ", base::fs::lossy(file)));
    return;
  }
  const std::string name = base::fs::file_name_text(file);
  const auto generation = [&](int n) { return backups / fmt::format("{}.{}", name, n); };
  if (backup_is_recent(generation(1))) return;
  std::error_code ec;
  fs::rename(generation(2), generation(3), ec);
  fs::rename(generation(1), generation(2), ec);
  copy_stamped_now(file, generation(1));
}

}  // namespace

base::Status<> atomic_write_text(const fs::path& path, std::string_view bytes) {
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    if (auto made = base::fs::create_dirs(folder); !made) return made;
  }
  const std::size_t seq = TMP_SEQ.fetch_add(1);
  const fs::path tmp = folder / fmt::format("{}.tmp.{}.{}", name_or(path, "file"), ::getpid(), seq);
  // Flushed before the rename and the folder after it: a crash or power loss
  // leaves either the old file or the complete new one.
  if (auto written = base::fs::write_file(tmp, bytes, base::fs::private_file_mode, /*sync=*/true); !written) {
    return written;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return base::err(ec.message());
  (void)base::fs::sync_dir(folder);
  return base::ok_status();
}

fs::path quarantine_corrupt_file(const fs::path& path) {
  const std::string stem = fmt::format("{}.corrupt_{}", name_or(path, "file"), base::unix_seconds());
  fs::path target = path.parent_path() / stem;
  // A second quarantine within the same second must not overwrite the first.
  for (int n = 1; base::fs::exists_no_follow(target); ++n) {
    target = path.parent_path() / fmt::format("{}.{}", stem, n);
  }
  std::error_code ec;
  fs::rename(path, target, ec);
  data_guard_line(fmt::format("破損ファイルを退避: {} -> {}", base::fs::lossy(path), base::fs::lossy(target)));
  return ec ? fs::path() : target;
}

std::vector<fs::path> important_files(const fs::path& dictionary_file) {
  const fs::path data = data_dir();
  return {data / "meetings.json", data / "settings.json", data / "speaker_profiles.json", data / "folders.json",
          dictionary_file};
}

void backup_important_data(const fs::path& dictionary_file) {
  const fs::path backups = data_dir() / "backups";
  if (!base::fs::create_dirs(backups)) return;
  for (const fs::path& file : important_files(dictionary_file)) backup_one(file, backups);
}

}  // namespace store
