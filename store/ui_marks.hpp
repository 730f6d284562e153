#pragma once
// What the pages remember between starts: the first-run and what's-new marks
// and the one-time hints. They live in the data folder rather than in the
// page's own storage, because in browser mode the page's origin (the
// loopback port) changes on every start and its storage with it.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/result.hpp"

namespace store {

namespace fs = std::filesystem;

using Json = base::json::Ordered;

// The names a page may keep; anything else is refused on writing and dropped
// on reading.
const std::vector<std::string_view>& ui_mark_keys();

// The longest value kept (the dismissed-candidate lists are the longest).
inline constexpr std::size_t max_ui_mark_value = 64 * 1024;

// `ui_marks.json` in the data folder.
fs::path ui_marks_path();

// The stored marks as an object of texts. A missing or unreadable file, a
// file that does not parse, values that are not texts and unknown names all
// read as absent: a lost mark only shows a hint once more.
Json load_ui_marks();

// Sets one mark (a null value removes it) and rewrites the file atomically
// (0600). Refuses an unknown name or an over-long value.
base::Status<> set_ui_mark(std::string_view key, const Json& value);

}  // namespace store
