/*
 * Validating UTF-8 reader built around one per-sequence check. sequence_length accepts only
 * shortest-form encodings of scalar values and reports how far a broken sequence got. is_valid,
 * lossy and decode step through bytes with it. count_scalars, truncate_bytes and take_scalars look
 * only at continuation-byte bit patterns, so they expect valid input.
 */
#include "base/utf8.hpp"

namespace base::utf8 {
namespace {

// Length of the valid sequence starting at `pos`, or 0 when the bytes there do
// not begin one. `valid_prefix` receives how many bytes formed a valid prefix
// of a sequence before it broke off (the "maximal subpart").
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& valid_prefix) {
  // Reads byte i as unsigned, so the comparisons against 0x80..0xF4 hold whether char is signed or
  // not.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(pos);
  valid_prefix = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are never lead bytes, since they could only encode overlong two-byte forms; F5..FF
  // and stray continuation bytes fall to the else branch.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // Narrows the first continuation byte's range. After E0 it must be A0..BF (no overlong forms),
    // and after ED 80..9F (no surrogates). After F0 it must be 90..BF, and after F4 80..8F, which
    // keeps values at or below U+10FFFF.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // A sequence cut off by the end of `s` is invalid; for "\xe8\xad" `valid_prefix` is then 2.
    if (pos + i >= s.size()) return 0;
    const unsigned char t = b(pos + i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (t < l || t > h) return 0;
    // Counts the lead byte plus each accepted continuation byte, so a break at the next byte
    // leaves exactly the maximal subpart.
    valid_prefix = i + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid(std::string_view bytes) {
  std::size_t pos = 0, prefix = 0;
  while (pos < bytes.size()) {
    // ASCII runs are the common case.
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t n = sequence_length(bytes, pos, prefix);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  if (is_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t pos = 0, prefix = 0;
  while (pos < bytes.size()) {
    const std::size_t n = sequence_length(bytes, pos, prefix);
    if (n == 0) {
      // Emits one U+FFFD per maximal subpart. "\xe8\xad" then "x" gives one replacement, and "x"
      // is read next. "\xc0\xaf" gives two, since C0 is no lead byte and its prefix is 1.
      out += replacement;
      pos += prefix;
    } else {
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

std::optional<char32_t> decode(std::string_view bytes, std::size_t& pos) {
  std::size_t prefix = 0;
  const std::size_t n = sequence_length(bytes, pos, prefix);
  if (n == 0) {
    // Skipping the whole maximal subpart keeps decode in step with lossy. Because the prefix is at
    // least 1, `pos` always advances. `pos` must be below bytes.size(), because sequence_length
    // reads bytes[pos].
    pos += prefix;
    return std::nullopt;
  }
  const auto b = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(bytes[pos + i])); };
  char32_t cp;
  switch (n) {
    case 1: cp = b(0); break;
    // The masks drop the length bits of the lead byte and the 10 prefix of each continuation byte;
    // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
  }
  pos += n;
  return cp;
}

// Chooses the encoded length from the range of `c`, the inverse of decode: 0xE9 becomes C3 A9.
void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) {
    // Counts each byte that is not a continuation byte (10xxxxxx), that is, one per ASCII or lead
    // byte.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string_view take_scalars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  while (pos < text.size() && n > 0) {
    // Moves over one lead byte and then its continuation bytes. Running out of text ends the loop,
    // so an `n` above the count returns all of `text`.
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    --n;
  }
  return text.substr(0, pos);
}

}  // namespace base::utf8
