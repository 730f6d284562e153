#pragma once
// Small file-system helpers shared by every subsystem.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "base/result.hpp"

namespace base::fs {

namespace stdfs = std::filesystem;

// Modes of what we create in the data folder: only the user may read it.
inline constexpr mode_t private_dir_mode = 0700;
inline constexpr mode_t private_file_mode = 0600;

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env(const char* name);

// The running executable's path; empty when it cannot be obtained.
stdfs::path executable_path();

// A folder named by a setting, made absolute against the folder the program
// started in: the program's children start in other folders (the output
// folder) and must find the same place. As it is when empty or when the
// working folder cannot be read.
stdfs::path absolute_setting(const stdfs::path& path);

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string lossy(const stdfs::path& path);

// The last component as text ("" when there is none).
std::string file_name_text(const stdfs::path& path);

// strerror text of an errno value ("No such file or directory (os error 2)").
std::string errno_text(int error);

// A file descriptor closed when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// Creates `dir` with all missing parents; each folder made gets `mode` (before
// the umask). Returns the first error.
Status<> create_dirs(const stdfs::path& dir, mode_t mode = private_dir_mode);

// The error of a read or write that found something other than a regular
// file at its name.
inline constexpr const char* not_a_regular_file = "not a regular file";

// Opens `path` for reading when it is a regular file (a link to one is
// followed). Anything else there (a FIFO, a device, a socket, a folder) is an
// error, found without waiting: opening a FIFO nobody writes to would block
// the reader for good, and a device such as /dev/zero never ends. The
// descriptor stays non-blocking, which reads of a regular file ignore.
Result<Fd> open_regular(const stdfs::path& path);
// The same for the entry `name` of the folder open as `dir_fd` (an O_PATH
// descriptor will do), never through a link at that name: a file this
// process made there, opened beneath the folder it made it in.
Result<Fd> open_regular_at(int dir_fd, const stdfs::path& name);

// Whether the open descriptor `fd` is a regular file.
Status<> expect_regular(int fd);

// Reads a whole regular file (opened as open_regular does).
Result<std::string> read_file(const stdfs::path& path);

// Creates or truncates the regular file `path` with `mode` and writes
// `bytes`; `sync` flushes the data to stable storage before closing. Never
// through a link, never waiting: a symbolic link at `path`, a second name of
// another file, a FIFO or a device there is an error and stays as it was.
// A file that must be written whatever was planted at its name is replaced
// by a new one instead (store::atomic_write_text).
Status<> write_file(const stdfs::path& path, std::string_view bytes, mode_t mode = private_file_mode,
                    bool sync = false);

// Writes all of `bytes` to the open descriptor `fd`.
Status<> write_fd(int fd, std::string_view bytes);

// Flushes a folder's entries (after a rename inside it) to stable storage.
Status<> sync_dir(const stdfs::path& dir);

// True when something (of any kind, links not followed) is at `path`.
bool exists_no_follow(const stdfs::path& path);

// Reads an open descriptor to its end.
Result<std::string> read_fd(int fd);

// One entry of a folder listed through its descriptor; `st` is valid when
// `stat_ok`.
struct FolderEntry {
  std::string name;
  struct stat st {};
  bool stat_ok = false;
};

// Which names of a folder a listing keeps; every name when empty.
using NameFilter = std::function<bool(std::string_view name)>;

// The entries of the folder open as `dir_fd` (an O_PATH descriptor will do),
// each looked at beneath that descriptor: with links followed
// (`follow_links`, as stat(2)) or as the entries themselves (as lstat(2)).
// "." and ".." are left out, and so is every name `wanted` refuses, before
// it is looked at: a folder of thousands of files costs one look for each
// file the caller wants, not for each file. The error is an errno value.
Result<std::vector<FolderEntry>, int> list_folder(int dir_fd, bool follow_links, const NameFilter& wanted = {});

// The names list_folder looks at (stat's) while one of these lives, on any
// thread, in a build with the test switches (QUELLON_TEST_HOOKS): a test
// sees by it that a listing never looks at a name its filter refuses, which
// the listing's answer alone cannot show. Another build records nothing
// (`recorded()` is false). One at a time.
class ListingLooks {
 public:
  ListingLooks();
  ~ListingLooks();
  ListingLooks(const ListingLooks&) = delete;
  ListingLooks& operator=(const ListingLooks&) = delete;
  // Whether this build records the looks at all.
  static bool recorded();
  // The names looked at so far, in the order they were looked at.
  std::vector<std::string> names() const;
};

// Where the file or folder open as `fd` lies, read back from the descriptor
// (every link resolved); nothing when the system cannot say.
std::optional<stdfs::path> place_of(int fd);
// "/proc/self/fd/N": the file this process has open as `fd`, by a name that
// leads to it (in this process, or in a child that inherits `fd`) whatever a
// path to it leads to by now.
std::string fd_path(int fd);

// Removes the entry `name` of the folder open as `dir_fd` as
// std::filesystem::remove removes a path: a file or a link itself (never
// what it leads to), or an empty folder. 0, or the errno value.
int remove_entry(int dir_fd, const std::string& name);

// A private file holding a text a child program is to read by name: what was
// read through a check is handed on as it was read, so nothing swapped in at
// the checked name afterwards can reach the child. Named
// `<prefix><pid>_<n><suffix>` in its folder, created for this copy alone
// (never over an existing name or through a link), and removed with the
// object, on every way out.
class PrivateCopy {
 public:
  // Made in the folder open as `dir_fd` (an O_PATH descriptor will do): the
  // copy is made and removed beneath that descriptor, and the child is
  // handed `name()` in that folder (base::name_in_folder), never a path
  // through a link that may lead elsewhere by then.
  static Result<PrivateCopy> write_at(int dir_fd, std::string_view prefix, std::string_view suffix,
                                      std::string_view text);
  PrivateCopy(PrivateCopy&& other) noexcept : dir_(std::move(other.dir_)), name_(std::move(other.name_)) {
    other.name_.clear();
  }
  PrivateCopy& operator=(PrivateCopy&&) = delete;
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;
  ~PrivateCopy();
  // Its name in the folder it was made in.
  const std::string& name() const { return name_; }
  // The writer's pid when `name` is a name `write_at` gives with
  // `prefix` and `suffix` (the numbers in decimal as they are written, none
  // of them 0); nothing for any other name.
  static std::optional<pid_t> writer_of(std::string_view name, std::string_view prefix, std::string_view suffix);

 private:
  PrivateCopy(Fd dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}
  Fd dir_;            // the folder it was made in
  std::string name_;  // its name there
};

}  // namespace base::fs
