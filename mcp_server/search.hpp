#pragma once
// Looking inside the meetings' texts: excerpts around a search hit, and the
// action items of a summary.
#include <string>
#include <string_view>
#include <vector>

namespace mcp {

// At most 160 characters of `text` around the first occurrence of `needle`
// (already lower-cased), marked with "…" where the text was cut.
std::string excerpt_around(std::string_view text, std::string_view needle);

struct ActionItem {
  std::string assignee;  // may be empty
  std::string title;     // never empty
  bool completed = false;
};

// The items of every action-item section of a summary's Markdown, in order.
// The page reads a summary's action items by a rule of its own (the first
// section only, an assignee required); the two differ by design.
std::vector<ActionItem> action_items(std::string_view markdown);

// Calls `on_line` for each line of `text` split at LF, a CR before the LF
// removed; stops when it returns false.
template <class OnLine>
void for_each_line(std::string_view text, OnLine on_line) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t lf = text.find('\n', pos);
    std::string_view line = text.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!on_line(line)) return;
    if (lf == std::string_view::npos) return;
    pos = lf + 1;
  }
}

}  // namespace mcp
