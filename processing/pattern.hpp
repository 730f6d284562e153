#pragma once
// Regular expressions over Japanese text (PCRE2 with UTF and Unicode
// properties): `\d`, `\s` and `\w` are the Unicode classes and `.` is one
// character, not one byte. Patterns are fixed in the code; a pattern that does
// not compile is a programming error and throws at construction. PCRE2 is
// loaded by the first pattern made (processing/pcre2_library.hpp); when it
// cannot be, construction throws with a text naming the library.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace processing {

class Pattern {
 public:
  explicit Pattern(std::string_view pattern);
  ~Pattern();
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;

  // The whole match (element 0) and each group, as views into `subject`, of
  // the first match at or after the start; an unset group is empty. Nothing
  // when there is no match or `subject` is not valid UTF-8.
  std::optional<std::vector<std::string_view>> find(std::string_view subject) const;

  // `subject` with every match replaced by `replacement` (taken literally).
  // Invalid UTF-8 is returned unchanged.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace processing
