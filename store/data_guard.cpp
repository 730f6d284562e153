#include "store/data_guard.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "store/private_log.hpp"

namespace store {

std::atomic<std::size_t> TMP_SEQ{0};

namespace {

constexpr std::chrono::seconds backup_min_age{72000};

std::string name_or(const fs::path& path, const char* fallback) {
  std::string name = base::fs::file_name_text(path);
  return name.empty() ? fallback : name;
}

void data_guard_line(const std::string& text) { std::fprintf(stderr, "[data-guard] %s\n", text.c_str()); }

std::chrono::system_clock::time_point time_of(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// The modification time of `path`, if it can be read.
std::optional<std::chrono::system_clock::time_point> modified_at(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return time_of(st);
}

// A backup newer than the minimum age is kept as it is. One dated in the
// future (a clock that jumped) does not hold rotation back, nor does
// anything but a plain file of one name at its name (a link, whatever it
// leads to, or a second name of another file, whatever its date).
bool backup_is_recent(int backups, const std::string& newest) {
  struct stat st;
  if (::fstatat(backups, newest.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      st.st_nlink != 1)
    return false;
  const auto mtime = time_of(st);
  const auto now = base::clock().now();
  return mtime <= now && now - mtime < backup_min_age;
}

// Copies with the current time as modification time, so that an unchanged
// source does not rotate every generation away at successive starts. The
// copy is opened as the logs are: never through a link.
void copy_stamped_now(const std::string& bytes, int backups, const fs::path& folder, const std::string& to) {
  base::fs::Fd copy = open_private_log_at(backups, folder, to, LogWrite::replace);
  if (!copy || !base::fs::write_fd(copy.get(), bytes)) return;
  const auto now = base::clock().now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
  const timespec stamp[2] = {
      {static_cast<time_t>(secs.count()), static_cast<long>((now - secs) / std::chrono::nanoseconds(1))},
      {static_cast<time_t>(secs.count()), static_cast<long>((now - secs) / std::chrono::nanoseconds(1))}};
  ::futimens(copy.get(), stamp);
}

void backup_one(const fs::path& file, int backups, const fs::path& folder) {
  if (!modified_at(file)) return;
  auto text = base::fs::read_file(file);
  if (!text) return;
  // Bytes that are not UTF-8 are as damaged as text that is not JSON.
  if (!base::utf8::is_valid(*text) || !nlohmann::json::accept(*text)) {
    data_guard_line(fmt::format("{} はJSONとして不正のためバックアップをスキップ", base::fs::lossy(file)));
    return;
  }
  const std::string name = base::fs::file_name_text(file);
  const auto generation = [&](int n) { return fmt::format("{}.{}", name, n); };
  if (backup_is_recent(backups, generation(1))) return;
  // Renames move names, never what a link leads to.
  (void)::renameat(backups, generation(2).c_str(), backups, generation(3).c_str());
  (void)::renameat(backups, generation(1).c_str(), backups, generation(2).c_str());
  copy_stamped_now(*text, backups, folder, generation(1));
}

}  // namespace

fs::path fresh_temporary_for(const fs::path& path) {
  const std::size_t seq = TMP_SEQ.fetch_add(1);
  return path.parent_path() / fmt::format("{}.tmp.{}.{}", name_or(path, "file"), ::getpid(), seq);
}

base::Status<> atomic_write_text_at(int dir_fd, const std::string& name, std::string_view bytes, mode_t mode) {
  // The temporary is a file this call makes, never an existing one: a link
  // (even one that leads nowhere) or a file already at the name is left as
  // it is and the next name taken.
  std::string tmp;
  base::fs::Fd file;
  int error = 0;
  for (std::size_t attempt = 0; attempt < temporary_name_attempts && !file; ++attempt) {
    tmp = fresh_temporary_for(fs::path(name)).string();
    file = base::fs::Fd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    error = errno;
    if (!file && error != EEXIST) break;
  }
  if (!file) return base::err(base::fs::errno_text(error));
  // Flushed before the rename and the folder after it: a crash or power loss
  // leaves either the old file or the complete new one.
  // A temporary left behind (a full disk, a target that is a folder) would
  // keep its space and its content, so a failed write removes it.
  auto written = base::fs::write_fd(file.get(), bytes);
  if (written && ::fsync(file.get()) != 0) written = base::err(base::fs::errno_text(errno));
  if (written && ::close(file.release()) != 0) written = base::err(base::fs::errno_text(errno));
  if (!written) {
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return written;
  }
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
    const int rename_error = errno;
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return base::err(std::generic_category().message(rename_error));
  }
  // The folder may be open only as a path: its entries are flushed through
  // a descriptor of its own.
  if (base::fs::Fd folder(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder) (void)::fsync(folder.get());
  return base::ok_status();
}

base::Status<> atomic_write_text(const fs::path& path, std::string_view bytes, mode_t mode) {
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    if (auto made = base::fs::create_dirs(folder); !made) return made;
  }
  if (!path.has_filename()) return base::err(base::fs::errno_text(EISDIR));
  base::fs::Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return base::err(base::fs::errno_text(errno));
  return atomic_write_text_at(dir.get(), path.filename().string(), bytes, mode);
}

bool is_special_file(const struct stat& st) { return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode); }

fs::path quarantine_corrupt_file(const fs::path& path) {
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  base::fs::Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    data_guard_line(fmt::format("破損ファイルを退避: {} -> {}.corrupt_{}", base::fs::lossy(path),
                                base::fs::lossy(path), base::unix_seconds()));
    return fs::path();
  }
  return quarantine_corrupt_file_at(dir.get(), path.parent_path(), name_or(path, "file"));
}

fs::path quarantine_corrupt_file_at(int dir_fd, const fs::path& folder, const std::string& name) {
  const std::string stem = fmt::format("{}.corrupt_{}", name, base::unix_seconds());
  std::string target = stem;
  // A second quarantine within the same second must not overwrite the first.
  struct stat st;
  for (int n = 1; ::fstatat(dir_fd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0; ++n) {
    target = fmt::format("{}.{}", stem, n);
  }
  const bool moved = ::renameat(dir_fd, name.c_str(), dir_fd, target.c_str()) == 0;
  data_guard_line(fmt::format("破損ファイルを退避: {} -> {}", base::fs::lossy(folder / name), base::fs::lossy(folder / target)));
  return moved ? folder / target : fs::path();
}

bool is_stale_temporary_name(std::string_view name, pid_t own_pid) {
  // <name>.tmp.<pid>.<seq>, both numbers in decimal.
  auto digits = [](std::string_view text) {
    return !text.empty() && text.size() <= 20 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const auto last_dot = name.rfind('.');
  if (last_dot == std::string_view::npos || !digits(name.substr(last_dot + 1))) return false;
  const auto pid_dot = name.rfind('.', last_dot - 1);
  if (pid_dot == std::string_view::npos || pid_dot == 0) return false;
  const auto pid_text = name.substr(pid_dot + 1, last_dot - pid_dot - 1);
  if (!digits(pid_text) || pid_text.size() > 10) return false;
  constexpr std::string_view marker = ".tmp";
  if (pid_dot < marker.size() + 1 || name.substr(pid_dot - marker.size(), marker.size()) != marker) return false;
  const unsigned long long pid = std::stoull(std::string(pid_text));
  if (pid == 0 || pid > 0x7fffffffULL) return false;
  // A writer that still runs may be between its write and its rename.
  if (static_cast<pid_t>(pid) == own_pid) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::size_t remove_stale_temporaries_in(const fs::path& folder) {
  std::size_t removed = 0;
  base::fs::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir) return 0;
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().native());
  }
  const pid_t own = ::getpid();
  for (const auto& name : names) {
    if (!is_stale_temporary_name(name, own)) continue;
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

std::size_t remove_stale_temporaries() {
  const fs::path data = base::paths::data_dir();
  std::size_t removed = remove_stale_temporaries_in(data);
  std::error_code ec;
  for (fs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) removed += remove_stale_temporaries_in(it->path());
  }
  return removed;
}

std::vector<fs::path> important_files(const fs::path& dictionary_file) {
  const fs::path data = base::paths::data_dir();
  return {data / "meetings.json", data / "settings.json", data / "speaker_profiles.json", data / "folders.json",
          dictionary_file};
}

void backup_important_data(const fs::path& dictionary_file) {
  const fs::path data = base::paths::data_dir();
  auto backups = open_private_folder(data, "backups");
  if (!backups) return;
  for (const fs::path& file : important_files(dictionary_file)) backup_one(file, backups->get(), data / "backups");
}

}  // namespace store
