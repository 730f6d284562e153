/*
 * Decides whether a wrong/correct pair may become a replace-everywhere dictionary entry, and
 * returns the first refusal message that applies or nothing. The checks run in a fixed order:
 * empty, identical, wrong inside correct, ASCII digits, a kana ending cut from okurigana, then a
 * name cut inside its honorific. The earliest check wins, so "鈴木ち" against "鈴木ちゃん" gets the
 * containment message.
 */
#include "dictionary/validation.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "speakers/labels.hpp"

namespace dictionary {
namespace {

// The kana honorifics whose beginnings a cut-off name may still end with.
constexpr std::array<std::string_view, 4> KANA_HONORIFICS = {"さん", "くん", "ちゃん", "さま"};

bool is_hiragana(char32_t c) { return c >= 0x3041 && c <= 0x309F; }
bool is_kanji_or_repeat(char32_t c) { return (c >= 0x4E00 && c <= 0x9FFF) || c == 0x3005; }

bool has_ascii_digit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool has_kanji(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = base::utf8::decode(text, pos);
    if (c && is_kanji_or_repeat(*c)) return true;
  }
  return false;
}

// The longest run of hiragana at the end of `text`.
std::string_view trailing_hiragana(std::string_view text) {
  // run_start rests at the end while no run is open. Any non-hiragana or undecodable character
  // closes the run, and the next hiragana opens one. For "人々が" the result is "が"; for a text
  // ending in kanji it is empty.
  std::size_t run_start = text.size();
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const auto c = base::utf8::decode(text, pos);
    if (!c || !is_hiragana(*c)) {
      run_start = text.size();
    } else if (run_start == text.size()) {
      run_start = start;
    }
  }
  return text.substr(run_start);
}

// A hiragana ending that is only the start of the honorific the correct form
// carries is a name, not a verb cut in its okurigana.
bool okurigana_rule_exempt(std::string_view wrong, std::string_view correct, std::string_view ending) {
  // No trailing kana, or a wrong form ending in a full honorific, is exempt. So is an ending that
  // begins the correct form's honorific, such as "さ" in "山田さ" against "田中さん".
  if (ending.empty()) return true;
  for (std::string_view honorific : KANA_HONORIFICS) {
    if (wrong.ends_with(honorific)) return true;
    if (correct.ends_with(honorific) && honorific.starts_with(ending)) return true;
  }
  return false;
}

bool cut_off_okurigana(std::string_view wrong, std::string_view correct) {
  // Kanji are required too, so an all-hiragana word like "くらうど" has kana to end in but no
  // okurigana to cut.
  return !okurigana_rule_exempt(wrong, correct, trailing_hiragana(wrong)) && has_kanji(wrong);
}

// `wrong` is the correct name with its honorific cut after one character.
bool cut_off_honorific(std::string_view wrong, std::string_view correct) {
  const std::string stem = speakers::strip_honorific(correct);
  // correct must really lose an honorific, leave a non-empty stem that wrong starts with, and
  // wrong must be exactly one character longer. For example, "田中サ" has three characters against
  // the stem "田中"'s two.
  if (stem.size() == correct.size() || stem.empty() || !wrong.starts_with(stem)) return false;
  return base::utf8::count_scalars(wrong) == base::utf8::count_scalars(stem) + 1;
}

}  // namespace

std::optional<std::string> dictionary_entry_problem(std::string_view wrong_text, std::string_view correct_text) {
  const std::string_view wrong = base::text::trim_white_space(wrong_text);
  const std::string_view correct = base::text::trim_white_space(correct_text);
  if (wrong.empty() || correct.empty()) return "誤りと正しい表記の両方を入力してください。";
  if (wrong == correct) return "誤りと正しい表記が同じです。";
  if (correct.find(wrong) != std::string_view::npos) {
    return fmt::format("「{}」の中に「{}」が含まれているため、登録すると正しい表記まで書き換わってしまいます。", correct,
                       wrong);
  }
  if (has_ascii_digit(wrong) || has_ascii_digit(correct)) {
    return "数字を含む語は登録できません (数字の書き換えは行いません)。";
  }
  if (cut_off_okurigana(wrong, correct)) {
    return fmt::format("「{0}」は送り仮名の途中で切れた形です。登録すると「見{0}」のような別の言葉まで書き換わります。",
                       wrong);
  }
  if (cut_off_honorific(wrong, correct)) {
    return fmt::format("「{0}」は「{1}」の途中で切れた形です。登録すると「{0}ん」のような正しい文まで壊れます。", wrong,
                       correct);
  }
  return std::nullopt;
}

base::Result<std::optional<std::string>> check_dictionary_term(const std::string& wrong, const std::string& correct) {
  return dictionary_entry_problem(wrong, correct);
}

}  // namespace dictionary
