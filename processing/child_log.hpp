#pragma once
// What is kept of a processing child's output: the numbered log files in the
// data folder for later diagnosis, and the short error text shown to the user.
// Known secrets never reach either.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace processing {

namespace fs = std::filesystem;

// Writes `<data folder>/logs/process_<local stamp>.log` (0600) with the
// child's whole output, copies it to `<data folder>/process_debug.log`, and
// keeps the 20 newest `process_*` entries of `logs/`. Answers the log's path,
// or none when the log could not be written.
std::optional<fs::path> persist_subprocess_log(std::string_view audio, std::string_view header,
                                               std::string_view exit, std::string_view out,
                                               std::string_view err);

// The lines of a child's stderr that matter, its secrets hidden before
// anything is cut: warning noise dropped, the last 25 lines, at most 1500
// bytes (cut at a character boundary); only noise left gives the last 15 raw
// lines instead.
std::string extract_useful_error(std::string_view stderr_text);

}  // namespace processing
