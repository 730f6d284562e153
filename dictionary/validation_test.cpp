#include "dictionary/validation.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "dictionary/deletions.hpp"
#include "dictionary/dictionary.hpp"
#include "dictionary/test_fixture.hpp"

namespace {

using dictionary::dictionary_entry_problem;

const std::string BOTH = "誤りと正しい表記の両方を入力してください。";
const std::string SAME = "誤りと正しい表記が同じです。";
const std::string DIGITS = "数字を含む語は登録できません (数字の書き換えは行いません)。";

std::string contained(const std::string& correct, const std::string& wrong) {
  return "「" + correct + "」の中に「" + wrong + "」が含まれているため、登録すると正しい表記まで書き換わってしまいます。";
}
std::string okurigana(const std::string& wrong) {
  return "「" + wrong + "」は送り仮名の途中で切れた形です。登録すると「見" + wrong + "」のような別の言葉まで書き換わります。";
}
std::string honorific(const std::string& wrong, const std::string& correct) {
  return "「" + wrong + "」は「" + correct + "」の途中で切れた形です。登録すると「" + wrong + "ん」のような正しい文まで壊れます。";
}

struct Case {
  std::string wrong;
  std::string correct;
  std::optional<std::string> expected;
};

TEST(DictionaryEntryProblem, EachRuleAnswersWithItsMessage) {
  const Case cases[] = {
      // both texts needed
      {"   ", "田中", BOTH},
      {"田中", "", BOTH},
      {"\u3000", "\t", BOTH},
      // the same after trimming
      {"田中", "田中", SAME},
      {"田中 ", "田中", SAME},
      // the wrong form inside its own correction; the messages quote trimmed texts
      {"田中さ", "田中さん", contained("田中さん", "田中さ")},
      {" 田中さ\u3000", "田中さん ", contained("田中さん", "田中さ")},
      {"クラ", "クラウド", contained("クラウド", "クラ")},
      // ASCII digits, in either text
      {"第3会議室", "第三会議室", DIGITS},
      {"エーフォー", "A4", DIGITS},
      {"第\uFF13会議室", "第三会議室", std::nullopt},  // a full-width digit is no digit here
      // cut in the okurigana
      {"田中ん", "田中さん", okurigana("田中ん")},
      {"書き", "描き", okurigana("書き")},
      {"人々が", "人たちが", okurigana("人々が")},
      // cut in the honorific
      {"たなかん", "たなかさん", honorific("たなかん", "たなかさん")},
      {"田中サ", "田中さん", honorific("田中サ", "田中さん")},
      {"佐藤x", "佐藤様", honorific("佐藤x", "佐藤様")},
      {"鈴木ち", "鈴木ちゃん", contained("鈴木ちゃん", "鈴木ち")},
      // acceptable pairs
      {"山田さ", "田中さん", std::nullopt},  // ends with a beginning of the honorific of the correct form
      {"くらうど", "クラウド", std::nullopt},  // hiragana only: no okurigana to cut
      {"田中くん", "田中君", std::nullopt},   // ends with an honorific; two characters beyond the stem
      {"斎藤", "齋藤", std::nullopt},
      {"ぐーぐる", "Google", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dictionary_entry_problem(c.wrong, c.correct), c.expected) << c.wrong << " -> " << c.correct;
    const auto command = dictionary::check_dictionary_term(c.wrong, c.correct);
    ASSERT_TRUE(command.ok());
    EXPECT_EQ(*command, c.expected) << c.wrong << " -> " << c.correct;
  }
}

class UpdateDictionaryTerm : public dictionary::testing::DictionaryFolders {};

TEST_F(UpdateDictionaryTerm, RefusedPairTouchesNoFile) {
  const auto result = dictionary::update_dictionary_term("田中さ", "田中さん");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), contained("田中さん", "田中さ"));
  EXPECT_FALSE(std::filesystem::exists(dictionary_file()));
}

TEST_F(UpdateDictionaryTerm, RefusesBeforeReadingADamagedFile) {
  write_dictionary("{not json");
  const auto result = dictionary::update_dictionary_term("同じ", "同じ");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), SAME);
}

TEST_F(UpdateDictionaryTerm, StoresAcceptedPairUntrimmed) {
  const auto result = dictionary::update_dictionary_term(" 鈴木 ", "スズキ");
  ASSERT_TRUE(result.ok()) << result.error();
  const dictionary::DictionaryData expected{{}, {{" 鈴木 ", "スズキ"}}};
  EXPECT_EQ(*result, expected);
  EXPECT_EQ(*dictionary::load_dictionary(), expected);
}

}  // namespace
