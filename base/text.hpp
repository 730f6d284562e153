#pragma once
// Text tests shared by the subsystems that look at user-entered words.
#include <string_view>

namespace base::text {

// Unicode White_Space: the characters that trimming removes.
bool is_white_space(char32_t c);

// `text` without white space at either end. Invalid UTF-8 is never trimmed
// away: trimming stops at the first byte that does not decode.
std::string_view trim_white_space(std::string_view text);

}  // namespace base::text
