#pragma once
// Paths the UI sends for a meeting's run files (transcript, embeddings) are
// only used when they lie in the output folder, where the pipeline writes
// those files.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace speakers {

// The resolved path when `path` is an existing file inside the output folder,
// or a missing file directly in it (so that reading it fails as usual with
// "No such file"); nothing otherwise.
std::optional<std::filesystem::path> confine_to_output(const std::filesystem::path& path);

// The whole of the regular file `path` inside the output folder, read from
// what the check itself opened (the kernel resolves the path beneath the
// folder), so a folder swapped for a link after a check never leads the read
// outside. The error is the system's text (EACCES for a path outside).
base::Result<std::string> read_in_output(const std::filesystem::path& path);

}  // namespace speakers
