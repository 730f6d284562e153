#pragma once
// What the commands that work in the output folder share once they have
// opened it for one use (base::open_output_root): the answer when it cannot
// be used, its listing through the descriptor, and the rule's roots for paths
// into the data with the output folder kept at hand for the writers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "base/confine.hpp"
#include "base/fs.hpp"
#include "base/result.hpp"

namespace store {

namespace fs = std::filesystem;

// What a command answers when the output folder could not be opened: the
// reason the rule gives (a link that leads nowhere or is refused), or the
// command's own `failure` for any other cause.
std::string output_failure(const base::OutputRootError& error, std::string_view failure);

// One entry of a folder listed through its descriptor; `st` is valid when
// `stat_ok`.
struct FolderEntry {
  std::string name;
  struct stat st {};
  bool stat_ok = false;
};

// The entries of the folder open as `dir_fd` (an O_PATH descriptor will do),
// each looked at beneath that descriptor: with links followed
// (`follow_links`, as stat(2)) or as the entries themselves (as lstat(2)).
// "." and ".." are left out. The error is an errno value.
base::Result<std::vector<FolderEntry>, int> list_folder(int dir_fd, bool follow_links);

// The roots of the rule for paths into the data (base/confine.hpp), opened
// for one use: the data folder and, when it can be used, the output folder;
// when it cannot, why not.
struct DataRoots {
  std::vector<base::OpenedRoot> roots;
  std::optional<base::OutputRootError> output_error;

  // The output folder among the roots; null when it could not be used.
  const base::OpenedRoot* output() const;
  // The reason the output folder cannot be used, when there is one.
  std::optional<std::string> output_reason() const;

  // `path` opened beneath the first of the roots it lies beneath
  // (base::open_beneath_any); EACCES when beneath none.
  base::Result<base::fs::Fd, int> open(const fs::path& path, int flags) const;
  // The same for reading a regular file, without waiting: a folder is
  // refused with EISDIR, a FIFO or a device with EINVAL.
  base::Result<base::fs::Fd, int> open_regular(const fs::path& path) const;
};
DataRoots open_data_roots_for_use(const fs::path& data_folder);

// True when `path` names something below the output folder of
// `data_folder` as the program spells it (through `output`, whatever that
// leads to), compared part by part without resolving anything.
bool spelled_in_output(const fs::path& path, const fs::path& data_folder);

}  // namespace store
