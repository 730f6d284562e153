#pragma once
// Working on the entries of a folder opened once (the output folder, taken
// for one use by base::open_output_root): listing, looking at, removing and
// setting the rights of its entries by name, each step below the folder's
// descriptor, so a link that is changed meanwhile leads nowhere else.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/confine.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"

namespace recording::folder_entries {

// The data folder's output folder as the program spells it (not made).
inline std::filesystem::path spelled_output() {
  return base::paths::data_dir() / base::paths::output_folder_name;
}

// Whether `path`, as written, goes through `folder` (its components start
// with the folder's): a path named by way of the output folder's link.
inline bool spelled_through(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto p = path.begin();
  for (const auto& part : folder) {
    if (part.empty()) continue;  // a trailing separator
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return p != path.end();
}

// The reason when the output folder could not be opened for a use, else
// `own`: the command's own words for a failure the folder gave no reason for.
inline std::string reason_or(const base::OutputRootError& error, std::string own) {
  return error.reason.empty() ? std::move(own) : error.reason;
}

// The names in the folder open as `dir` ("." and ".." left out); nothing
// when it cannot be listed.
inline std::optional<std::vector<std::string>> names(int dir) {
  const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return std::nullopt;
  DIR* stream = ::fdopendir(listing);
  if (!stream) {
    ::close(listing);
    return std::nullopt;
  }
  std::vector<std::string> out;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(stream);
  return out;
}

// The entry's status: of the entry itself, or with `follow` of what a link
// there leads to.
inline std::optional<struct stat> status(int dir, const std::string& name, bool follow = false) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

// Whether the entry is a regular file itself (not a link to one).
inline bool regular(int dir, const std::string& name) {
  const auto st = status(dir, name);
  return st && S_ISREG(st->st_mode);
}

// Removes the entry as std::filesystem::remove removes a path: a file or a
// link itself, or an empty folder. 0, or the errno value.
inline int remove(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0) return 0;
  if (errno != EISDIR) return errno;
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Removes the entry with everything below it, never following a link;
// whether it is gone.
inline bool remove_tree(int dir, const std::string& name) {
  if (remove(dir, name) == 0) return true;
  const base::fs::Fd below(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!below) return false;
  if (auto inside = names(below.get())) {
    for (const auto& entry : *inside) (void)remove_tree(below.get(), entry);
  }
  return remove(dir, name) == 0;
}

// Sets the rights of the regular file `name` itself, never through a link.
inline bool set_mode(int dir, const std::string& name, mode_t mode) {
  const base::fs::Fd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return file && ::fchmod(file.get(), mode) == 0;
}

}  // namespace recording::folder_entries
