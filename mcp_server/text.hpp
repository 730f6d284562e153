#pragma once
// Text helpers of the MCP server: Unicode white space, the full lower-case
// mapping, and a case-insensitive line finder fast enough to scan thousands
// of transcripts per search.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mcp {

// The Unicode White_Space characters.
bool is_white_space(char32_t c);
// `text` without white space at both ends.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
// True when `text` holds nothing but white space (or nothing at all).
bool is_blank(std::string_view text);

// The Unicode full lower-case mapping of valid UTF-8 text, with the final
// sigma rule. Bytes that are not UTF-8 are copied unchanged.
std::string to_lower(std::string_view text);

// `to_lower` of `text` plus, for every character of `text`, the byte offset in
// the lower-cased text where that character's lower-case form ends.
struct LoweredText {
  std::string text;
  std::vector<std::size_t> char_ends;
};
LoweredText to_lower_with_ends(std::string_view text);

// Finds the lines (split at LF, one CR before the LF removed) whose
// lower-cased form contains a lower-cased needle. Rather than lower-casing
// every line, it first looks for the raw bytes that any match must contain
// and only lower-cases the lines those bytes fall in.
class LineFinder {
 public:
  // `needle` is already lower-cased and not empty.
  explicit LineFinder(std::string needle);

  const std::string& needle() const { return needle_; }
  // Whether the lower-cased `line` contains the needle.
  bool line_matches(std::string_view line) const;
  // Calls `on_line` for each matching line of `text`, in order, until it
  // returns false.
  void for_each_match(std::string_view text, const std::function<bool(std::string_view)>& on_line) const;

 private:
  std::string needle_;
  // Byte strings of which at least one occurs in every line that matches.
  std::vector<std::string> anchors_;
};

}  // namespace mcp
