/*
 * Table-driven tests for base::text. They cover trimming of Unicode blanks and of invalid bytes,
 * the case-insensitive suffix check, and strict and form percent decoding of the same inputs side
 * by side. They also cover encoding, with a 256-byte round trip, and log quoting. Each loop
 * streams its input into the failure message so a failing row names itself.
 */
#include "base/text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using base::text::percent_decode;
using base::text::percent_encode;

struct TrimCase {
  std::string input;
  std::string expected;
};

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  // The last rows hold code points that look blank but are not White_Space (U+200B, U+FEFF); they
  // must survive trimming.
  const TrimCase cases[] = {
      {"", ""},
      {"   ", ""},
      {"\t\n SPEAKER_1 \r\n", "SPEAKER_1"},
      {"\u3000田中\u3000", "田中"},             // ideographic space
      {"\u00A0a b\u2003", "a b"},              // no-break and em space; inner blank kept
      {"\u0085x\u2028", "x"},                   // next line, line separator
      {"\u200Bx", "\u200Bx"},                   // zero width space is not White_Space
      {"\uFEFFx", "\uFEFFx"},                   // nor is the byte order mark
      {"田中さん", "田中さん"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::text::trim_white_space(c.input), c.expected) << c.input;
  }
}

// 0xFF does not decode, so it counts as content and only the ASCII blanks around it go.
TEST(TrimWhiteSpace, KeepsInvalidBytes) {
  const std::string input = " \xFF ";
  EXPECT_EQ(base::text::trim_white_space(input), "\xFF");
}

// "wav" and "" are shorter than ".wav" and fail the length check before any byte is compared.
TEST(EndsWithAsciiNoCase, Table) {
  const struct {
    const char* text;
    bool expected;
  } cases[] = {{"a.wav", true}, {"A.WAV", true}, {"a.Wav", true}, {".wav", true},
               {"wav", false},  {"a.wave", false}, {"a.wa", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(base::text::ends_with_ascii_nocase(c.text, ".wav"), c.expected) << c.text;
}

TEST(PercentCoding, DecodesEscapesAndRefusesBrokenOnes) {
  EXPECT_EQ(percent_decode("plugin%3Aapp%7Cversion"), "plugin:app|version");
  EXPECT_EQ(percent_decode("get_data_dir"), "get_data_dir");
  EXPECT_EQ(percent_decode("%e9%8c%b2"), "録");
  // "bad%2" has one digit before the end, and "%zz" has no hex digits; strict decoding refuses
  // both.
  EXPECT_FALSE(percent_decode("bad%2"));
  EXPECT_FALSE(percent_decode("bad%zz"));
}

TEST(PercentCoding, AFormFieldReadsPlusAsABlankAndKeepsWhatAStrictDecodeRefuses) {
  // Where the two readings of one text part: a path refuses a broken
  // escape and keeps "+", a link's form field keeps the one and blanks the other.
  struct Case {
    const char* text;
    std::optional<std::string> strict;
    std::string form;
  };
  // In "%zz%41" the form reading keeps the broken "%zz" as text and still decodes the "%41" after
  // it.
  const Case cases[] = {
      {"a%20b", "a b", "a b"},
      {"a+b", "a+b", "a b"},
      {"a%2Bb", "a+b", "a+b"},
      {"100%", std::nullopt, "100%"},
      {"%4", std::nullopt, "%4"},
      {"%zz%41", std::nullopt, "%zzA"},
      {"%%41", std::nullopt, "%A"},
      {"%e9%8c%b2+%E9%8C%B2", "録+録", "録 録"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.text), c.strict) << c.text;
    EXPECT_EQ(base::text::form_decode(c.text), c.form) << c.text;
  }
}

TEST(PercentCoding, EncodesAllButTheUnreservedAndRoundTrips) {
  EXPECT_EQ(percent_encode("a-b.c_d~e"), "a-b.c_d~e");
  EXPECT_EQ(percent_encode("a b/c?d"), "a%20b%2Fc%3Fd");
  EXPECT_EQ(percent_encode("録"), "%E9%8C%B2");
  // Every byte value 0..255, NUL and bytes above 0x7F included; encoding then strict decoding must
  // give them back unchanged.
  const std::string every = [] {
    std::string s;
    for (int c = 0; c < 256; ++c) s += static_cast<char>(c);
    return s;
  }();
  EXPECT_EQ(percent_decode(percent_encode(every)), every);
}

// The NUL row builds its input with an explicit length because a string literal would end at the
// NUL.
TEST(DebugQuoted, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string text, quoted;
  } cases[] = {
      {"/tmp/録音 1.wav", "\"/tmp/録音 1.wav\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l\nr\rt\t", "\"l\\nr\\rt\\t\""},
      {std::string("n\0", 2), "\"n\\0\""},
      {"\x1b\x7f\x01", "\"\\u{1b}\\u{7f}\\u{1}\""},
  };
  for (const auto& c : cases) EXPECT_EQ(base::text::debug_quoted(c.text), c.quoted) << c.text;
}

}  // namespace
