#pragma once
// Paths the UI sends for a meeting's run files (transcript, embeddings) are
// only used when they lie in the output folder, where the pipeline writes
// those files.
#include <filesystem>
#include <optional>

namespace speakers {

// The resolved path when `path` is an existing file inside the output folder,
// or a missing file directly in it (so that reading it fails as usual with
// "No such file"); nothing otherwise.
std::optional<std::filesystem::path> confine_to_output(const std::filesystem::path& path);

}  // namespace speakers
