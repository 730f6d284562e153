#pragma once
// JSON Lines logs in the data folder: one compact object per line, the file
// rotated once to "<name>.1" when it has grown past its size limit.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace base::jsonl {

// `t` in local time as RFC 3339 with the numeric offset ("+09:00", never "Z"):
// seconds, then a fraction only when it is not zero, in 3, 6 or 9 digits
// (the fewest that show every non-zero digit).
std::string rfc3339_local(std::chrono::system_clock::time_point t);

// Appends `line` and "\n" with one write to `path` (created 0600), after
// renaming it to `<path>.1` (replacing an older one) when it is larger than
// `rotate_above` bytes. Every file error is ignored: a log never fails its
// caller. One process-wide lock covers the size check, the rename and the
// append, so concurrent writers neither lose a generation nor split a line.
void append_line(const std::filesystem::path& path, std::uintmax_t rotate_above, std::string_view line);

}  // namespace base::jsonl
