#pragma once
// Paths the UI sends for a meeting's run files (transcript, embeddings) are
// only used when they lie in the output folder, where the pipeline writes
// those files. The folder is opened once for each use (base::open_output_root)
// and every file is read or written beneath what was opened.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/confine.hpp"
#include "base/result.hpp"

namespace speakers {

// The output folder opened for one use, or what a command answers instead:
// the reason the rule gives (a link that leads nowhere or is refused), else
// `failure`.
base::Result<base::OpenedRoot, std::string> open_output_for_use(std::string_view failure);

// The whole of the regular file `path` inside the output folder `output`,
// read from what the kernel opened beneath the folder's descriptor, so a
// folder swapped for a link never leads the read outside. The error is the
// system's text (EACCES for a path outside).
base::Result<std::string> read_in_output(const base::OpenedRoot& output, const std::filesystem::path& path);

// The same with the output folder opened for this read alone; the error is
// the rule's reason when the folder cannot be used.
base::Result<std::string> read_in_output(const std::filesystem::path& path);

// Replaces the file `path` inside the output folder `output` with `text`,
// whole or not at all: its folder is opened beneath the output folder's
// descriptor and the file replaced there by name (a link at the name is
// replaced, never followed). The error is the system's text.
base::Status<> replace_in_output(const base::OpenedRoot& output, const std::filesystem::path& path,
                                 std::string_view text);

}  // namespace speakers
