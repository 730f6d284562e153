#pragma once
// Working on the entries of a folder opened once (the output folder, taken
// for one use by base::open_output_root): looking at, removing a tree and
// setting the rights of its entries by name (base::fs::list_folder lists
// them, base::fs::remove_entry removes one), each step below the folder's
// descriptor, so a link that is changed meanwhile leads nowhere else.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>

#include "base/confine.hpp"
#include "base/fs.hpp"

namespace recording::folder_entries {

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

// Removes the entry with everything below it, never following a link;
// whether it is gone.
inline bool remove_tree(int dir, const std::string& name) {
  if (base::fs::remove_entry(dir, name) == 0) return true;
  const base::fs::Fd below(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!below) return false;
  if (auto inside = base::fs::list_folder(below.get(), false)) {
    for (const auto& entry : *inside) (void)remove_tree(below.get(), entry.name);
  }
  return base::fs::remove_entry(dir, name) == 0;
}

// Sets the rights of the regular file `name` itself, never through a link.
inline bool set_mode(int dir, const std::string& name, mode_t mode) {
  const base::fs::Fd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return file && ::fchmod(file.get(), mode) == 0;
}

}  // namespace recording::folder_entries
