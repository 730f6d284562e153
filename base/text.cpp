/*
 * Text helpers that work on bytes or on code points. They cover a Unicode white space test behind
 * trimming, a suffix check that ignores ASCII case, percent encoding with a strict and a form
 * decoder sharing one loop, markup escaping, and quoting for logs. Only trimming decodes UTF-8,
 * through utf8::decode, so it can recognise multibyte blanks. The other functions treat text as
 * plain bytes and need no valid UTF-8.
 */
#include "base/text.hpp"

#include <cstddef>
#include <optional>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace base::text {

// The switch lists the scattered White_Space code points; the default range U+2000..U+200A covers
// the rest, and stops before U+200B, which is not white space.
bool is_white_space(char32_t c) {
  switch (c) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  // One forward pass: remember where the first and the last non-blank
  // character start and end.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const std::optional<char32_t> c = utf8::decode(text, pos);
    // An undecodable byte gives nullopt and so counts as content. decode has already moved `pos`
    // past it, so every iteration advances.
    if (c && is_white_space(*c)) continue;
    if (begin == text.size()) begin = start;
    end = pos;
  }
  // When every character is blank, or text is empty, `begin` stays at text.size() and `end` at 0,
  // so the result is empty.
  if (begin >= end) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

// Only `text` is lowered: an upper-case letter in `suffix` can never match.
bool ends_with_ascii_nocase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  // Keeps just the last suffix.size() bytes of `text` for the comparison.
  text.remove_prefix(text.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Reading bytes as unsigned keeps c >> 4 in 0..15 for bytes above 0x7F; 0xE9 becomes "%E9".
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace {

// The one decoder behind both forms: `form` reads "+" as a blank and keeps
// a broken escape as text; otherwise a broken escape fails the whole.
std::optional<std::string> decode_escapes(std::string_view text, bool form) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (form && c == '+') {
      out += ' ';
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    // Both digits must lie inside `text`. For "%4" at i=0 with size 2, i + 2 < 2 fails, so both
    // become -1 and the escape counts as broken.
    const int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      if (!form) return std::nullopt;
      // In form mode only the '%' is copied and the next byte is read normally, so "%%41" becomes
      // "%A".
      out += c;
      continue;
    }
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two hex digits; the loop's ++i then steps past them.
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) { return decode_escapes(text, false); }

// decode_escapes returns nullopt only when `form` is false, so the dereference always has a value.
std::string form_decode(std::string_view text) { return *decode_escapes(text, true); }

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        else
          out += c;
    }
  }
  return out + "\"";
}

}  // namespace base::text
