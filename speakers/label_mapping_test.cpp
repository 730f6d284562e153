/*
 * Tests for label mapping and the similar-profile search. map_labels is driven by vectors built
 * with `at`, so each cosine sits just above or below the 0.96 floor or the 0.03 margin. Embeddings
 * files are written into a test data folder and read back through parse_embeddings and
 * map_speaker_labels, including each of their error texts. One test swaps a folder for a link
 * during reads. The profile search is checked against hand-picked cosines and against a plain
 * pairwise sum over random vectors.
 */
#include "speakers/label_mapping.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <random>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "speakers/output_paths.hpp"
#include "speakers/test_support.hpp"

namespace {

using speakers::EmbeddingEntries;
using speakers::Vector;
using speakers::testing::DataFolder;

// A unit vector whose cosine with [1, 0] is `c`.
Vector at(double c) { return {c, std::sqrt(1 - c * c)}; }

TEST(MapLabels, KeepsOnlyConfidentUnambiguousMatches) {
  const Vector x{1, 0};
  // In the contest case, both old labels pick N0: S0 scores 0.97 against N0 and about 0.24 against
  // N1, while S1 scores 0.99 against N0 and about 0.14 against N1. S1 is stronger and claims N0,
  // and S0 is then dropped.
  const struct {
    const char* what;
    EmbeddingEntries old_entries, new_entries;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"a single new speaker: second counts as 0", {{"S0", x}}, {{"N0", at(0.965)}}, {{"S0", "N0"}}},
      {"below 0.96", {{"S0", x}}, {{"N0", at(0.955)}}, {}},
      {"margin 0.02 is too small", {{"S0", x}}, {{"N0", at(0.97)}, {"N1", at(0.95)}}, {}},
      {"margin 0.04 is enough", {{"S0", x}}, {{"N0", at(0.93)}, {"N1", at(0.97)}}, {{"S0", "N1"}}},
      {"stronger candidate claims the label; the loser gets no second choice",
       {{"S0", at(0.97)}, {"S1", at(0.99)}},
       {{"N0", x}, {"N1", {0, 1}}},
       {{"S1", "N0"}}},
      {"lengths differ: similarity 0", {{"S0", {1, 0, 0}}}, {{"N0", x}}, {}},
      {"no new entries", {{"S0", x}}, {}, {}},
      {"zero vector", {{"S0", {0, 0}}}, {{"N0", x}}, {}},
  };
  // Whole maps are compared, so an extra or missing key fails, and `what` names the failing case.
  for (const auto& c : cases) EXPECT_EQ(speakers::map_labels(c.old_entries, c.new_entries), c.expected) << c.what;
}

TEST(MapSpeakerLabels, ReadsEmbeddingsFilesFromTheOutputFolder) {
  DataFolder data;
  const auto out = data.output();
  base::testing::write(out / "embeddings_1.json",
                       R"({"SPEAKER_01": {"embedding": [0, 1]}, "SPEAKER_00": [1, 0, "x"], "SPEAKER_02": ["a"], "SPEAKER_03": 4})");
  base::testing::write(out / "embeddings_2.json", R"({"SPEAKER_05": [1, 0.01], "SPEAKER_06": [0.01, 1]})");
  auto entries = speakers::parse_embeddings(out / "embeddings_1.json");
  ASSERT_TRUE(entries.ok()) << entries.error();
  // Entries come back sorted by label, though the file lists SPEAKER_01 first. The "x" is dropped
  // from SPEAKER_00's list, and SPEAKER_02 and SPEAKER_03 yield no entry.
  EXPECT_EQ(*entries, (EmbeddingEntries{{"SPEAKER_00", {1, 0}}, {"SPEAKER_01", {0, 1}}}));
  auto mapping = speakers::map_speaker_labels(out / "embeddings_1.json", out / "embeddings_2.json");
  ASSERT_TRUE(mapping.ok());
  // Against [1, 0], SPEAKER_05 scores about 0.99995 and SPEAKER_06 about 0.01, so the margin is
  // far above 0.03. SPEAKER_01 mirrors this.
  EXPECT_EQ(*mapping, (std::map<std::string, std::string>{{"SPEAKER_00", "SPEAKER_05"}, {"SPEAKER_01", "SPEAKER_06"}}));

  base::testing::write(out / "embeddings_3.json", "[1]");
  base::testing::write(out / "embeddings_4.json", "{");
  base::testing::write(data.dir / "elsewhere" / "embeddings_5.json", "{}");
  // "[1]" is valid JSON but not an object, so it takes the format error rather than the
  // broken-file one.
  EXPECT_EQ(speakers::parse_embeddings(out / "embeddings_3.json").error(), "embeddings の形式が不正です");
  EXPECT_TRUE(speakers::parse_embeddings(out / "embeddings_4.json").error().starts_with("embeddings が壊れています ("));
  // The old file is read first, so its failure is the answer and the new file is never read.
  EXPECT_EQ(speakers::map_speaker_labels(out / "missing.json", out / "embeddings_2.json").error(),
            "embeddings の読み込みに失敗しました (No such file or directory (os error 2))");
  // The file exists but lies outside the output folder, so the read is refused. Only the prefix is
  // checked, because the rest is the system's text.
  EXPECT_TRUE(speakers::parse_embeddings(data.dir / "elsewhere" / "embeddings_5.json")
                  .error()
                  .starts_with("embeddings の読み込みに失敗しました ("));
}

// A folder on the way to a run file swapped for a link to an outside folder
// while it is read: what is read is what the check opened, so no read
// returns the outside file's text.
TEST(MapSpeakerLabels, AFolderSwappedForALinkDuringTheReadsNeverLeadsOutside) {
  DataFolder data;
  const auto out = data.output();
  const std::string mine = R"({"SPEAKER_00": [1, 0]})";
  base::testing::write(out / "sub" / "embeddings_1.json", mine);
  base::testing::write(data.dir / "outside" / "embeddings_1.json", R"({"OUTSIDE": [0, 1]})");
  // The link must exist first, so that each RENAME_EXCHANGE swaps two existing names, leaving
  // `sub` alternately the real folder and the link to outside.
  std::filesystem::create_directory_symlink(data.dir / "outside", out / "swap");
  const auto sub = out / "sub", swap = out / "swap";
  const auto file = sub / "embeddings_1.json";
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done) ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
  });
  int read_mine = 0, read_outside = 0;
  for (int i = 0; i < 5000; ++i) {
    // Only successful reads are tallied. A read taken while `sub` is the link has to fail rather
    // than follow it.
    if (auto text = speakers::read_in_output(file)) {
      if (*text == mine) ++read_mine;
      if (text->find("OUTSIDE") != std::string::npos) ++read_outside;
    }
    if (auto entries = speakers::parse_embeddings(file)) {
      for (const auto& [label, vector] : *entries) {
        if (label == "OUTSIDE") ++read_outside;
        if (label == "SPEAKER_00") ++read_mine;
      }
    }
  }
  done = true;
  swapper.join();
  EXPECT_EQ(read_outside, 0);
  // At least one real read proves the loop did work, so a zero outside count is not just every
  // read failing.
  EXPECT_GT(read_mine, 0);
}

TEST(Centroid, AveragesTheSamplesAsLongAsTheFirst) {
  // The length-3 sample is skipped, so the mean is of the first two: (1+3)/2 = 2, and so on.
  EXPECT_EQ(speakers::centroid({{1, 2, 3, 4}, {3, 4, 5, 6}, {100, 100, 100}}), (Vector{2, 3, 4, 5}));
  EXPECT_FALSE(speakers::centroid({}));
  // An empty first sample gives none, even though a usable one follows.
  EXPECT_FALSE(speakers::centroid({{}, {1}}));
}

TEST(FindSimilarSpeakerProfiles, PairsCentroidsFromTheThresholdUpMostAlikeFirst) {
  DataFolder data;
  // [17, 10, 3, 1, 1] has length 20, so its cosine with e1 is exactly 0.85.
  data.put_profiles(R"({
    "A": {"samples": [[1, 0, 0, 0, 0]]},
    "B": {"samples": [[17, 10, 3, 1, 1]]},
    "C": {"samples": [[1, 0.1, 0, 0, 0], [1, -0.1, 0, 0, 0], [1, 2]]},
    "D": {"samples": [{"embedding": [1, 0, 0, 0, 0]}]},
    "E": {"samples": [[0, 0, 0, 0, 0]]},
    "F": "not a profile",
    "G": {"samples": [[0, 0, 0, 0, 1]]}
  })");
  auto pairs = speakers::find_similar_speaker_profiles();
  // C's third sample has the wrong length, so C's centre is exactly [1, 0, 0, 0, 0]. E's zero
  // centre is left out, F is not an object, and G scores 0 with A and C and 0.05 with B. D forms
  // no pair.
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[0].a, "A");
  EXPECT_EQ(pairs[0].b, "C");
  EXPECT_DOUBLE_EQ(pairs[0].similarity, 1.0);
  // Equal similarities keep the name order of the pairs.
  EXPECT_EQ(pairs[1].a, "A");
  EXPECT_EQ(pairs[1].b, "B");
  // 17 / (1 * 20) rounds to the same double as the literal 0.85, so exact equality holds and the ≥
  // threshold admits it.
  EXPECT_EQ(pairs[1].similarity, 0.85);
  EXPECT_EQ(pairs[2].a, "B");
  EXPECT_EQ(pairs[2].b, "C");
  EXPECT_EQ(pairs[2].similarity, 0.85);
  // The keys come out in the order a, b, similarity.
  EXPECT_EQ(speakers::to_json(pairs[1]).dump(), R"({"a":"A","b":"B","similarity":0.85})");
}

// Profiles of two lengths interleaved, with a zero voice among them, so the
// comparison takes both its four-at-once and its one-at-a-time paths: every
// pair must come out exactly as a plain in-order sum gives it.
TEST(FindSimilarProfiles, ComparesInBlocksWithTheSameResultsAsOnePairAtATime) {
  // A fixed seed gives the same vectors on every run.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> noise(0, 0.25);
  speakers::ProfileMap map;
  std::vector<std::pair<std::string, Vector>> centres;
  for (int p = 0; p < 23; ++p) {
    // Four profiles (p = 3, 8, 13, 18) have 6 values amid 64-value ones, so blocks meet unequal
    // lengths to skip.
    const std::size_t dims = p % 5 == 3 ? 6 : 64;
    Vector v(dims);
    for (std::size_t i = 0; i < dims; ++i) v[i] = p == 11 ? 0 : 1 + noise(rng);
    const std::string name = "person_" + std::to_string(100 + p);
    map[name] = base::json::Sorted{{"samples", base::json::Sorted::array({base::json::Sorted(v)})}};
    // The zero profile is left out of the reference because it can never pair.
    if (p != 11) centres.emplace_back(name, v);
  }
  std::vector<std::tuple<std::string, std::string, double>> expected;
  for (std::size_t i = 0; i < centres.size(); ++i)
    for (std::size_t j = i + 1; j < centres.size(); ++j) {
      const Vector &x = centres[i].second, &y = centres[j].second;
      if (x.size() != y.size()) continue;
      // Separate in-order sums match dot and squared_norm. A one-sample centroid divides by 1, so
      // it equals the sample.
      double d = 0, nx = 0, ny = 0;
      for (std::size_t k = 0; k < x.size(); ++k) d += x[k] * y[k];
      for (double v : x) nx += v * v;
      for (double v : y) ny += v * v;
      const double s = d / (std::sqrt(nx) * std::sqrt(ny));
      if (s >= speakers::similar_profile_threshold) expected.emplace_back(centres[i].first, centres[j].first, s);
    }
  // This is the same stable sort the code uses, so equal similarities keep their pair order here
  // too.
  std::stable_sort(expected.begin(), expected.end(), [](const auto& l, const auto& r) { return std::get<2>(l) > std::get<2>(r); });
  ASSERT_GT(expected.size(), 100u);
  std::vector<std::tuple<std::string, std::string, double>> got;
  for (const auto& pair : speakers::find_similar_profiles(map)) got.emplace_back(pair.a, pair.b, pair.similarity);
  // The doubles must match exactly, not just nearly.
  EXPECT_EQ(got, expected);
}

}  // namespace
