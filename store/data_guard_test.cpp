/*
 * Exercises the data guard on the real file system in temporary folders: atomic writes against
 * failing renames, a file size limit, taken temporary names and concurrent writers, the
 * stale-temporary sweep, quarantine naming, and backup rotation under a fake clock.
 */
#include "store/data_guard.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock_test_support.hpp"
#include "base/fs.hpp"
#include "base/testing.hpp"

namespace store {
namespace {

using base::testing::read;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using base::testing::write;
using namespace std::chrono_literals;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Permission bits only, or 0 when stat fails, so a missing file fails a mode check.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(AtomicWrite, CreatesFoldersAndLeavesNoTemporary) {
  TempDir tmp;
  const fs::path target = tmp / "a" / "b" / "meetings.json";
  ASSERT_TRUE(atomic_write_text(target, "[議事録]"));
  EXPECT_EQ(read(target), "[議事録]");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"meetings.json"});
  EXPECT_EQ(mode_of(target), 0600u);
  // The file gets the default private mode and each created parent folder 0700.
  EXPECT_EQ(mode_of(tmp / "a"), 0700u);

  ASSERT_TRUE(atomic_write_text(target, "[]"));
  EXPECT_EQ(read(target), "[]");
  EXPECT_EQ(names_in(target.parent_path()).size(), 1u);
}

TEST(AtomicWrite, FailedRenameKeepsTargetAndRemovesItsTemporary) {
  TempDir tmp;
  const fs::path target = tmp / "settings.json";
  fs::create_directories(target / "inner");  // a folder cannot be replaced by a file
  auto r = atomic_write_text(target, "{}");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(fs::is_directory(target / "inner"));
  // Renaming a file over a folder fails, and the temporary this call made must be gone, leaving
  // only the folder.
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"settings.json"});
}

// A disk that fills up in the middle of the write: the partly written
// temporary goes, the old content stays.
TEST(AtomicWrite, FailedWriteRemovesItsTemporary) {
  TempDir tmp;
  const fs::path target = tmp / "meetings.json";
  write(target, "[old]");
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // With SIGXFSZ ignored, passing the RLIMIT_FSIZE soft limit makes the write fail with an error
  // instead of ending the process.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = before;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = atomic_write_text(target, std::string(100000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, previous);
  // The limit and the handler are restored before any ASSERT, because a failing ASSERT returns at
  // once and would leave them set.
  ASSERT_FALSE(r);
  EXPECT_EQ(read(target), "[old]");
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"meetings.json"});
}

// Every name the write may try is taken: it fails with the error of the
// last try and leaves all of them, and the target, as they were.
TEST(AtomicWrite, GivesUpWhenEveryTemporaryNameIsTaken) {
  TempDir tmp;
  const fs::path target = tmp / "meetings.json";
  write(target, "[old]");
  // Each attempt takes the next TMP_SEQ value with this pid, so the call tries exactly seq to seq
  // + 15, and every O_EXCL open meets EEXIST.
  const std::size_t seq = TMP_SEQ.load();
  std::vector<fs::path> taken;
  for (std::size_t i = 0; i < temporary_name_attempts; ++i) {
    taken.push_back(tmp / fmt::format("meetings.json.tmp.{}.{}", ::getpid(), seq + i));
    write(taken.back(), "taken");
  }
  auto r = atomic_write_text(target, "[new]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::fs::errno_text(EEXIST));
  EXPECT_EQ(read(target), "[old]");
  for (const auto& name : taken) EXPECT_EQ(read(name), "taken") << name;
  EXPECT_EQ(names_in(tmp.path()).size(), taken.size() + 1);

  // The next write tries names past them.
  ASSERT_TRUE(atomic_write_text(target, "[new]"));
  // The failed call had already advanced TMP_SEQ by 16, so this write starts at seq + 16, a free
  // name.
  EXPECT_EQ(read(target), "[new]");
}

// Temporaries of writers that ended are removed at start-up; those of a live
// writer, other names and folders are left alone.
TEST(StaleTemporaries, OnlyOurPatternOfEndedWritersIsRemoved) {
  TempDir tmp;
  ScopedEnv data("QUELLON_DATA_DIR", (tmp / "data").string());
  // A process that has ended: a child reaped at once.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  const std::string dead = std::to_string(ended);
  // The parent is alive, so its temporaries count as a live writer's; the own pid is refused
  // before kill is tried.
  const std::string alive = std::to_string(::getppid());
  const std::string own = std::to_string(::getpid());
  const std::vector<std::string> removed = {"meetings.json.tmp." + dead + ".0", "settings.json.tmp." + dead + ".17",
                                            "output/transcript_1.txt.tmp." + dead + ".3"};
  // Each kept name fails one check: a missing or non-decimal number, a letter in the seq, no .tmp
  // marker, or a depth of two folders, beyond the one level the sweep visits.
  const std::vector<std::string> kept = {"meetings.json",
                                         "meetings.json.tmp." + alive + ".0",
                                         "meetings.json.tmp." + own + ".1",
                                         "meetings.json.tmp." + dead,
                                         "meetings.json.tmp.x.1",
                                         "meetings.json.tmp." + dead + ".1a",
                                         "meetings.json.corrupt_1700000000",
                                         "notes.tmp",
                                         "output/deep/a.tmp." + dead + ".0"};
  for (const auto& name : removed) write(tmp / "data" / name, "x");
  for (const auto& name : kept) write(tmp / "data" / name, "x");
  fs::create_directories(tmp / "data" / ("folder.tmp." + dead + ".4"));
  // Three removals: two in the data folder and one in its output subfolder; the folder with a
  // stale name is skipped as a folder.
  EXPECT_EQ(remove_stale_temporaries(), removed.size());
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(tmp / "data" / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(tmp / "data" / name)) << name;
  EXPECT_TRUE(fs::is_directory(tmp / "data" / ("folder.tmp." + dead + ".4")));
}

TEST(AtomicWrite, UncreatableFolderFailsWithoutTemporary) {
  TempDir tmp;
  write(tmp / "blocker", "x");
  auto r = atomic_write_text(tmp / "blocker" / "sub" / "f.json", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"blocker"});
}

TEST(AtomicWrite, ConcurrentWritersNeverMix) {
  TempDir tmp;
  const fs::path target = tmp / "f.json";
  const std::string a(200000, 'a'), b(200000, 'b');
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Eight threads alternate two 200000-byte contents; each write has its own temporary and a
      // single rename, so the target must end up wholly one of them.
      for (int k = 0; k < 20; ++k) ASSERT_TRUE(atomic_write_text(target, i % 2 ? a : b));
    });
  }
  for (auto& t : threads) t.join();
  const std::string got = read(target);
  EXPECT_TRUE(got == a || got == b);
  EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"f.json"});
}

TEST(Quarantine, NamesAndCollisions) {
  TempDir tmp;
  // The fixed clock makes the quarantine stamp predictable: the expected names carry exactly these
  // seconds.
  base::FakeClock fake(std::chrono::system_clock::time_point(1'700'000'000s));
  base::ScopedClock scoped(fake);
  const fs::path file = tmp / "meetings.json";

  write(file, "{broken");
  testing::internal::CaptureStderr();
  const fs::path first = quarantine_corrupt_file(file);
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_EQ(first, tmp / "meetings.json.corrupt_1700000000");
  EXPECT_EQ(line, "[data-guard] 破損ファイルを退避: " + file.string() + " -> " + first.string() + "\n");

  // Within the same second a second damaged copy must not replace the first.
  write(file, "{broken again");
  const fs::path second = quarantine_corrupt_file(file);
  EXPECT_EQ(second, tmp / "meetings.json.corrupt_1700000000.1");
  EXPECT_EQ(read(first), "{broken");
  EXPECT_EQ(read(second), "{broken again");

  // A missing file still prints the line and reports no new path.
  testing::internal::CaptureStderr();
  // The rename of a missing entry fails, so the path is empty, yet the line is still printed.
  EXPECT_TRUE(quarantine_corrupt_file(tmp / "gone.json").empty());
  EXPECT_NE(testing::internal::GetCapturedStderr().find("gone.json.corrupt_1700000000"), std::string::npos);
}

// Members are built in declaration order: the data variable refers to tmp, and the clock is
// installed after the fake exists.
class Backups : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv data{"QUELLON_DATA_DIR", (tmp / "data").string()};
  base::FakeClock fake{std::chrono::system_clock::now()};
  // Backup copies are stamped with base::clock(), so advancing the fake clock ages them without
  // waiting.
  base::ScopedClock scoped{fake};
  fs::path dictionary = tmp / "data" / "dictionary.json";
  fs::path backups = tmp / "data" / "backups";

  // Captures stderr around one start so each test can check exactly which data-guard lines it
  // printed.
  std::string start() {
    testing::internal::CaptureStderr();
    backup_important_data(dictionary);
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(Backups, RotatesThreeGenerationsAtMostOncePer20Hours) {
  const fs::path meetings = tmp / "data" / "meetings.json";
  struct Step {
    std::chrono::seconds advance;
    const char* content;
    std::vector<std::string> expected;  // contents of .1, .2, .3 ("" = absent)
  };
  // Trace: 71999 s after the first copy it is still younger than 72000 s and kept; one second more
  // and .1 moves to .2; at the fifth step .2 renamed onto .3 replaces [1].
  const Step steps[] = {
      {0s, "[1]", {"[1]", "", ""}},
      {71999s, "[2]", {"[1]", "", ""}},  // too soon: nothing changes
      {1s, "[2]", {"[2]", "[1]", ""}},
      {72000s, "[3]", {"[3]", "[2]", "[1]"}},
      {72000s, "[4]", {"[4]", "[3]", "[2]"}},  // the oldest copy is gone
      {72000s, "[4]", {"[4]", "[4]", "[3]"}},  // unchanged source: one new generation per 20 hours
  };
  for (const auto& step : steps) {
    fake.advance(step.advance);
    write(meetings, step.content);
    EXPECT_EQ(start(), "");
    for (int n = 1; n <= 3; ++n) {
      const fs::path copy = backups / ("meetings.json." + std::to_string(n));
      EXPECT_EQ(fs::exists(copy) ? read(copy) : "", step.expected[n - 1]) << step.content << " ." << n;
    }
  }
  EXPECT_EQ(mode_of(backups / "meetings.json.1"), 0600u);
}

TEST_F(Backups, InvalidJsonIsSkippedWithItsLineAndMissingFilesSilently) {
  write(tmp / "data" / "settings.json", "{not json");
  write(tmp / "data" / "speaker_profiles.json", "");
  write(tmp / "data" / "meetings.json", "[]");
  write(dictionary, R"({"people":{},"terms":{}})");
  // folders.json does not exist and is skipped without a line; an empty file is not valid JSON;
  // lines follow the order of important_files.
  const std::string lines = start();
  EXPECT_EQ(lines, "[data-guard] " + (tmp / "data" / "settings.json").string() +
                       " はJSONとして不正のためバックアップをスキップ\n" + "[data-guard] " +
                       (tmp / "data" / "speaker_profiles.json").string() +
                       " はJSONとして不正のためバックアップをスキップ\n");
  EXPECT_EQ(names_in(backups), (std::vector<std::string>{"dictionary.json.1", "meetings.json.1"}));
}

// Bytes that are not UTF-8 are damage like JSON that does not parse: said so,
// and a good backup is never displaced by them.
TEST_F(Backups, BytesThatAreNotUtf8AreSkippedLikeInvalidJson) {
  const fs::path meetings = tmp / "data" / "meetings.json";
  write(meetings, "[1]");
  EXPECT_EQ(start(), "");
  // Old enough to rotate, so only the encoding check can keep .1 as it is and leave no .2.
  fake.advance(72000s);
  write(meetings, "[\"\xff\"]");
  EXPECT_EQ(start(), "[data-guard] " + meetings.string() + " はJSONとして不正のためバックアップをスキップ\n");
  EXPECT_EQ(read(backups / "meetings.json.1"), "[1]");
  EXPECT_FALSE(fs::exists(backups / "meetings.json.2"));
}

TEST_F(Backups, FutureDatedBackupDoesNotHoldRotationBack) {
  write(tmp / "data" / "folders.json", "[]");
  start();
  // The backup's time now lies 3600 s ahead of the clock, which backup_is_recent refuses, so this
  // start rotates at once.
  fake.advance(-3600s);  // the clock went back: the backup now lies in the future
  write(tmp / "data" / "folders.json", "[1]");
  start();
  EXPECT_EQ(read(backups / "folders.json.1"), "[1]");
  EXPECT_EQ(read(backups / "folders.json.2"), "[]");
}

}  // namespace
}  // namespace store
