#pragma once
// Confinement of paths that arrive from the UI or from synced data: a path is
// accepted only when, with every symbolic link and ".." resolved, it lies
// inside the folder its command may touch. Callers then use the resolved path,
// so a link cannot lead a later step elsewhere.
#include <filesystem>
#include <optional>

#include "base/fs.hpp"
#include "base/result.hpp"

namespace base {

// The resolved form of an existing `path` when it is `root` itself or lies
// below it (`root` is resolved too); nothing otherwise or when either cannot
// be resolved.
std::optional<std::filesystem::path> confine_existing(const std::filesystem::path& path,
                                                      const std::filesystem::path& root);

// For a file that is about to be written: its folder, resolved, must be exactly
// `folder` (resolved). The result is that folder joined with the file name;
// the file itself need not exist.
std::optional<std::filesystem::path> confine_new_file(const std::filesystem::path& path,
                                                      const std::filesystem::path& folder);

// Opens `path` (with `flags`, O_CLOEXEC added) when it lies beneath `root`,
// in one step: the kernel resolves the path below an open descriptor of
// `root` and refuses any step out of it (openat2 with RESOLVE_BENEATH), so a
// folder swapped for a link after a check cannot lead outside. On a kernel
// without openat2 the check of `confine_existing` is made and the resolved
// path opened without following a final link. The error is an errno value
// (EACCES for a path outside `root`).
base::Result<base::fs::Fd, int> open_beneath(const std::filesystem::path& path, const std::filesystem::path& root,
                                             int flags);

// Opens `path` beneath `root` for reading, as `open_beneath` does, when it
// is a regular file, by the rule of base::fs::open_regular: the open never
// waits (O_NONBLOCK), and anything but a regular file is refused: a folder
// with EISDIR (as reading it would), a FIFO or a device with EINVAL.
base::Result<base::fs::Fd, int> open_regular_beneath(const std::filesystem::path& path,
                                                     const std::filesystem::path& root);

// Whether `open_beneath` may use openat2; tests turn it off to reach the
// older check.
void set_openat2_allowed(bool allowed);

}  // namespace base
