/*
 * Checks that \d and \s match full-width digits and the ideographic space, that bytes not valid
 * UTF-8 simply fail to match, that replace_all removes every match, and that absent groups come
 * back empty.
 */
#include "processing/pattern.hpp"

#include <gtest/gtest.h>

namespace processing {
namespace {

TEST(Pattern, ClassesAreUnicode) {
  const Pattern digits(R"(^(SPEAKER_\d+)[:：]\s*(.+))");
  auto m = digits.find("SPEAKER_１２：　こんにちは");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[1], "SPEAKER_１２");  // full-width digits are digits
  EXPECT_EQ((*m)[2], "こんにちは");      // the ideographic space is white space
  EXPECT_FALSE(digits.find("Speaker_3: x"));
  EXPECT_FALSE(digits.find("SPEAKER_: x"));
  EXPECT_FALSE(digits.find("\xff\xfe"));  // not UTF-8: no match, no crash
}

TEST(Pattern, ReplaceAllTriesAlternativesInOrder) {
  // Alternatives are tried in order at each position, so the longer えーっと is listed before えー and
  // is removed whole.
  const Pattern filler(R"((えーっと|えーと|えー|あー|うーん|うん|まあ|あの|その|ですね|なんか)\s*)");
  EXPECT_EQ(filler.replace_all("えーっと 始めます", ""), "始めます");
  EXPECT_EQ(filler.replace_all("あのですね、その件は", ""), "、件は");
  EXPECT_EQ(filler.replace_all("変わらない", ""), "変わらない");
  EXPECT_EQ(filler.replace_all("", ""), "");
}

TEST(Pattern, GroupsThatDidNotTakePartAreEmpty) {
  const Pattern p(R"(a(b)?(c))");
  auto m = p.find("xac");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[0], "ac");
  EXPECT_EQ((*m)[1], "");
  EXPECT_EQ((*m)[2], "c");
}

}  // namespace
}  // namespace processing
