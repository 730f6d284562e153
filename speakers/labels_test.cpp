#include "speakers/labels.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(IsSpeakerLabel, AcceptsOnlyTheDiariserLabels) {
  const struct {
    std::string text;
    bool expected;
  } cases[] = {
      {"SPEAKER_0", true},
      {"SPEAKER_12", true},
      {"  SPEAKER_12\t", true},
      {"\u3000SPEAKER_3\n", true},
      {"SPEAKER_", false},
      {"SPEAKER_1a", false},
      {"SPEAKER_\uFF11", false},  // full-width digit
      {"speaker_1", false},
      {"SPEAKER_1 2", false},
      {"XSPEAKER_1", false},
      {"田中", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(speakers::is_speaker_label(c.text), c.expected) << c.text;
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
