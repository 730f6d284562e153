/*
 * Filesystem helpers over POSIX calls: environment and path text, folder creation, whole-file
 * reads through descriptors checked to be regular files, folder listings, whole-file writes that
 * refuse links, and private copies that remove themselves. Every read goes through open_regular or
 * expect_regular and then read_all, one loop serving both std::string and LargeText. In builds
 * with test hooks, a live ListingLooks collects each name list_folder examines in a mutex-guarded
 * vector, with an atomic flag checked before locking. PrivateCopy puts the pid and a process-wide
 * counter into each name, so writer_of can read the pid back from a name alone.
 */
#include "base/fs.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "base/large_text.hpp"
#include "base/utf8.hpp"

// 1 in a build configured with QUELLON_TEST_HOOKS=ON (set by CMake): only
// then does a listing record what it looked at.
#ifndef QUELLON_TEST_HOOKS
#define QUELLON_TEST_HOOKS 0
#endif

namespace base::fs {

namespace {

// The names the listings looked at while a ListingLooks lives; nothing
// otherwise.
std::mutex listing_looks_mutex;
// Exists only between a ListingLooks's construction and destruction; resetting it discards every
// recorded name.
std::optional<std::vector<std::string>> listing_looks;
// Lets note_look skip the mutex when nothing records; it is set after the vector exists and
// cleared before the vector is reset.
std::atomic<bool> listing_looks_on{false};

void note_look([[maybe_unused]] const std::string& name) {
#if QUELLON_TEST_HOOKS
  if (!listing_looks_on.load(std::memory_order_acquire)) return;
  std::lock_guard lock(listing_looks_mutex);
  // Checked again under the lock, because the destructor may reset the vector after the flag was
  // read as true.
  if (listing_looks) listing_looks->push_back(name);
#endif
}

}  // namespace

// Each construction starts a fresh, empty global record, so overlapping instances share one record
// and the first one destroyed ends recording for all.
ListingLooks::ListingLooks() {
  std::lock_guard lock(listing_looks_mutex);
  listing_looks.emplace();
  listing_looks_on.store(true, std::memory_order_release);
}

ListingLooks::~ListingLooks() {
  std::lock_guard lock(listing_looks_mutex);
  listing_looks_on.store(false, std::memory_order_release);
  listing_looks.reset();
}

// Tells a test whether names() can hold anything; without hooks it is always empty.
bool ListingLooks::recorded() { return QUELLON_TEST_HOOKS != 0; }

std::vector<std::string> ListingLooks::names() const {
  std::lock_guard lock(listing_looks_mutex);
  return listing_looks ? *listing_looks : std::vector<std::string>();
}

// An unset variable and a value that is not valid UTF-8 both give nullopt.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !utf8::is_valid(value)) return std::nullopt;
  return std::string(value);
}

// A relative setting is anchored to the current folder; if that lookup fails, the path comes back
// unchanged and still relative.
stdfs::path absolute_setting(const stdfs::path& path) {
  if (path.empty() || path.is_absolute()) return path;
  std::error_code ec;
  auto absolute = stdfs::absolute(path, ec);
  return ec ? path : absolute;
}

stdfs::path executable_path() {
  std::error_code ec;
  auto p = stdfs::read_symlink("/proc/self/exe", ec);
  return ec ? stdfs::path() : p;
}

std::string lossy(const stdfs::path& path) { return utf8::lossy(path.native()); }

std::string file_name_text(const stdfs::path& path) { return lossy(path.filename()); }

std::string errno_text(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// Recurses up to the first existing ancestor, then creates each level on the way back down: for
// "a/b/c" with only "a" present, it makes "a/b" and then "a/b/c". EEXIST from mkdir is accepted
// because another process may create the folder between the stat and the mkdir.
Status<> create_dirs(const stdfs::path& dir, mode_t mode) {
  if (dir.empty()) return ok_status();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ok_status();
    return err(errno_text(EEXIST));
  }
  const auto parent = dir.parent_path();
  // Stops at the root, whose parent is itself.
  if (!parent.empty() && parent != dir) {
    if (auto r = create_dirs(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return err(errno_text(errno));
  return ok_status();
}

namespace {

// The rest of `fd` appended to `out` (a std::string or a LargeText), with
// room made first for a regular file's whole size.
template <class Text>
Result<Text> read_all(int fd) {
  Text out;
  struct stat st;
  // The reserve is only a hint: the loop reads to end of file whether the file has grown or shrunk
  // since.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_text(errno));
    }
    if (n == 0) break;
    out.append(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  return out;
}

template <class Text>
Result<Text> read_whole(const stdfs::path& path) {
  auto fd = open_regular(path);
  if (!fd) return err(fd.error());
  return read_all<Text>(fd->get());
}

}  // namespace

Status<> expect_regular(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return err(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return err(std::string(not_a_regular_file));
  return ok_status();
}

Result<Fd> open_regular(const stdfs::path& path) {
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one; both are rejected just after by expect_regular.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return err(errno_text(errno));
  if (auto regular = expect_regular(fd.get()); !regular) return err(regular.error());
  return fd;
}

Result<Fd> open_regular_at(int dir_fd, const stdfs::path& name) {
  // Unlike open_regular, a final symbolic link fails the open, so the name must be a file in
  // dir_fd itself.
  Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd) return err(errno_text(errno));
  if (auto regular = expect_regular(fd.get()); !regular) return err(regular.error());
  return fd;
}

Result<std::string> read_fd(int fd) { return read_all<std::string>(fd); }

Result<std::string> read_file(const stdfs::path& path) { return read_whole<std::string>(path); }

Result<LargeText> read_large_file(const stdfs::path& path) { return read_whole<LargeText>(path); }

Result<LargeText> read_large_fd(int fd) { return read_all<LargeText>(fd); }

// Errors come back as raw errno values. The filter runs before any stat, so skipped names cost no
// fstatat; entries keep readdir's order, unsorted.
Result<std::vector<FolderEntry>, int> list_folder(int dir_fd, bool follow_links, const NameFilter& wanted) {
  // A listing needs a descriptor opened for reading; the one given may be a
  // path only.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(errno);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return err(error);
  }
  std::vector<FolderEntry> entries;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || (wanted && !wanted(name))) continue;
    FolderEntry one;
    one.name = std::string(name);
    note_look(one.name);
    // An entry removed between readdir and fstatat is still listed, with stat_ok false and st not
    // filled in.
    one.stat_ok = ::fstatat(dir_fd, one.name.c_str(), &one.st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
    entries.push_back(std::move(one));
  }
  ::closedir(dir);
  return entries;
}

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Descriptor targets that are not absolute paths, such as pipes or sockets, give nullopt.
std::optional<stdfs::path> place_of(int fd) {
  std::error_code ec;
  stdfs::path place = stdfs::read_symlink(fd_path(fd), ec);
  if (ec || !place.is_absolute()) return std::nullopt;
  return place;
}

// Tries the name as a file first and, on EISDIR, again as an empty folder; returns 0 or the errno
// of the last attempt.
int remove_entry(int dir_fd, const std::string& name) {
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0) return 0;
  if (errno != EISDIR) return errno;
  return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Loops over short writes; a write of zero bytes is reported as EIO rather than retried forever.
Status<> write_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_text(errno));
    }
    if (n == 0) return err(errno_text(EIO));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

Status<> write_file(const stdfs::path& path, std::string_view bytes, mode_t mode, bool sync) {
  // Truncated only once known to be a regular file of one name: an open
  // that follows no link and does not wait, then a look at what it opened.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode));
  if (!fd) return err(errno_text(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return err(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return err(std::string(not_a_regular_file));
  // A file with several hard links would change under its other names as well.
  if (st.st_nlink > 1) return err(std::string("the file has another name"));
  // The file is opened without O_TRUNC and emptied only after these checks, so a refused target
  // keeps its contents.
  if (::ftruncate(fd.get(), 0) != 0) return err(errno_text(errno));
  if (auto written = write_fd(fd.get(), bytes); !written) return written;
  if (sync && ::fsync(fd.get()) != 0) return err(errno_text(errno));
  // Released before closing so a close error is reported here and the Fd destructor cannot close
  // the descriptor a second time.
  if (::close(fd.release()) != 0) return err(errno_text(errno));
  return ok_status();
}

Status<> sync_dir(const stdfs::path& dir) {
  // An empty path means the current folder; the fsync makes names created or renamed in the folder
  // durable.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(errno_text(errno));
  int rc = ::fsync(fd);
  int e = errno;
  ::close(fd);
  if (rc != 0) return err(errno_text(e));
  return ok_status();
}

bool exists_no_follow(const stdfs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

namespace {
// Atomic, so concurrent copies in one process never draw the same number; the first one drawn is
// 1.
std::atomic<std::uint64_t> private_copies{0};

// `<prefix><pid>_<n><suffix>`: the name of this process's next copy (read
// back by PrivateCopy::writer_of).
std::string next_copy_name(std::string_view prefix, std::string_view suffix) {
  // For prefix "q_", pid 4242, the third copy and suffix ".txt", the name is "q_4242_3.txt".
  return fmt::format("{}{}_{}{}", prefix, ::getpid(), ++private_copies, suffix);
}

// Digits as a positive number is written: the first of them not 0.
bool written_number(std::string_view s) {
  // A leading zero is refused, and "0" with it, so only names next_copy_name can produce are
  // accepted.
  return !s.empty() && s.front() != '0' && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

std::optional<pid_t> PrivateCopy::writer_of(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return std::nullopt;
  const std::string_view numbers = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  const auto separator = numbers.find('_');
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string_view pid = numbers.substr(0, separator);
  // "q_4242_3.txt" with prefix "q_" and suffix ".txt" leaves "4242_3" and pid "4242"; at most nine
  // digits always fit in pid_t, so from_chars cannot overflow.
  if (pid.size() > 9 || !written_number(pid) || !written_number(numbers.substr(separator + 1))) return std::nullopt;
  pid_t value = 0;
  std::from_chars(pid.data(), pid.data() + pid.size(), value);
  return value;
}

Result<PrivateCopy> PrivateCopy::write_at(int dir_fd, std::string_view prefix, std::string_view suffix,
                                          std::string_view text) {
  // A descriptor of its own, so the copy is removed from this folder however
  // long the caller keeps its own open.
  Fd dir(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir) return err(errno_text(errno));
  // EEXIST under O_EXCL means a name left over from an earlier process with the same pid, so the
  // next counter value is tried, up to 100 times.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = next_copy_name(prefix, suffix);
    Fd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, private_file_mode));
    if (!fd) {
      if (errno == EEXIST) continue;
      return err(errno_text(errno));
    }
    // Built before the write so that a failed write still removes the partial file when copy goes
    // out of scope.
    PrivateCopy copy(std::move(dir), std::move(name));  // removed from here on
    if (auto written = write_fd(fd.get(), text); !written) return err(written.error());
    return copy;
  }
  return err("no free name for a private copy");
}

// A copy without a folder or a name removes nothing, and an unlink failure is ignored.
PrivateCopy::~PrivateCopy() {
  if (dir_ && !name_.empty()) ::unlinkat(dir_.get(), name_.c_str(), 0);
}

}  // namespace base::fs
