#pragma once
// UTF-8 helpers. Text in this system is UTF-8; paths and outside bytes may not
// be, and are turned into text with invalid sequences replaced by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr std::string_view replacement = "\xEF\xBF\xBD";

bool is_valid(std::string_view bytes);

// Replaces every maximal invalid subsequence with U+FFFD (one per subpart, as
// the Unicode standard recommends), leaving valid text untouched.
std::string lossy(std::string_view bytes);

// Decodes one scalar value at `pos` and advances `pos`; nullopt (and `pos`
// advanced past the bad byte) on invalid input.
std::optional<char32_t> decode(std::string_view bytes, std::size_t& pos);
void append(std::string& out, char32_t scalar);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t count_scalars(std::string_view text);

// The longest prefix of `text` of at most `max_bytes` bytes that does not cut a
// character in two.
std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes);

// The first `n` scalar values of valid UTF-8 text.
std::string_view take_scalars(std::string_view text, std::size_t n);

}  // namespace base::utf8
