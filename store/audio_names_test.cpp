/*
 * Checks the naming rules with tables of cases: twins added beside each audio path, run stamps cut
 * from generated names, converted copy names that stay fixed for one unchanged file and change
 * with its size or time, and private copy names that give back their writer's pid.
 */
#include "store/audio_names.hpp"

#include <fcntl.h>
#include <regex>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace store {
namespace {

TEST(AudioSiblings, AddsTheOtherExtensionKeepingCase) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{"x.WAV", "", "y.flac", "z.mp3"}, {"x.WAV", "x.flac", "y.flac", "y.wav", "z.mp3"}},
      {{"/o/Meeting_1.Flac"}, {"/o/Meeting_1.Flac", "/o/Meeting_1.wav"}},
      {{"a.wav", "a.wav"}, {"a.wav", "a.flac", "a.wav", "a.flac"}},
      {{".wav"}, {".wav", ".flac"}},
      {{"wav", "a.wav.mp3"}, {"wav", "a.wav.mp3"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(with_audio_siblings(c.in), c.out);
}

TEST(RunStamp, FromTheNamesOfOneProcessingRun) {
  struct Case {
    const char* path;
    std::optional<std::string> stamp;
  };
  // The stamp is everything after the prefix, underscores and dots included; bare prefixes,
  // unknown or capitalised prefixes and an invalid UTF-8 stem give nothing.
  const Case cases[] = {
      {"/o/transcript_1700000000.txt", "1700000000"},
      {"embeddings_17.json", "17"},
      {"suggestions_abc.json", "abc"},
      {"/o/speaker_samples_9.json", "9"},
      {"transcript_sync_x.txt", "sync_x"},
      {"transcript_a.b.txt", "a.b"},
      {"transcript_.txt", std::nullopt},
      {"suggestions_.json", std::nullopt},
      {"speaker_samples_.json", std::nullopt},
      {"summary_1700000000.txt", std::nullopt},
      {"line_times_1.json", std::nullopt},
      {"meeting_20240101.wav", std::nullopt},
      {"transcript", std::nullopt},
      {"Transcript_1.txt", std::nullopt},
      {"transcript_\xff.txt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(timestamp_from_generated_path(c.path), c.stamp) << c.path;
}

TEST(ConvertedCopyName, OneNamePerUnchangedFile) {
  namespace fs = std::filesystem;
  base::testing::TempDir dir;
  const fs::path memo = dir / "memo.m4a";
  base::testing::write(memo, "audio");
  const auto name = converted_copy_name(memo);
  ASSERT_TRUE(name);
  EXPECT_TRUE(std::regex_match(*name, std::regex("converted_[0-9a-f]{32}\\.wav"))) << *name;

  // The same file however it is reached.
  fs::create_directory(dir / "sub");
  fs::create_symlink(memo, dir / "link.m4a");
  // A link and a ".." detour reach the same file, so they hash the same resolved place.
  EXPECT_EQ(converted_copy_name(dir / "link.m4a"), name);
  EXPECT_EQ(converted_copy_name(dir / "sub" / ".." / "memo.m4a"), name);
  EXPECT_EQ(converted_copy_name(memo), name);

  // Another file, or this one changed, gets another name.
  base::testing::write(dir / "other.m4a", "audio");
  EXPECT_NE(converted_copy_name(dir / "other.m4a"), name);
  const auto before = fs::last_write_time(memo);
  // A one-second shift changes the name, and restoring the time restores it, so time is part of
  // the identity.
  fs::last_write_time(memo, before + std::chrono::seconds(1));
  EXPECT_NE(converted_copy_name(memo), name);
  fs::last_write_time(memo, before);
  EXPECT_EQ(converted_copy_name(memo), name);
  base::testing::write(memo, "audio, longer");
  // With the time put back, only the longer size differs, and that alone changes the name.
  fs::last_write_time(memo, before);
  EXPECT_NE(converted_copy_name(memo), name);

  // Only an existing regular file has a copy.
  EXPECT_FALSE(converted_copy_name(dir / "missing.m4a"));
  // A directory is no regular file, so it gets no name.
  EXPECT_FALSE(converted_copy_name(dir / "sub"));
  EXPECT_FALSE(converted_copy_name(""));
}

// Whatever a writer of each kind names its copy, the sweep of dead jobs'
// temporaries reads that writer back from the name.
TEST(PrivateCopyName, NamesItsWriter) {
  base::testing::TempDir dir;
  base::fs::Fd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  for (const auto& kind : private_copy_kinds) {
    auto copy = write_private_copy(folder.get(), kind, "text");
    ASSERT_TRUE(copy) << kind.prefix;
    EXPECT_TRUE(copy->name().starts_with(kind.prefix)) << copy->name();
    EXPECT_TRUE(copy->name().ends_with(kind.suffix)) << copy->name();
    // The pid read back from each name is this test process's, the one that wrote it.
    EXPECT_EQ(private_copy_writer(copy->name()), ::getpid()) << copy->name();
  }
}

}  // namespace
}  // namespace store
