#pragma once
// Text tests shared by the subsystems that look at user-entered words.
#include <optional>
#include <string>
#include <string_view>

namespace base::text {

// Unicode White_Space: the characters that trimming removes.
bool is_white_space(char32_t c);

// `text` without white space at either end. Invalid UTF-8 is never trimmed
// away: trimming stops at the first byte that does not decode.
std::string_view trim_white_space(std::string_view text);

// True when `text` ends with `suffix` (given in lower case), ASCII letters
// compared without case: ".WAV" ends with ".wav".
bool ends_with_ascii_nocase(std::string_view text, std::string_view suffix);

// `text` with every byte but the unreserved characters (A-Z a-z 0-9 - . _ ~)
// written as %XX in upper-case hex, spaces too.
std::string percent_encode(std::string_view text);
// `text` with each %XX replaced by its byte; nothing when an escape is cut
// short or not hexadecimal. What the bytes mean (a NUL, say) is the caller's
// to judge.
std::optional<std::string> percent_decode(std::string_view text);
// A field of a form or a query (application/x-www-form-urlencoded), as
// links carry them: "+" is a blank and each %XX its byte; a "%" without two
// hex digits after it stays as it is, so any text decodes.
std::string form_decode(std::string_view text);

// `text` with "&", "<" and ">" written as "&amp;", "&lt;" and "&gt;": the
// three characters a receiver that reads markup (Slack, a notification
// server's body) takes for tags, links or mentions, so that they show as
// written.
std::string escape_markup(std::string_view text);

// `text` in double quotes, with quotes, backslashes and control characters
// escaped ("\n", "\0", "\u{1b}"): how the logs write a path or a program.
std::string debug_quoted(std::string_view text);

// Calls `fn` with each line of `text`, without its "\n" or "\r\n" ending;
// a final line without an ending counts too.
template <class F>
void for_each_line(std::string_view text, F&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
  }
}

}  // namespace base::text
