/*
 * Checks the correction counting and the impact figures. Table cases pin down `count_corrections`,
 * and a seeded random test holds `CorrectionCounter` to a plain reference that masks pair by pair.
 * The `Impact` fixture writes a dictionary and transcripts with chosen modification times into a
 * temporary folder, then compares `dictionary_impact` and `count_term_occurrences` through their
 * JSON forms.
 */
#include "dictionary/impact.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "base/utf8.hpp"
#include "dictionary/test_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using dictionary::CorrectionCount;
using dictionary::CorrectionPair;
using Json = base::json::Ordered;

// In the last case 田中 is six UTF-8 bytes but two characters, so it is masked by two U+0000 and the
// two-null form matches once; a mask of six bytes would have given it three places.
TEST(CountCorrections, LongerFormsMaskTheirPlacesForShorterOnes) {
  const struct {
    const char* what;
    std::string text;
    std::vector<CorrectionPair> pairs;  // in the order to apply
    std::vector<CorrectionCount> expected;
  } cases[] = {
      {"AB inside ABC", "ABCAB", {{"ABC", "y"}, {"AB", "x"}}, {{"ABC", 1}, {"AB", 1}}},
      {"non-overlapping", "AAAAA", {{"AA", "x"}}, {{"AA", 2}}},
      {"japanese", "ミーテングとテングとテング", {{"ミーテング", "ミーティング"}, {"テング", "天狗"}},
       {{"ミーテング", 1}, {"テング", 2}}},
      {"no match is not listed", "田中さん", {{"佐藤", "x"}, {"田中", "y"}}, {{"田中", 1}}},
      {"empty wrong form never matches", "abc", {{"", "x"}}, {}},
      // One U+0000 per masked character, not per byte.
      {"mask counts characters", "田中", {{"田中", "x"}, {std::string("\0\0", 2), "y"}},
       {{"田中", 1}, {std::string("\0\0", 2), 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(dictionary::count_corrections(c.text, c.pairs), c.expected) << c.what;
}

// The rule as written, pair by pair over a working copy with each counted
// place replaced by one U+0000 per character: the one-pass counter must give
// the same answer on texts where forms overlap, nest and repeat.
std::vector<CorrectionCount> masked_pair_by_pair(std::string text, const std::vector<CorrectionPair>& pairs) {
  std::vector<CorrectionCount> counts;
  for (const auto& pair : pairs) {
    if (pair.wrong.empty()) continue;
    std::string next;
    std::uint64_t n = 0;
    std::size_t done = 0;
    // Each search resumes at `done`, the end of the last place, so overlapping places are skipped:
    // "AA" in "AAAAA" is found at 0 and 2, which gives the count of 2 that the table expects.
    for (std::size_t pos = text.find(pair.wrong); pos != std::string::npos; pos = text.find(pair.wrong, done)) {
      next += text.substr(done, pos - done);
      next.append(base::utf8::count_scalars(pair.wrong), '\0');
      done = pos + pair.wrong.size();
      ++n;
    }
    next += text.substr(done);
    text = std::move(next);
    // Pairs with no place are left out, as the counter does; a repeated form finds only masks
    // after its first pair and so is never listed twice.
    if (n > 0) counts.push_back({pair.wrong, n});
  }
  return counts;
}

TEST(CountCorrections, OnePassGivesWhatPairByPairMaskingGives) {
  // The Japanese letters are three bytes each and share lead bytes, so the byte automaton meets
  // partial matches that cross character boundaries.
  const std::vector<std::string> letters = {"A", "B", "C", "テ", "ン", "グ", "田", "中"};
  // The fixed seed makes every round reproducible.
  std::mt19937 random(20261215);
  auto word = [&](std::size_t max_length) {
    std::string w;
    const std::size_t length = 1 + random() % max_length;
    for (std::size_t i = 0; i < length; ++i) w += letters[random() % letters.size()];
    return w;
  };
  for (int round = 0; round < 500; ++round) {
    std::vector<CorrectionPair> pairs;
    const std::size_t forms = 1 + random() % 8;
    for (std::size_t i = 0; i < forms; ++i) pairs.push_back({word(4), "x"});
    // Longest first, as `dictionary_impact` orders its pairs; random forms may repeat or nest in
    // one another, which is where the one-pass counter could diverge from the reference.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
      return base::utf8::count_scalars(a.wrong) > base::utf8::count_scalars(b.wrong);
    });
    const std::string text = word(60);
    // The text is printed with any failure of this round.
    SCOPED_TRACE(text);
    const dictionary::CorrectionCounter counter(pairs);
    EXPECT_EQ(counter.count(text), masked_pair_by_pair(text, pairs));
  }
}

class Impact : public dictionary::testing::DictionaryFolders {
 protected:
  fs::path output() const { return temp_.path() / "data" / "output"; }
  // Both access and modification times are set, because the month of a correction comes from the
  // file's modification time.
  fs::path transcript(const std::string& name, const std::string& text, std::time_t modified = 1768478400) const {
    const fs::path path = output() / name;
    base::testing::write(path, text);
    const struct timespec times[2] = {{modified, 0}, {modified, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }
  // A compact dump keeps the member order, so each expected string checks order as well as values.
  static std::string impact() { return base::json::dump_compact(Json(dictionary::dictionary_impact())); }
};

// ABC is longer and so is counted first, masking its place; AB is then counted only at the end,
// giving 2 corrections. With both counts at 1, the top list keeps the ascending key order, AB
// before ABC. The "people" entry plays no part.
TEST_F(Impact, CountsOverlappingFormsOnce) {
  write_dictionary(R"({"people":{"AB":"q"},"terms":{"AB":"x","ABC":"y"}})");
  transcript("transcript_1.txt", "ABCAB");
  EXPECT_EQ(impact(),
            R"({"terms":2,"corrections":2,"voices":0,"transcripts":1,"monthly":[{"month":"2026-01","count":2}],)"
            R"("top":[{"wrong":"AB","correct":"x","count":1},{"wrong":"ABC","correct":"y","count":1}]})");
}

TEST_F(Impact, TranscriptFilter) {
  write_dictionary(R"({"people":{},"terms":{"田中":"x"}})");
  // 田中 takes six bytes, so the padding brings this file to exactly 400,000 bytes.
  const std::string padded = "田中" + std::string(400000 - 6, 'a');
  transcript("transcript_exact.txt", padded);               // 400,000 bytes: counted
  transcript("transcript_over.txt", padded + "a");          // 400,001 bytes: ignored entirely
  transcript("transcript_.txt", "田中");                    // 15 bytes of name: counted
  transcript("transcript_1.json", "田中");
  transcript("xtranscript_1.txt", "田中");
  transcript("transcript_bad.txt", "田中\xff");            // not UTF-8
  fs::create_directories(output() / "transcript_dir.txt");  // cannot be read
  const fs::path elsewhere = transcript("elsewhere.txt", "田中");
  fs::create_symlink(elsewhere, output() / "transcript_link.txt");         // followed
  fs::create_symlink(output() / "none", output() / "transcript_dead.txt");  // no metadata
  // Three files count: the exact-size file, the short name and the followed link.
  EXPECT_EQ(impact(), R"({"terms":1,"corrections":3,"voices":0,"transcripts":3,"monthly":[{"month":"2026-01","count":3}],)"
                      R"("top":[{"wrong":"田中","correct":"x","count":3}]})");
}

// In the first case B has 9 and A and C tie at 4, so the key order puts A before C. In the second
// case G has 2 and every other key has 1, so the list is G followed by the first four keys in
// ascending order, and the cap of five drops E and F.
TEST_F(Impact, TopIsOrderedByCountThenKeyAndCappedAtFive) {
  const struct {
    const char* terms;
    const char* text;
    const char* top_keys;
  } cases[] = {
      {R"({"A":"a","B":"b","C":"c"})", "A A A A B B B B B B B B B C C C C", "B A C"},
      {R"({"D":"d","F":"f","A":"a","G":"g","B":"b","C":"c","E":"e"})", "A B C D E F G G", "G A B C D"},
  };
  for (const auto& c : cases) {
    write_dictionary(std::string(R"({"people":{},"terms":)") + c.terms + "}");
    transcript("transcript_1.txt", c.text);
    auto value = Json::parse(impact());
    std::string keys;
    for (const auto& term : value["top"]) keys += (keys.empty() ? "" : " ") + term["wrong"].get<std::string>();
    EXPECT_EQ(keys, c.top_keys) << c.terms;
  }
}

TEST_F(Impact, WithoutADictionaryTranscriptsAndVoicesStillCount) {
  base::testing::write(temp_.path() / "data" / "speaker_profiles.json", R"({"田中":{},"佐藤":{}})");
  transcript("transcript_1.txt", "田中です");
  // The null entry writes nothing, so there is no dictionary file at all; the others are
  // unparsable, lack "terms", or hold "terms" as an array.
  const char* dictionaries[] = {nullptr, "not json", R"({"people":{}})", R"({"people":{},"terms":[]})"};
  for (const char* text : dictionaries) {
    if (text) write_dictionary(text);
    EXPECT_EQ(impact(), R"({"terms":0,"corrections":0,"voices":2,"transcripts":1,"monthly":[],"top":[]})")
        << (text ? text : "no file");
  }
}

TEST_F(Impact, UnusablePairsAndVoiceFiles) {
  // Only "ok" is usable: the empty key and the non-string values are dropped, so terms is 1 and
  // the one "ok" in the text is the only correction.
  write_dictionary(R"({"people":{},"terms":{"":"x","n":5,"o":null,"ok":"OK"}})");
  transcript("transcript_1.txt", "ok n o");
  const struct {
    const char* profiles;
    int voices;
  } cases[] = {{nullptr, 0}, {"[1,2]", 0}, {"{", 0}, {R"({"a":1})", 1}};
  for (const auto& c : cases) {
    if (c.profiles) base::testing::write(temp_.path() / "data" / "speaker_profiles.json", c.profiles);
    auto value = Json::parse(impact());
    EXPECT_EQ(value["terms"], 1);
    EXPECT_EQ(value["corrections"], 1);
    EXPECT_EQ(value["voices"], c.voices) << (c.profiles ? c.profiles : "none");
  }
}

TEST_F(Impact, MonthsAreLocalAndOnlyForFilesWithCorrections) {
  write_dictionary(R"({"people":{},"terms":{"田中":"x"}})");
  const std::time_t end_of_january_utc = 1769889600;  // 2026-01-31 20:00 UTC, 2026-02-01 05:00 in Tokyo
  transcript("transcript_1.txt", "田中 田中", end_of_january_utc);
  transcript("transcript_2.txt", "田中", 1764547200);  // 2025-12-01 00:00 UTC
  // This file has no correction, so it adds to transcripts but to no month.
  transcript("transcript_3.txt", "佐藤");
  const struct {
    const char* tz;
    const char* monthly;
  } cases[] = {
      {"UTC0", R"([{"month":"2025-12","count":1},{"month":"2026-01","count":2}])"},
      {"JST-9", R"([{"month":"2025-12","count":1},{"month":"2026-02","count":2}])"},
  };
  for (const auto& c : cases) {
    // The C library reads TZ only when tzset runs, so it is called after each change, and once
    // more after the loop to pick up the restored zone.
    base::testing::ScopedEnv tz("TZ", c.tz);
    ::tzset();
    auto value = Json::parse(impact());
    EXPECT_EQ(value["monthly"].dump(), c.monthly) << c.tz;
    EXPECT_EQ(value["transcripts"], 3);
  }
  ::tzset();
}

TEST_F(Impact, TermOccurrences) {
  transcript("transcript_1.txt", "田中と田中");
  transcript("transcript_2.txt", "田中さん");
  transcript("transcript_3.txt", "佐藤");
  const struct {
    const char* wrong;
    const char* expected;
  } cases[] = {
      {"田中", R"({"files":2,"hits":3})"},
      {" 田中\u3000", R"({"files":2,"hits":3})"},
      {"   ", R"({"files":0,"hits":0})"},
      {"鈴木", R"({"files":0,"hits":0})"},
  };
  for (const auto& c : cases) {
    auto found = dictionary::count_term_occurrences(c.wrong);
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(base::json::dump_compact(Json(*found)), c.expected) << c.wrong;
  }
}

TEST_F(Impact, TermOccurrencesFailWithTheListingError) {
  // The output folder is a file, so it cannot be listed.
  base::testing::write(output(), "");
  auto found = dictionary::count_term_occurrences("田中");
  ASSERT_FALSE(found.ok());
  EXPECT_NE(found.error(), "");
  EXPECT_EQ(dictionary::count_term_occurrences(" ").ok(), true);  // nothing is read for a blank form
  // `dictionary_impact` reports no transcripts where the listing fails, rather than an error.
  EXPECT_EQ(Json(dictionary::dictionary_impact())["transcripts"], 0);
}

}  // namespace
