/*
 * Recognises diariser labels such as SPEAKER_ followed by digits, and removes one honorific from
 * the end of a name.
 */
#include "speakers/labels.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"

namespace speakers {

bool is_speaker_label(std::string_view text) {
  constexpr std::string_view prefix = "SPEAKER_";
  const std::string_view trimmed = base::text::trim_white_space(text);
  if (!trimmed.starts_with(prefix)) return false;
  const std::string_view digits = trimmed.substr(prefix.size());
  // An empty digit run fails, so "SPEAKER_" alone is not a label.
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string strip_honorific(std::string_view name) {
  static constexpr std::array<std::string_view, 7> honorifics = {"さん", "くん", "君", "ちゃん", "さま", "様", "氏"};
  for (std::string_view honorific : honorifics) {
    // Suffixes compare as bytes, and the first listed match is the only one removed.
    if (name.ends_with(honorific)) return std::string(name.substr(0, name.size() - honorific.size()));
  }
  return std::string(name);
}

}  // namespace speakers
