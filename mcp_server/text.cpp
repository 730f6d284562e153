/*
 * Case-insensitive matching of UTF-8 text. Lowering folds ASCII directly and copies well-formed
 * three-byte characters with lead bytes E3 to E9 unchanged. Other characters go through ICU's
 * u_tolower, with İ becoming two characters and capital sigma taking its final form from context;
 * bytes that do not decode are copied as they are. to_lower_with_ends also records, after each
 * source character, the lowered length reached, so positions in lowered text map back to source
 * characters. LineFinder picks raw byte anchors from a needle that is already lowered, scans the
 * text for them, and lowers only the lines around each hit to confirm it.
 */
#include "mcp_server/text.hpp"

#include <algorithm>
#include <cstring>
#include <string.h>
#include <unordered_map>

#include <unicode/uchar.h>

#include "base/utf8.hpp"

namespace mcp {
namespace {

constexpr char32_t capital_i_with_dot = 0x130;   // lower-cases to "i" + U+0307
constexpr char32_t combining_dot_above = 0x307;
constexpr char32_t capital_sigma = 0x3A3;
constexpr char32_t small_sigma = 0x3C3;
constexpr char32_t final_small_sigma = 0x3C2;

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The character that ends at `end`, and where it starts.
char32_t char_before(std::string_view text, std::size_t end, std::size_t& start) {
  // Walks back over at most three continuation bytes and decodes from there. If the result is not
  // valid or does not end exactly at `end`, it steps back one byte and reports U+FFFD. Example:
  // for "aé" (61 C3 A9) and end 3, the start becomes 1 and é is returned.
  start = end - 1;
  while (start > 0 && is_continuation(static_cast<unsigned char>(text[start])) && end - start < 4) --start;
  std::size_t p = start;
  auto c = base::utf8::decode(text, p);
  if (!c || p != end) {
    start = end - 1;
    return U'\uFFFD';
  }
  return *c;
}

bool case_ignorable(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASE_IGNORABLE); }
bool cased(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_CASED); }

// A capital sigma becomes the final form when a cased letter precedes it and
// none follows it, case-ignorable characters (apostrophes, marks) skipped on
// both sides.
bool is_word_final(std::string_view text, std::size_t start, std::size_t next) {
  bool cased_before = false;
  for (std::size_t end = start; end > 0;) {
    std::size_t begin;
    const char32_t c = char_before(text, end, begin);
    end = begin;
    if (case_ignorable(c)) continue;
    cased_before = cased(c);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t p = next; p < text.size();) {
    auto c = base::utf8::decode(text, p);
    // A byte that does not decode ends the look-ahead as if the text ended there, so the sigma
    // counts as final.
    if (!c) return true;
    if (case_ignorable(*c)) continue;
    return !cased(*c);
  }
  return true;
}

// Appends the lower-case form of the character `c`, found at text[start, next).
void append_lower(std::string& out, std::string_view text, std::size_t start, std::size_t next, char32_t c) {
  // u_tolower maps one character to one, so the two context-dependent cases are handled here.
  // Example: in "ΟΔΟΣ" the Σ becomes ς, while in "ΣΟ" it becomes σ.
  if (c == capital_i_with_dot) {
    out += 'i';
    base::utf8::append(out, combining_dot_above);
  } else if (c == capital_sigma) {
    base::utf8::append(out, is_word_final(text, start, next) ? final_small_sigma : small_sigma);
  } else {
    base::utf8::append(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  }
}

// Lead bytes E3 to E9 start U+3000 to U+9FFF (kana, CJK punctuation and
// ideographs), none of which has a lower-case form: copied as they are.
bool caseless_lead(unsigned char b) { return b >= 0xE3 && b <= 0xE9; }

template <class OnChar>
void lower_into(std::string& out, std::string_view text, OnChar on_char) {
  // on_char receives the lowered length after each source character, or after each run of bytes
  // that did not decode. Example: "Aİ" reports 1, then 4.
  out.reserve(out.size() + text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++pos;
    } else if (caseless_lead(b) && pos + 2 < text.size() && is_continuation(static_cast<unsigned char>(text[pos + 1])) &&
               is_continuation(static_cast<unsigned char>(text[pos + 2]))) {
      // The fast path needs both continuation bytes present. Otherwise the character takes the
      // general path below, which handles invalid input.
      out.append(text.data() + pos, 3);
      pos += 3;
    } else {
      const std::size_t start = pos;
      auto c = base::utf8::decode(text, pos);
      if (c) {
        append_lower(out, text, start, pos, *c);
      } else {
        out.append(text.data() + start, pos - start);
      }
    }
    on_char(out.size());
  }
}

// For every character that some character lower-cases into, the characters
// whose lower-case form contains it (other than itself).
const std::unordered_map<char32_t, std::vector<char32_t>>& lower_sources() {
  // Built once on first use by trying every scalar value. It inverts u_tolower, then adds the two
  // mappings that append_lower makes on its own.
  static const auto table = [] {
    std::unordered_map<char32_t, std::vector<char32_t>> t;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      const auto l = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
      if (l != c) t[l].push_back(c);
    }
    t[combining_dot_above].push_back(capital_i_with_dot);
    t[final_small_sigma].push_back(capital_sigma);
    return t;
  }();
  return table;
}

// Every character whose lower-case form contains `c`.
std::vector<char32_t> sources_of(char32_t c) {
  std::vector<char32_t> out;
  // `c` counts as its own source only when lowering leaves it unchanged. Example: sources_of('k')
  // holds 'k', 'K' and the Kelvin sign U+212A.
  if (static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))) == c) out.push_back(c);
  const auto& table = lower_sources();
  if (auto it = table.find(c); it != table.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

// Rough rarity of ASCII letters in text, rarest first: a rarer anchor means
// fewer lines to check.
int ascii_commonness(char32_t c) {
  static constexpr std::string_view order = "zqxjkvbpygfwmucldrhsnioate";
  const auto i = order.find(static_cast<char>(c));
  // Non-ASCII characters score -1, so they win ties as the rarest.
  return c < 0x80 && i != std::string_view::npos ? static_cast<int>(i) : -1;
}

std::string encode(char32_t c) {
  std::string s;
  base::utf8::append(s, c);
  return s;
}

std::vector<std::string> choose_anchors(std::string_view needle) {
  struct Char {
    std::size_t start, end;
    char32_t c;
    std::vector<char32_t> sources;
    // A character is stable when no other character lowers into it.
    bool stable() const { return sources.size() == 1 && sources.front() == c; }
  };
  std::vector<Char> chars;
  for (std::size_t pos = 0; pos < needle.size();) {
    const std::size_t start = pos;
    auto c = base::utf8::decode(needle, pos);
    chars.push_back(Char{start, pos, c.value_or(U'\uFFFD'), c ? sources_of(*c) : std::vector<char32_t>{}});
  }
  // A character that only itself lower-cases into appears as such in any
  // matching line, so the longest run of them is a plain byte string to find.
  std::size_t best_start = 0, best_len = 0;
  for (std::size_t i = 0; i < chars.size();) {
    if (!chars[i].stable()) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < chars.size() && chars[j].stable()) ++j;
    // The run's length is counted in bytes. Example: in "会議abc" the characters 会 and 議 are stable
    // but 'a' is not (because of 'A'), so the anchor is "会議".
    const std::size_t len = chars[j - 1].end - chars[i].start;
    if (len > best_len) {
      best_start = chars[i].start;
      best_len = len;
    }
    i = j;
  }
  if (best_len > 0) return {std::string(needle.substr(best_start, best_len))};
  // Otherwise look for every character that lower-cases into the needle
  // character with the fewest such sources.
  const Char* best = nullptr;
  for (const auto& ch : chars) {
    if (ch.sources.empty()) continue;
    // Fewest sources wins, with ties going to the rarer first source. Example: for "ab" both
    // letters have two sources, and 'b' ranks 6 against 'a' at 23, so the anchors are "b" and "B".
    // A needle of undecodable bytes only gives no anchors.
    if (!best || ch.sources.size() < best->sources.size() ||
        (ch.sources.size() == best->sources.size() &&
         ascii_commonness(ch.sources.front()) < ascii_commonness(best->sources.front()))) {
      best = &ch;
    }
  }
  std::vector<std::string> anchors;
  if (best) {
    for (char32_t c : best->sources) anchors.push_back(encode(c));
  }
  return anchors;
}

std::size_t find_bytes(std::string_view text, std::size_t from, const std::string& what) {
  // A start at or past the end yields npos, which also ends the scan after a last line without LF.
  if (from >= text.size()) return std::string_view::npos;
  const void* hit = ::memmem(text.data() + from, text.size() - from, what.data(), what.size());
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
}

}  // namespace

bool is_white_space(char32_t c) {
  switch (c) {
    // The Unicode White_Space set.
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    auto c = base::utf8::decode(text, next);
    if (!c || !is_white_space(*c)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start;
    // An undecodable tail byte comes back as U+FFFD, which is not white space, so trimming stops
    // there.
    const char32_t c = char_before(text, end, start);
    if (!is_white_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

std::string to_lower(std::string_view text) {
  std::string out;
  lower_into(out, text, [](std::size_t) {});
  return out;
}

LoweredText to_lower_with_ends(std::string_view text) {
  LoweredText lowered;
  lower_into(lowered.text, text, [&](std::size_t end) { lowered.char_ends.push_back(end); });
  return lowered;
}

LineFinder::LineFinder(std::string needle) : needle_(std::move(needle)), anchors_(choose_anchors(needle_)) {}

bool LineFinder::line_matches(std::string_view line) const {
  // needle_ is compared without being lowered here, so it must already be lower-case for any line
  // to match.
  return to_lower(line).find(needle_) != std::string::npos;
}

void LineFinder::for_each_match(std::string_view text,
                                const std::function<bool(std::string_view)>& on_line) const {
  constexpr auto npos = std::string_view::npos;
  // Without anchors no line is ever reported.
  if (anchors_.empty()) return;
  std::vector<std::size_t> next(anchors_.size());
  for (std::size_t i = 0; i < anchors_.size(); ++i) next[i] = find_bytes(text, 0, anchors_[i]);
  for (;;) {
    // next[i] is the next occurrence of anchor i not yet passed. The smallest one gives the next
    // candidate line, so lines are reported in text order.
    const std::size_t hit = *std::min_element(next.begin(), next.end());
    if (hit == npos) return;
    const void* lf_before = hit == 0 ? nullptr : ::memrchr(text.data(), '\n', hit);
    const std::size_t line_start = lf_before ? static_cast<std::size_t>(static_cast<const char*>(lf_before) - text.data()) + 1 : 0;
    const void* lf_after = std::memchr(text.data() + hit, '\n', text.size() - hit);
    const bool has_lf = lf_after != nullptr;
    const std::size_t line_end = has_lf ? static_cast<std::size_t>(static_cast<const char*>(lf_after) - text.data()) : text.size();
    std::string_view line = text.substr(line_start, line_end - line_start);
    if (has_lf && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // An anchor hit only marks a candidate. Example: needle "ab" with anchor "b" also hits "bx",
    // which the full lowering rejects.
    if (line_matches(line) && !on_line(line)) return;
    // Every anchor position inside the handled line is moved past its end, so each line is checked
    // and reported at most once.
    const std::size_t from = line_end + 1;
    for (std::size_t i = 0; i < anchors_.size(); ++i) {
      if (next[i] != npos && next[i] < from) next[i] = find_bytes(text, from, anchors_[i]);
    }
  }
}

}  // namespace mcp
