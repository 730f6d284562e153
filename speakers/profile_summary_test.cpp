#include "speakers/profile_summary.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "speakers/test_support.hpp"

namespace {

using speakers::ProfileSummaries;
using speakers::testing::DataFolder;

// What the commands read from the tree of `load_profiles_file`, for the same
// text: the summary reader must agree with it on every document.
std::optional<ProfileSummaries> through_the_tree(const std::string& text, const std::filesystem::path& file) {
  base::testing::write(file, text);
  auto loaded = speakers::load_profiles_file(file);
  if (loaded.state != speakers::ProfileFileState::ok) return std::nullopt;
  ProfileSummaries out;
  for (const auto& [name, profile] : loaded.profiles) {
    speakers::ProfileSummary row{.name = name, .is_object = profile.is_object()};
    if (profile.is_object()) {
      auto count = profile.find("count");
      row.count = speakers::count_of(count == profile.end() ? nullptr : &*count);
      if (auto date = profile.find("updated_at"); date != profile.end() && date->is_string())
        row.updated_at = date->get<std::string>();
      row.samples = speakers::parse_samples(profile);
    }
    out.push_back(std::move(row));
  }
  return out;
}

void expect_same(const ProfileSummaries& got, const ProfileSummaries& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].is_object, want[i].is_object);
    EXPECT_EQ(got[i].count, want[i].count);
    EXPECT_EQ(got[i].updated_at, want[i].updated_at);
    EXPECT_EQ(got[i].samples, want[i].samples);
  }
}

TEST(ProfileSummaries, ReadEveryDocumentAsTheJsonTreeDoes) {
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  const std::vector<std::string> documents = {
      "{}",
      R"({"a": {"samples": [[1, 2.5, -3e2], [0, 0]], "count": 3, "updated_at": "2025-01-02", "x": {"y": [1]}}})",
      // Samples of other forms are skipped; non-numeric elements dropped;
      // nested arrays inside a sample are not numbers.
      R"({"a": {"samples": [{"embedding": [1]}, 5, "s", [1, "x", null, true, [9], {"k": 2}, 2]]}})",
      // Counts: unsigned beyond the signed range, a float, a string, a
      // negative integer, an integer too large for 64 bits.
      R"({"a": {"count": 18446744073709551615}, "b": {"count": 1.5}, "c": {"count": "3"},
          "d": {"count": -4}, "e": {"count": 123456789012345678901234}})",
      // Profiles that are not objects, and a date that is not a string.
      R"({"n": 7, "s": "x", "l": [[1, 2]], "z": null, "o": {"updated_at": 20250102, "samples": {"0": [1]}}})",
      // The last of repeated keys counts, at the top and inside a profile.
      R"({"a": {"samples": [[1]], "count": 2}, "a": {"count": 5, "count": 6, "samples": [[2]], "samples": 4}})",
      R"({"a": 1, "a": {"samples": [[3]], "updated_at": "x", "updated_at": null}})",
      "{\"日本\": {\"samples\": [[1]]}, \"B\": {}, \"b\": {}}",
      "{\"a\": " + deep + "}",
  };
  DataFolder data;
  for (const auto& text : documents) {
    SCOPED_TRACE(text);
    auto want = through_the_tree(text, data.profiles());
    ASSERT_TRUE(want.has_value());
    auto got = speakers::parse_profile_summaries(text);
    ASSERT_TRUE(got.has_value());
    expect_same(*got, *want);
  }

  const std::vector<std::string> refused = {
      "", "[]", "7", "\"a\"", "null", "{\"a\": 1", "{\"a\": 1} x", "{\"a\": 1,}", "{\"a\": \"\xff\"}",
      "{\"a\": " + too_deep + "}",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(through_the_tree(text, data.profiles()).has_value());
    EXPECT_FALSE(speakers::parse_profile_summaries(text).has_value());
  }
}

TEST(ProfileSummaries, KeepTheReadingWhileTheFileIsUnchangedAndSeeEveryReplacement) {
  DataFolder data;
  EXPECT_TRUE(speakers::read_profile_summaries(data.profiles())->empty());

  data.put_profiles(R"({"a": {"samples": [[1, 2]]}})");
  auto first = speakers::read_profile_summaries(data.profiles());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(speakers::read_profile_summaries(data.profiles()), first);

  // An atomic replacement of the same size and the same modification time:
  // only the inode tells it apart.
  struct stat before {};
  ASSERT_EQ(::stat(data.profiles().c_str(), &before), 0);
  const auto replacement = data.dir / "data" / "replacement.json";
  base::testing::write(replacement, R"({"b": {"samples": [[3, 4]]}})");
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, replacement.c_str(), times, 0), 0);
  std::filesystem::rename(replacement, data.profiles());
  auto second = speakers::read_profile_summaries(data.profiles());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(second->front().name, "b");

  // Rewritten in place with the same size: the modification time tells.
  struct stat now {};
  ASSERT_EQ(::stat(data.profiles().c_str(), &now), 0);
  data.put_profiles(R"({"c": {"samples": [[5, 6]]}})");
  timespec later[2] = {now.st_atim, now.st_mtim};
  later[1].tv_nsec = (later[1].tv_nsec + 1) % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, data.profiles().c_str(), later, 0), 0);
  EXPECT_EQ(speakers::read_profile_summaries(data.profiles())->front().name, "c");

  // A damaged or vanished file reads as no profiles.
  data.put_profiles("{\"a\": ");
  EXPECT_TRUE(speakers::read_profile_summaries(data.profiles())->empty());
  std::filesystem::remove(data.profiles());
  EXPECT_TRUE(speakers::read_profile_summaries(data.profiles())->empty());
}

}  // namespace
