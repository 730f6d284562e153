/*
 * Tests for the text helpers: trimming and blank checks over Unicode white space, the full
 * lower-case mapping with its final-sigma rule, the per-character end offsets, and LineFinder.
 * LineFinder is checked against a table of cases, an early stop and malformed bytes. A seeded
 * random run then compares it with the plain approach of lower-casing every line that
 * for_each_line yields.
 */
#include "mcp_server/text.hpp"

#include <random>

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "base/utf8.hpp"
#include "mcp_server/search.hpp"

namespace mcp {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpace) {
  EXPECT_EQ(trim(" \t\u3000会議\u00A0\r\n"), "会議");
  EXPECT_EQ(trim_start("\u2003 x y "), "x y ");
  EXPECT_EQ(trim("\u200B語\u200B"), "\u200B語\u200B");  // zero width space is not white space
  EXPECT_TRUE(is_blank(" \u3000\t\r\n"));
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank(" ・ "));
}

TEST(Text, FullLowerCaseMapping) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Quellon ABC xyz", "quellon abc xyz"},
      {"議事録のＡＢＣ", "議事録のａｂｃ"},             // full-width letters have case
      {"\u212A", "k"},                                    // Kelvin sign
      {"\u0130stanbul", "i\u0307stanbul"},               // one character becomes two
      {"ΟΔΟΣ", "οδος"},                                   // final sigma at the word's end
      {"ΣΑΣ ΣΟ", "σας σο"},                               // not final before a letter
      {"Σ", "σ"},                                         // alone: not final
      {"ΑΣ'", "ας'"},                                     // apostrophe is case-ignorable
      {"ÄÖÜ ǅ", "äöü ǆ"},
      {"Ⓐ", "ⓐ"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

// Backs the shortcut in the lower-casing: if ICU ever gave any code point in this range a
// different lower case, copying the range unchanged would stop agreeing with it.
TEST(Text, KanaAndIdeographsHaveNoCase) {
  // The lower-casing copies U+3000..U+9FFF without looking them up.
  for (UChar32 c = 0x3000; c <= 0x9FFF; ++c) ASSERT_EQ(u_tolower(c), c) << std::hex << c;
}

TEST(Text, LowerWithEndsGivesEachCharactersEnd) {
  // Worked ends: 'A' becomes 'a', ending at byte 1; U+0130 becomes "i" plus U+0307, three bytes,
  // ending at 4; 語 is three bytes, ending at 7.
  const auto lowered = to_lower_with_ends("Aİ語");
  EXPECT_EQ(lowered.text, "ai\u0307語");
  EXPECT_EQ(lowered.char_ends, (std::vector<std::size_t>{1, 4, 7}));
}

// Always returns true, so the whole text is scanned and every matching line is collected in order.
std::vector<std::string> matching_lines(const LineFinder& finder, std::string_view text) {
  std::vector<std::string> lines;
  finder.for_each_match(text, [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  return lines;
}

TEST(LineFinder, FindsLinesWhoseLowerCaseHoldsTheNeedle) {
  struct Case {
    const char* needle;
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"予算", "田中: 予算の話\n佐藤: 別件\r\n鈴木: 予算案\r\n", {"田中: 予算の話", "鈴木: 予算案"}},
      {"zebra", "no\nA ZEBRA here\nzeBRA\nzebr a", {"A ZEBRA here", "zeBRA"}},
      {"k", "x\n\u212Aelvin\nnone", {"\u212Aelvin"}},
      {"i\u0307", "\u0130\nI\ni", {"\u0130"}},
      {"οδος", "ΟΔΟΣ\nΟΔΟΣΑ", {"ΟΔΟΣ"}},
      {"ａｂ", "ＡＢ\nAB", {"ＡＢ"}},
      {"b c", "a\r\nB C\r", {"B C\r"}},  // a CR not before LF stays
      {"abc", "", {}},
      {"x\ny", "x\ny", {}},  // a line never holds an LF
  };
  for (const auto& c : cases) {
    LineFinder finder(c.needle);
    EXPECT_EQ(matching_lines(finder, c.text), c.lines) << c.needle;
  }
}

TEST(LineFinder, StopsWhenAskedTo) {
  LineFinder finder("a");
  int calls = 0;
  // The callback returns true on its first call and false on its second, so the third matching
  // line must never be reported.
  finder.for_each_match("a\na\na\n", [&](std::string_view) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

// The fast path must agree with lower-casing every line, whatever the mix of
// cased, caseless and multi-form characters.
TEST(LineFinder, AgreesWithLowerCasingEveryLine) {
  const std::vector<std::string> alphabet = {"a", "A", "k", "K", "\u212A", "i", "I", "\u0130", "\u0307", "Σ", "σ",
                                             "ς", "語", "会", "ａ", "Ａ", " ", "\n", "\r", "'"};
  // A fixed seed keeps the 3000 rounds the same on every run, so a failure can be reproduced from
  // its printed needle and text.
  std::mt19937 rng(1234);
  auto pick = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 3000; ++round) {
    // Needles go through to_lower first because the constructor expects a lower-cased needle; this
    // can change their length, as U+0130 grows to two characters.
    std::string needle = to_lower(pick(1 + rng() % 3));
    // Skips needles the finder does not accept (empty) and needles that can never match, because a
    // line split at LF never holds one.
    if (needle.find('\n') != std::string::npos || needle.empty()) continue;
    const std::string text = pick(rng() % 40);
    std::vector<std::string> expected;
    // The reference result: lower-case each whole line and search it, which is the work the
    // anchors exist to avoid.
    for_each_line(text, [&](std::string_view line) {
      if (to_lower(line).find(needle) != std::string::npos) expected.emplace_back(line);
      return true;
    });
    LineFinder finder(needle);
    ASSERT_EQ(matching_lines(finder, text), expected) << "needle=" << needle << " text=" << text;
  }
}

TEST(LineFinder, SurvivesBytesThatAreNotUtf8) {
  LineFinder finder("ab");
  const std::string text = "\xFF\xFE AB \xE3\x81\n\xC3";
  // Bytes that are not UTF-8 pass through unchanged, so the first line still matches on its
  // lower-cased "AB"; the last line is shorter than the needle and is not reported.
  EXPECT_EQ(matching_lines(finder, text), (std::vector<std::string>{"\xFF\xFE AB \xE3\x81"}));
}

}  // namespace
}  // namespace mcp
