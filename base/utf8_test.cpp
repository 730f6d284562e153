/*
 * Tests lossy and is_valid together on valid, truncated, overlong, surrogate and out-of-range
 * sequences. It then checks counting and cutting on text mixing one-, three- and four-byte
 * characters, and a decode/append round trip with a failing decode.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace base::utf8 {
namespace {

TEST(Utf8, Lossy) {
  struct Case {
    std::string in, out;
  };
  const std::string R(replacement);
  const Case cases[] = {
      {"plain", "plain"},
      {"議事録", "議事録"},
      {"a\xff" "b", "a" + R + "b"},
      {"\xe8\xad", R},                         // truncated three-byte sequence: one replacement
      {"\xe8\xad" "x", R + "x"},
      {"\xc0\xaf", R + R},                     // overlong: each byte replaced
      {"\xed\xa0\x80", R + R + R},             // surrogate
      {"\xf4\x90\x80\x80", R + R + R + R},     // above U+10FFFF
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lossy(c.in), c.out) << c.in;
    // is_valid must agree with lossy: input is valid exactly when nothing was replaced.
    EXPECT_EQ(is_valid(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, CountingAndCutting) {
  // Byte offsets: "a" 0, 議 1-3, 事 4-6, the emoji 7-10, "z" 11; a cut at 9 falls inside the emoji
  // and backs off to 7.
  const std::string text = "a議事\xf0\x9f\x98\x80z";
  EXPECT_EQ(count_scalars(text), 5u);
  EXPECT_EQ(truncate_bytes(text, 3), "a");
  EXPECT_EQ(truncate_bytes(text, 4), "a議");
  EXPECT_EQ(truncate_bytes(text, 9), "a議事");
  EXPECT_EQ(truncate_bytes(text, 100), text);
  EXPECT_EQ(take_scalars(text, 2), "a議");
  EXPECT_EQ(take_scalars(text, 9), text);
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  const std::string text = "a\xc3\xa9議\xf0\x9f\x98\x80";
  std::string back;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = decode(text, pos);
    ASSERT_TRUE(c);
    append(back, *c);
  }
  EXPECT_EQ(back, text);
  // A lone 0xFF fails to decode and still advances `pos` by one.
  std::size_t bad = 0;
  EXPECT_FALSE(decode("\xff", bad));
  EXPECT_EQ(bad, 1u);
}

}  // namespace
}  // namespace base::utf8
