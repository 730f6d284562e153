#pragma once
// The logs of the data folder, and the start-up backup copies, are opened by
// one rule: no link is followed, and a link, a FIFO, a folder or a second
// name of another file found at a log's name is moved aside as damage
// (`<name>.corrupt_<unix seconds>`, with the data-guard line) and a fresh
// private file (0600) made in its place. A plain file an older version left
// readable by others is made private. So a link planted at a guessable name
// never receives what the application writes, and what it leads to keeps its
// content and its rights.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/fs.hpp"
#include "base/result.hpp"

namespace store {

// Whether a log keeps what it holds (each write goes to its end) or starts
// empty.
enum class LogWrite { append, replace };

// Opens the entry `name` of the folder open as `dir` (`folder` is its path,
// for the data-guard line) by the rule above. Nothing when it cannot be
// opened.
base::fs::Fd open_private_log_at(int dir, const std::filesystem::path& folder, const std::string& name,
                                 LogWrite how);

// The same for `path`, whose folder must exist.
base::fs::Fd open_private_log(const std::filesystem::path& path, LogWrite how);

// Makes `<parent>/<name>` a real private folder (0700) and opens it: a link
// or anything else at that name is moved aside as damage first; `parent` is
// created when missing.
base::Result<base::fs::Fd> open_private_folder(const std::filesystem::path& parent, const std::string& name);

// Replaces the log at `path` with `text`.
base::Status<> replace_private_log(const std::filesystem::path& path, std::string_view text);

// Appends `text` to the log at `path` with one write, so that lines of
// concurrent writers never interleave.
base::Status<> append_private_log(const std::filesystem::path& path, std::string_view text);

// Appends `line` and "\n" with one write to the log at `path`, after
// renaming it to `<path><older_suffix>` (replacing an older one) when it is
// larger than `rotate_above` bytes. Every file error is ignored: a log never
// fails its caller. One process-wide lock covers the size check, the rename
// and the append, so concurrent writers neither lose a generation nor split
// a line.
void append_rotated_log_line(const std::filesystem::path& path, std::uintmax_t rotate_above, std::string_view line,
                             std::string_view older_suffix = ".1");

}  // namespace store
