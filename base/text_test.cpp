#include "base/text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

struct TrimCase {
  std::string input;
  std::string expected;
};

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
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

TEST(TrimWhiteSpace, KeepsInvalidBytes) {
  const std::string input = " \xFF ";
  EXPECT_EQ(base::text::trim_white_space(input), "\xFF");
}

TEST(EndsWithAsciiNoCase, Table) {
  const struct {
    const char* text;
    bool expected;
  } cases[] = {{"a.wav", true}, {"A.WAV", true}, {"a.Wav", true}, {".wav", true},
               {"wav", false},  {"a.wave", false}, {"a.wa", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(base::text::ends_with_ascii_nocase(c.text, ".wav"), c.expected) << c.text;
}

}  // namespace
