// The transcripts that the dictionary's figures and suggestions read come
// from the output folder opened once per listing by the rule: an `output`
// link to a place the rule never uses gives none, and a link swapped while
// they are read never yields a file of the home folder.
#include "dictionary/stats_inputs.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/output_links_testing.hpp"
#include "base/testing.hpp"

namespace dictionary {
namespace {

namespace fs = std::filesystem;
using base::testing::LinkedOutput;
using base::testing::write;

std::vector<std::string> texts() {
  std::vector<std::string> out;
  for_each_transcript([&](TranscriptText& file) { out.push_back(file.text); });
  return out;
}

void plant(const fs::path& folder, const std::string& text) {
  write(folder / "transcript_1.txt", text);
  write(folder / "notes.txt", "not a transcript");
}

TEST(StatsInputs, TranscriptsOfAnOutputFolderTheRuleDoesNotUseAreNone) {
  LinkedOutput d;
  plant(d.disk(), "ours");
  plant(d.home(), "the home's");
  plant(d.home() / ".quellon", "beside the data");
  EXPECT_EQ(texts(), std::vector<std::string>{"ours"});
  EXPECT_EQ(transcript_bytes_listed(), 4u);
  // A link in the folder that leads out of it is listed but not read.
  fs::create_symlink(d.home() / "transcript_1.txt", d.disk() / "transcript_2.txt");
  EXPECT_EQ(texts(), std::vector<std::string>{"ours"});
  for (const auto& place : d.unusable()) {
    SCOPED_TRACE(place.what);
    d.link_output(place.target);
    EXPECT_TRUE(texts().empty());
    EXPECT_EQ(transcript_bytes_listed(), 0u);
  }
}

// The figures are made often over a folder that holds every meeting's other
// files too: both readers look at transcript names alone.
TEST(StatsInputs, OnlyTranscriptNamesAreLookedAt) {
  if (!base::fs::ListingLooks::recorded()) GTEST_SKIP() << "this build does not record what a listing looks at";
  LinkedOutput d;
  plant(d.disk(), "ours");
  for (const char* other : {"meeting_1.flac", "summary_1.md", "embeddings_1.json", "transcript_1.txt.bak"})
    write(d.disk() / other, "other");
  const struct {
    const char* reader;
    std::function<void()> read;
  } readers[] = {{"texts", [] { EXPECT_EQ(texts(), std::vector<std::string>{"ours"}); }},
                 {"bytes", [] { EXPECT_EQ(transcript_bytes_listed(), 4u); }}};
  for (const auto& r : readers) {
    SCOPED_TRACE(r.reader);
    const base::fs::ListingLooks looks;
    r.read();
    EXPECT_EQ(looks.names(), std::vector<std::string>{"transcript_1.txt"});
  }
}

TEST(StatsInputs, ASwappedLinkNeverYieldsTheHomeFoldersTranscripts) {
  LinkedOutput d;
  plant(d.disk(), "ours");
  plant(d.home(), "the home's");
  const auto run = base::testing::while_swapping(d, [] {
    const auto read = texts();
    for (const auto& text : read) EXPECT_EQ(text, "ours");
    return !read.empty();
  });
  EXPECT_GT(run.swaps, 0);
  EXPECT_GT(run.used, 0);
  EXPECT_GT(run.refused, 0);
}

}  // namespace
}  // namespace dictionary
