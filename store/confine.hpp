#pragma once
// Confinement of paths that arrive from the UI or from synced data: a path is
// accepted only when, with every symbolic link and ".." resolved, it lies
// inside the folder its command may touch. Callers then use the resolved path,
// so a link cannot lead a later step elsewhere.
#include <filesystem>
#include <optional>

namespace store {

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

}  // namespace store
