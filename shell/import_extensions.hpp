#pragma once
// The file types the import accepts, by extension in lower case: the upload
// route keeps a chosen name's extension only when it is one of these. The
// page's file choice offers the same list; the tests of both sides check
// theirs against one shared list.
#include <array>
#include <string_view>

namespace shell {

inline constexpr std::array<std::string_view, 10> import_extensions = {"wav",  "mp3", "m4a", "ogg", "flac",
                                                                       "aac", "webm", "mp4", "mov", "mkv"};

}  // namespace shell
