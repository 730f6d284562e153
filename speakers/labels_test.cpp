#include "speakers/labels.hpp"

#include <string>

#include <gtest/gtest.h>

#include "base/shared_fixtures.hpp"

namespace {

// The cases are the UI's too; both sides ask them as they stand, untrimmed.
TEST(IsSpeakerLabel, AcceptsOnlyTheDiariserLabels) {
  const auto cases = base::testing::shared_fixture("speaker_labels.json");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const auto& text = c.at("text").get_ref<const std::string&>();
    EXPECT_EQ(speakers::is_speaker_label(text), c.at("label").get<bool>()) << text;
  }
}

TEST(StripHonorific, RemovesOneTrailingHonorific) {
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {"田中さん", "田中"},
      {"佐藤くん", "佐藤"},
      {"山田君", "山田"},
      {"はなちゃん", "はな"},
      {"鈴木さま", "鈴木"},
      {"鈴木様", "鈴木"},
      {"高橋氏", "高橋"},
      {"田中さんさん", "田中さん"},  // only the last one
      {"さん", ""},
      {" 田中さん ", " 田中さん "},  // no trimming, so no trailing honorific
      {"田中", "田中"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(speakers::strip_honorific(c.name), c.expected) << c.name;
}

}  // namespace
