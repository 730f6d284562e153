#include "store/output_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <span>

#include "base/fs.hpp"

namespace store {

const base::OpenedRoot* DataRoots::output() const {
  if (output_error || roots.empty()) return nullptr;
  return &roots.back();
}

std::optional<std::string> DataRoots::output_reason() const {
  if (!output_error || output_error->reason.empty()) return std::nullopt;
  return output_error->reason;
}

namespace {

// The part of `path` below `folder`, both as spelled, compared part by part
// without resolving anything: "." for the folder itself; nothing when `path`
// does not continue `folder`.
std::optional<fs::path> spelled_below(const fs::path& path, const fs::path& folder) {
  if (!path.is_absolute() || !folder.is_absolute()) return std::nullopt;
  auto at = path.begin();
  for (const auto& part : folder) {
    if (part.empty()) continue;
    if (at == path.end() || *at != part) return std::nullopt;
    ++at;
  }
  fs::path rest;
  for (; at != path.end(); ++at)
    if (!at->empty()) rest /= *at;
  return rest.empty() ? fs::path(".") : rest;
}

}  // namespace

base::Result<base::fs::Fd, int> DataRoots::open(const fs::path& path, int flags) const {
  if (roots.empty()) return base::err(path.empty() ? ENOENT : EACCES);
  // A path spelled through `output` is taken below the folder opened for
  // this use, never by looking the link up again: one swapped meanwhile
  // would refuse a path that was fine when the use began.
  if (const base::OpenedRoot* folder = output()) {
    if (auto rest = spelled_below(path, folder->spelled())) {
      auto opened = folder->open(*rest, flags);
      if (opened || opened.error() != EACCES) return opened;
    }
  }
  return base::open_beneath_any(path, std::span<const base::OpenedRoot>(roots), flags);
}

base::Result<base::fs::Fd, int> DataRoots::open_regular(const fs::path& path) const {
  auto fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::err(errno);
  if (S_ISDIR(st.st_mode)) return base::err(EISDIR);
  if (!S_ISREG(st.st_mode)) return base::err(EINVAL);
  return fd;
}

DataRoots open_data_roots_for_use(const fs::path& data_folder) {
  DataRoots out;
  if (auto data = base::OpenedRoot::of(data_folder)) out.roots.push_back(std::move(*data));
  if (auto output = base::open_output_root(data_folder)) {
    out.roots.push_back(std::move(*output));
  } else {
    out.output_error = std::move(output.error());
  }
  return out;
}

}  // namespace store
