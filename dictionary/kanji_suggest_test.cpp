/*
 * Tests the kanji suggestion search over texts made of repeated phrases. Each table case sorts the
 * known forms, runs the indexed search, checks that its summary matches the plain scan's and
 * compares it with the expected line. A seeded random test compares the two searches field by
 * field on generated texts. A fixture test runs the whole command over a temporary dictionary,
 * voice profiles, participant setting and transcript files.
 */
#include "dictionary/kanji_suggest.hpp"

#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "base/utf8.hpp"
#include "dictionary/test_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using dictionary::KanjiSuggestion;
using dictionary::KnownForm;

// Any n of zero or less gives an empty string.
std::string times(const std::string& text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

std::string utf8(const std::u32string& chars) {
  std::string out;
  for (char32_t c : chars) base::utf8::append(out, c);
  return out;
}

// Each decode moves pos past one character, and its result is used directly, so every string given
// here is valid UTF-8.
std::u32string chars(const std::string& utf8) {
  std::u32string out;
  for (std::size_t pos = 0; pos < utf8.size();) out.push_back(*base::utf8::decode(utf8, pos));
  return out;
}

// "wrong>correct wrong_count/correct_count vN [p]" per suggestion, in order.
std::string summary(const std::vector<KanjiSuggestion>& list) {
  std::string out;
  for (const auto& s : list) {
    // The separator goes only between entries, so an empty list gives "" and matches the cases
    // that expect no proposal; one entry reads like "佐籐さん>佐藤さん 10/50 v2 p".
    out += fmt::format("{}{}>{} {}/{} v{}{}", out.empty() ? "" : "; ", s.wrong, s.correct, s.wrong_count,
                       s.correct_count, s.slot_variety, s.person_like ? " p" : "");
  }
  return out;
}

// The indexed search, checked against the plain scan on every call.
std::vector<KanjiSuggestion> suggest(const std::string& text, std::vector<KnownForm> forms,
                                     const std::set<std::string>& existing = {}) {
  // Both searches take the forms sorted and one per text, as sort_known_forms leaves them.
  dictionary::sort_known_forms(forms);
  const auto x = chars(text);
  auto indexed = dictionary::build_kanji_suggestions(x, forms, existing);
  // Comparing summaries rather than structs prints both lists readably when the two searches
  // disagree.
  EXPECT_EQ(summary(indexed), summary(dictionary::build_kanji_suggestions_direct(x, forms, existing)));
  return indexed;
}

TEST(KanjiSuggestions, Filters) {
  const std::string sato = "佐藤さんが来た。";
  const std::string ichiro = "佐藤一郎、";
  // The cases come in pairs on either side of a bound: 10 variants against 50 correct is proposed
  // but against 49 is not; 60 of 400 passes and 61 does not; a person-like form needs 3 variants
  // while a plain term passes with 2; six other characters in one position (variety 7) pass and
  // seven (variety 8) do not. Equal counts and variety fall back to byte order of the wrong form,
  // as the seven-character case shows.
  const struct {
    const char* what;
    std::string text;
    std::vector<KnownForm> forms;
    std::set<std::string> existing;
    const char* expected;
  } cases[] = {
      {"50 against 10", times(sato, 50) + times("佐籐さんが来た。", 10), {{"佐藤さん", true}}, {},
       "佐籐さん>佐藤さん 10/50 v2 p"},
      {"49 against 10", times(sato, 49) + times("佐籐さんが来た。", 10), {{"佐藤さん", true}}, {}, ""},
      {"already in the dictionary", times(sato, 50) + times("佐籐さんが来た。", 10), {{"佐藤さん", true}},
       {"佐籐さん"}, ""},
      {"two characters never", times("佐藤、", 50) + times("佐籐、", 5), {{"佐藤", false}}, {}, ""},
      {"three characters can", times("佐藤氏、", 50) + times("佐籐氏、", 5), {{"佐藤氏", false}}, {},
       "佐籐氏>佐藤氏 5/50 v2"},
      {"の in the first position", times(ichiro, 20) + times("の藤一郎、", 2), {{"佐藤一郎", false}}, {}, ""},
      {"の in the middle", times(ichiro, 20) + times("佐の一郎、", 2), {{"佐藤一郎", false}}, {},
       "佐の一郎>佐藤一郎 2/20 v2"},
      {"other kanji in the first position", times(ichiro, 20) + times("左藤一郎、", 2), {{"佐藤一郎", false}}, {},
       "左藤一郎>佐藤一郎 2/20 v2"},
      {"no kanji left", times("スマホ用、", 50) + times("スマホよ、", 3), {{"スマホ用", false}}, {}, ""},
      {"a kanji left", times("スマホ用、", 50) + times("スマホ要、", 3), {{"スマホ用", false}}, {},
       "スマホ要>スマホ用 3/50 v2"},
      {"61 times never", times(ichiro, 400) + times("佐籐一郎、", 61), {{"佐藤一郎", false}}, {}, ""},
      {"60 times", times(ichiro, 400) + times("佐籐一郎、", 60), {{"佐藤一郎", false}}, {},
       "佐籐一郎>佐藤一郎 60/400 v2"},
      {"person-like twice", times(ichiro, 20) + times("佐籐一郎、", 2), {{"佐藤一郎", true}}, {}, ""},
      {"person-like three times", times(ichiro, 20) + times("佐籐一郎、", 3), {{"佐藤一郎", true}}, {},
       "佐籐一郎>佐藤一郎 3/20 v2 p"},
      {"term twice", times(ichiro, 10) + times("佐籐一郎、", 2), {{"佐藤一郎", false}}, {},
       "佐籐一郎>佐藤一郎 2/10 v2"},
      {"another honorific", times(sato, 50) + times("佐藤くんが来た。", 5), {{"佐藤さん", true}}, {}, ""},
      {"punctuation and blanks do not count", times(ichiro, 20) + "佐藤、郎 佐藤 郎 佐藤。郎\n佐藤\n郎" +
       times("佐籐一郎、", 2), {{"佐藤一郎", false}}, {}, "佐籐一郎>佐藤一郎 2/20 v2"},
      {"seven characters in a position",
       times(ichiro, 100) + "佐藤二郎、佐藤三郎、佐藤四郎、佐藤五郎、佐藤六郎、佐藤七郎、", {{"佐藤一郎", false}}, {},
       "佐藤七郎>佐藤一郎 1/100 v7; 佐藤三郎>佐藤一郎 1/100 v7; 佐藤二郎>佐藤一郎 1/100 v7; "
       "佐藤五郎>佐藤一郎 1/100 v7; 佐藤六郎>佐藤一郎 1/100 v7; 佐藤四郎>佐藤一郎 1/100 v7"},
      {"eight characters in a position",
       times(ichiro, 100) + "佐藤二郎、佐藤三郎、佐藤四郎、佐藤五郎、佐藤六郎、佐藤七郎、佐藤八郎、",
       {{"佐藤一郎", false}}, {}, ""},
      {"the more frequent form names the proposal",
       times(ichiro, 20) + times("佐藤二郎、", 30) + times("佐藤三郎、", 2), {{"佐藤一郎", false}, {"佐藤二郎", false}},
       {}, "佐藤三郎>佐藤二郎 2/30 v3"},
      {"most frequent first, then least variety",
       times(ichiro, 100) + times("佐籐一郎、", 3) + times("佐藤一朗、", 4) + "佐藤一部、" + times("鈴木花子。", 50) +
           times("鈴本花子。", 4),
       {{"佐藤一郎", false}, {"鈴木花子", false}}, {},
       "鈴本花子>鈴木花子 4/50 v2; 佐藤一朗>佐藤一郎 4/100 v3; 佐籐一郎>佐藤一郎 3/100 v2; 佐藤一部>佐藤一郎 1/100 v3"},
      {"no text", "", {{"佐藤一郎", false}}, {}, ""},
      {"no forms", times(ichiro, 20) + "佐籐一郎", {}, {}, ""},
  };
  // The case name is attached to a failure, since all cases share one EXPECT.
  for (const auto& c : cases) EXPECT_EQ(summary(suggest(c.text, c.forms, c.existing)), c.expected) << c.what;
}

// The two 佐藤 entries merge into one flagged entry because one source flagged it, the two 田中
// entries merge unflagged, and "ab" sorts first because ASCII bytes are below every byte of a
// multibyte UTF-8 character.
TEST(KanjiSuggestions, KnownFormsAreSortedAndKeptOnceFlaggedWhenAnySourceFlagsThem) {
  std::vector<KnownForm> forms = {{"佐藤", false}, {"田中", false}, {"佐藤", true}, {"ab", false}, {"田中", false}};
  dictionary::sort_known_forms(forms);
  std::string listed;
  for (const auto& f : forms) listed += f.text + (f.person_like ? "+ " : " ");
  EXPECT_EQ(listed, "ab 佐藤+ 田中 ");
}

// The indexed search gives exactly the plain scan's answer on random text
// made of few characters with the known forms planted in it, whole and with
// one character changed, so that near-misses, overlaps, repeated characters
// within a form, crowded positions and every filter occur.
TEST(KanjiSuggestions, IndexedSearchMatchesThePlainScan) {
  // Forms are drawn from the first ten entries only, so they never contain 、, a blank or a
  // newline, while the filler between them can.
  const std::vector<std::string> alphabet = {"佐", "藤", "籐", "一", "郎", "さ", "ん", "の", "田", "中", "、", " ", "\n"};
  // A fixed seed makes every failing round reproducible by its number.
  std::mt19937 random(7);
  std::size_t proposals = 0;
  for (int round = 0; round < 60; ++round) {
    std::vector<KnownForm> forms;
    for (int f = 0; f < 8; ++f) {
      std::string form;
      // Forms are 2 to 5 characters long, so the two-character ones also exercise the rule that
      // such forms are never proposed.
      const int n = 2 + static_cast<int>(random() % 4);
      for (int i = 0; i < n; ++i) form += alphabet[random() % 10];
      forms.push_back({form, random() % 2 == 0});
    }
    std::string text;
    const int tokens = 200 + static_cast<int>(random() % 1500);
    for (int t = 0; t < tokens; ++t) {
      // About 55 in 100 tokens are a whole form, 10 are that form with one character replaced by
      // any alphabet entry (possibly the same one), and the rest are a single alphabet entry.
      const auto roll = random() % 100;
      const auto form = chars(forms[random() % forms.size()].text);
      if (roll < 55) {
        text += utf8(form);
      } else if (roll < 65) {
        auto variant = form;
        variant[random() % variant.size()] = chars(alphabet[random() % alphabet.size()])[0];
        text += utf8(variant);
      } else {
        text += alphabet[random() % alphabet.size()];
      }
    }
    dictionary::sort_known_forms(forms);
    // Marking the first sorted form as already in the dictionary exercises the existing-wrong
    // filter in each round.
    const std::set<std::string> existing = {forms[0].text};
    const auto x = chars(text);
    const auto indexed = dictionary::build_kanji_suggestions(x, forms, existing);
    // The defaulted operator== compares every field, including counts and the person flag.
    EXPECT_EQ(indexed, dictionary::build_kanji_suggestions_direct(x, forms, existing)) << "round " << round;
    proposals += indexed.size();
  }
  EXPECT_GT(proposals, 100u);  // the comparison saw real answers
}

// data() is the folder the base fixture's QUELLON_DATA_DIR names, and transcripts are written into
// its output folder, where the command looks for them.
class KanjiCommand : public dictionary::testing::DictionaryFolders {
 protected:
  fs::path data() const { return temp_.path() / "data"; }
  void transcript(const std::string& name, const std::string& text) const {
    base::testing::write(data() / "output" / name, text);
  }
  // Goes through to_json, so the expected strings show the field order and names of the written
  // form.
  static std::string suggestions() {
    return base::json::dump_compact(base::json::Ordered(dictionary::suggest_dictionary_kanji()));
  }
};

TEST_F(KanjiCommand, KnownFormsComeFromTermsVoicesAndParticipants) {
  // Known forms come from terms, voices and participants; "people" is not among them, so 佐藤一郎 is
  // never proposed. The entries 5 and "" add no forms, and the honorific makes 高橋さん person-like.
  write_dictionary(R"({"people":{"さとう":"佐藤一郎"},"terms":{"すずき":"鈴木花子","たかはし":"高橋さん",)"
                   R"("高橋様":"高橋さん","x":5,"y":""}})");
  base::testing::write(data() / "speaker_profiles.json", R"({"山田太郎":{"count":1}})");
  // Blanks and both kinds of comma are stripped, giving 小林次郎 and 中村三郎 as participant forms.
  base::testing::write(data() / "settings.json", R"({"default_participants":" 小林次郎 、,中村三郎 ,"})");
  transcript("transcript_1.txt", times("佐藤一郎、鈴木花子、高橋さん、山田太郎、小林次郎、中村三郎、", 20));
  // Each wrong form twice: enough for a term without an honorific only.
  transcript("transcript_2.txt",
             times("佐籐一郎、鈴本花子、高槁さん、山田大郎、小林次朗、中村三朗、", 2));
  // Over the size bound: never read.
  transcript("transcript_3.txt", times("鈴本花子、", 40001));
  // The count of 2 shows transcript_3 was skipped: 40001 copies of 15 bytes make 600015 bytes,
  // over the 400000-byte bound.
  EXPECT_EQ(suggestions(),
            R"([{"wrong":"鈴本花子","correct":"鈴木花子","wrong_count":2,"correct_count":20,"slot_variety":2,)"
            R"("person_like":false}])");

  // Three variants each now meet the person-like threshold, so the voice, participant and
  // honorific forms join the plain term.
  transcript("transcript_2.txt", times("佐籐一郎、鈴本花子、高槁さん、山田大郎、小林次朗、中村三朗、", 3));
  const auto list = dictionary::suggest_dictionary_kanji();
  std::set<std::string> proposed;
  // A set is compared, so the proposals' order does not matter here.
  for (const auto& s : list) proposed.insert(s.wrong + ">" + s.correct + (s.person_like ? " p" : ""));
  EXPECT_EQ(proposed, (std::set<std::string>{"鈴本花子>鈴木花子", "高槁さん>高橋さん p", "山田大郎>山田太郎 p",
                                             "小林次朗>小林次郎 p", "中村三朗>中村三郎 p"}));
}

TEST_F(KanjiCommand, FilesAreJoinedWithANewlineAndNothingFoundIsEmpty) {
  write_dictionary(R"({"people":{},"terms":{"a":"佐藤一郎"}})");
  EXPECT_EQ(suggestions(), "[]");
  // A form cut at the end of one file does not continue into the next,
  // whichever order the folder lists them in.
  for (int i = 0; i < 2; ++i) transcript(fmt::format("transcript_{}.txt", i), "郎、" + times("佐藤一郎、", 20) + "佐籐一");
  EXPECT_EQ(suggestions(), "[]");
  // An unparseable dictionary gives no forms and an empty list, not an error.
  write_dictionary("{broken");
  EXPECT_EQ(suggestions(), "[]");
}

}  // namespace
