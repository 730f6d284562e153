/*
 * Opens the data folder's logs by entry name beneath an opened folder descriptor, never following
 * a link. Anything at the name that is not a regular file with a single name is handed to
 * quarantine_corrupt_file_at and the open is tried again. open_private_log and the replace and
 * append helpers open a path's folder and then defer to open_private_log_at.
 * append_rotated_log_line adds size-based rotation under one process-wide mutex, and
 * open_private_folder applies the same retry for a folder entry, making it when it is missing.
 */
#include "store/private_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "store/data_guard.hpp"

namespace store {

namespace fs = std::filesystem;

namespace {

// Shared by every append_rotated_log_line call in the process, so that the size check, rename and
// reopen of two threads never interleave.
std::mutex rotated_append_mutex;

// The folder of `path`, opened (the data folder itself may be a link the
// user made; what lies in it is judged by the rule).
base::fs::Fd open_folder_of(const fs::path& path) {
  // A bare name such as "app.log" has an empty parent, so the current folder "." is opened
  // instead.
  const fs::path folder = path.parent_path();
  return base::fs::Fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

base::fs::Fd open_private_log_at(int dir, const fs::path& folder, const std::string& name, LogWrite how) {
  // Never truncated by the open itself: a second name of another file must
  // be moved aside, not emptied.
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY |
                    // Not blocking: a FIFO at the name would otherwise wait for a reader.
                    O_NONBLOCK | (how == LogWrite::append ? O_APPEND : 0);
  // Each failed round moves the entry aside, so the next openat normally creates a fresh file;
  // after three rounds the result is an empty Fd.
  for (int attempt = 0; attempt < 3; ++attempt) {
    base::fs::Fd fd(::openat(dir, name.c_str(), flags, base::fs::private_file_mode));
    // Kept at once because the fstat and fchmod below may overwrite errno.
    const int error = errno;
    struct stat st{};
    // st_nlink == 1 refuses a second name of another file; a link at the name never gets this far,
    // because O_NOFOLLOW makes openat fail with ELOOP.
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      (void)::fchmod(fd.get(), base::fs::private_file_mode);
      // Truncation comes only after the checks, so a file reached through a second name is never
      // emptied.
      if (how == LogWrite::replace && ::ftruncate(fd.get(), 0) != 0) return {};
      return fd;
    }
    // ELOOP (a link), ENXIO (a FIFO with no reader under O_NONBLOCK) and EISDIR (a folder) are
    // moved aside; any other failure, such as EACCES, gives up. An fd that opened but failed the
    // checks also falls through to the move.
    if (!fd && error != ELOOP && error != ENXIO && error != EISDIR) return {};
    // An empty returned path is taken as a failed move, and the open gives up.
    if (quarantine_corrupt_file_at(dir, folder, name).empty()) return {};
  }
  return {};
}

base::fs::Fd open_private_log(const fs::path& path, LogWrite how) {
  base::fs::Fd dir = open_folder_of(path);
  if (!dir) return {};
  return open_private_log_at(dir.get(), path.parent_path(), path.filename().native(), how);
}

base::Result<base::fs::Fd> open_private_folder(const fs::path& parent, const std::string& name) {
  const fs::path wanted = parent / name;
  if (auto made = base::fs::create_dirs(parent); !made) return base::err("could not make " + parent.string() + ": " + made.error());
  base::fs::Fd above(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!above) return base::err("could not open " + parent.string() + ": " + base::fs::errno_text(errno));
  for (int attempt = 0; attempt < 3; ++attempt) {
    base::fs::Fd folder(::openat(above.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (folder) {
      (void)::fchmod(folder.get(), base::fs::private_dir_mode);
      return folder;
    }
    // For a missing entry a 0700 folder is made and the open retried; EEXIST means it appeared
    // meanwhile, so the retry opens it.
    if (errno == ENOENT) {
      if (::mkdirat(above.get(), name.c_str(), base::fs::private_dir_mode) != 0 && errno != EEXIST) break;
      continue;
    }
    // Only a link (ELOOP) or a non-folder (ENOTDIR) is moved aside; other errors end the loop with
    // their errno in the message.
    if (errno != ELOOP && errno != ENOTDIR) break;
    if (quarantine_corrupt_file_at(above.get(), parent, name).empty()) break;
  }
  return base::err("could not make " + wanted.string() + ": " + base::fs::errno_text(errno));
}

base::Status<> replace_private_log(const fs::path& path, std::string_view text) {
  base::fs::Fd file = open_private_log(path, LogWrite::replace);
  if (!file) return base::err("could not open " + path.string());
  return base::fs::write_fd(file.get(), text);
}

base::Status<> append_private_log(const fs::path& path, std::string_view text) {
  base::fs::Fd file = open_private_log(path, LogWrite::append);
  if (!file) return base::err("could not open " + path.string());
  return base::fs::write_fd(file.get(), text);
}

void append_rotated_log_line(const fs::path& path, std::uintmax_t rotate_above, std::string_view line,
                             std::string_view older_suffix) {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes += '\n';
  const std::string name = path.filename().native();
  const std::string older = name + std::string(older_suffix);
  std::lock_guard lock(rotated_append_mutex);
  base::fs::Fd dir = open_folder_of(path);
  if (!dir) return;
  base::fs::Fd file = open_private_log_at(dir.get(), path.parent_path(), name, LogWrite::append);
  if (!file) return;
  // The size of the file this opened, never of what a link leads to.
  struct stat st{};
  // The file is closed before renameat, which replaces any existing older generation; a failed
  // rename is ignored, and the reopen then appends to the same file.
  if (::fstat(file.get(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > rotate_above) {
    file.reset();
    (void)::renameat(dir.get(), name.c_str(), dir.get(), older.c_str());
    file = open_private_log_at(dir.get(), path.parent_path(), name, LogWrite::append);
    if (!file) return;
  }
  (void)base::fs::write_fd(file.get(), bytes);
}

}  // namespace store
