#pragma once
// JSON reading and writing on top of nlohmann::json.
//
// Reading is strict where our files demand it: one value followed only by
// whitespace, an optional limit on the nesting of arrays and objects, and
// optionally an error for a key that repeats within one object. Numbers keep
// their literal kind: an integer literal is an integer (unsigned when it is not
// negative), anything with a fraction or exponent, or beyond 64 bits, is a float.
//
// Writing never escapes non-ASCII text or the solidus; only '"', '\\' and the
// control characters are escaped (\b \t \n \f \r, the others as \u00xx).
// `ordered_json` keeps member order as built; plain `json` writes members in
// ascending byte order of their keys.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/large_text.hpp"
#include "base/result.hpp"

namespace base::json {

using Ordered = nlohmann::ordered_json;
using Sorted = nlohmann::json;

enum class Duplicates { last_wins, reject };

struct ReadOptions {
  // Deepest allowed nesting of arrays and objects; 0 means no limit. A
  // document whose top-level array is level 1 and that reaches level
  // max_depth + 1 is refused.
  std::size_t max_depth = 128;
  Duplicates duplicates = Duplicates::last_wins;
};

// Parses `text` as exactly one JSON value. The error text names the problem
// and its position ("... at line L column C").
Result<Ordered> parse(std::string_view text, const ReadOptions& options = {});
// The same, taking the text: its longest text token (a transcript sent as a
// member, say) is read where it is and becomes its value's string, so that a
// text of megabytes is not made a second time.
Result<Ordered> parse_owned(std::string text, const ReadOptions& options = {});

// A text token whose contents are this long or longer (a transcript sent as
// a member) is read apart from the library's parser, in one pass, straight
// into the string that keeps it.
inline constexpr std::size_t long_text_bytes = std::size_t{64} << 10;
// How many text tokens this process has read apart so far, counted when the
// value that holds them was read: tests tell by it which reader read a text,
// since one the long-text reader refuses is read by the library instead.
std::size_t long_texts_read();

// Compact form: no whitespace between tokens.
std::string dump_compact(const Ordered& value);
std::string dump_compact(const Sorted& value);
// The same written into a text that may be large (an answer holding a
// transcript), which then takes the place of large texts gone before.
LargeText dump_compact_large(const Ordered& value);
// Pretty form: two spaces per level, "key": value, [] and {} for empty
// containers, no trailing newline.
std::string dump_pretty(const Ordered& value);
std::string dump_pretty(const Sorted& value);

// The same value with every object's members in ascending byte order.
Sorted sorted(const Ordered& value);
// Deepest nesting of arrays and objects in `value` (a scalar is 0).
std::size_t depth(const Ordered& value);

// Line and column (both from 1; the column counts bytes) of a byte offset,
// for error messages.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset);

// Short name of a value's JSON type, as used in type errors ("a string",
// "an integer", "null", ...).
std::string describe(const Ordered& value);

}  // namespace base::json
