#pragma once
// The rule's roots for paths into the data, opened for one use
// (base::open_output_root), with the output folder kept at hand for the
// writers.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/confine.hpp"
#include "base/fs.hpp"
#include "base/result.hpp"

namespace store {

namespace fs = std::filesystem;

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

}  // namespace store
