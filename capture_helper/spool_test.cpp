/*
 * Exercises SampleSpool and appendSilence with real temporary files or with injected SpoolIO
 * functions that count calls, cut writes short or report a chosen amount of free space. Every
 * append is a run of consecutive values, so the split between the file part and the memory part,
 * and any lost or reordered sample, can be read straight from the result. Collected gathers the
 * log lines, and the tests expect exactly one memory-switch line each time the spool falls back to
 * memory.
 */
#include "capture_helper/spool.hpp"

#include <cerrno>
#include <numeric>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture_helper/test_support.hpp"

namespace audiotap {
namespace {

using testing::TempDir;
using testing::readFloats;

// The lambda captures this, so the Collected must outlive every spool that was given fn().
struct Collected {
  std::vector<std::string> lines;
  LogFn fn() {
    return [this](const std::string& s) { lines.push_back(s); };
  }
};

// For example, ramp(3, 5) is {5, 6, 7}, and appending ramp(5) and then ramp(3, 5) gives the same
// samples as ramp(8).
std::vector<float> ramp(std::size_t n, float from = 0) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

// The whole line logged on the switch to memory, with its leading and trailing newlines.
std::string memoryLine(const std::string& label, const std::string& reason) {
  return "\nSCK_SPOOL_MEMORY (" + label + "): " + reason + "。ここから先はメモリに貯めます (録音は続けます)\n";
}

// With no path, neither IO function is called and nothing is logged. Both appends end up in
// memory, in order.
TEST(SampleSpool, WithoutPathNeverTouchesFiles) {
  int calls = 0;
  SpoolIO io{[&](int, const void*, std::size_t n) {
               ++calls;
               return static_cast<std::int64_t>(n);
             },
             [&](int) -> std::optional<std::int64_t> {
               ++calls;
               return 0;
             }};
  Collected log;
  SampleSpool spool("system", std::nullopt, 0, io, log.fn());
  spool.append(ramp(5));
  spool.flush();
  spool.append(ramp(3, 5));
  const auto audio = spool.finish();
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_FALSE(audio.path);
  EXPECT_EQ(audio.fileCount, 0);
  EXPECT_EQ(*audio.memory, ramp(8));
}

// The fake write stores 10 of the 16 bytes and reports ENOSPC. Only the two whole samples stay in
// the file (8 bytes; the 2 stray bytes are gone), and samples 3 and 4 move to memory. Later
// flushes write nothing, so exactly one write call is seen.
TEST(SampleSpool, ShortWriteKeepsWholeSamplesAndSpillsTheRest) {
  TempDir dir;
  const auto path = dir.file("x.sck-mic.f32");
  int writes = 0;
  SpoolIO io{[&](int fd, const void* bytes, std::size_t) -> std::int64_t {
               ++writes;
               // 10 of 16 bytes reach the file, then the disk is full.
               auto w = ::write(fd, bytes, 10);
               errno = ENOSPC;
               return w;
             },
             [](int) -> std::optional<std::int64_t> { return std::nullopt; }};
  Collected log;
  SampleSpool spool("mic", path, 0, io, log.fn());
  spool.append(ramp(4, 1));
  spool.flush();
  EXPECT_EQ(std::filesystem::file_size(path), 8u);
  spool.append(ramp(3, 10));
  spool.flush();
  const auto audio = spool.finish();
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(audio.path, path);
  EXPECT_EQ(audio.fileCount, 2);
  EXPECT_EQ(*audio.memory, (std::vector<float>{3, 4, 10, 11, 12}));
  EXPECT_EQ(readFloats(path), (std::vector<float>{1, 2}));
  EXPECT_THAT(log.lines, ::testing::ElementsAre(memoryLine("mic", "一時ファイルに書けません (errno 28)")));
}

// With before = 10 and n = 6, the reported free space is 24 + 64 + kSpoolMinFreeBytes + slack.
// Slack 0 meets the bound exactly. Slack −1 misses it by one byte, which sends this batch and
// every later sample to memory while the first 10 samples stay in the file.
TEST(SampleSpool, FreeSpaceGuardAtTheLimit) {
  // Second batch of n samples after `before` file samples: the write needs
  // F − 4n ≥ 4(before + n) + 512 MiB.
  struct Case {
    std::int64_t slack;
    bool written;
  };
  for (const Case c : {Case{0, true}, Case{-1, false}, Case{1000, true}}) {
    SCOPED_TRACE(c.slack);
    TempDir dir;
    const auto path = dir.file("s.f32");
    const std::int64_t before = 10, n = 6;
    std::int64_t reported = 1LL << 40;
    SpoolIO io{posixWriteFully, [&](int) -> std::optional<std::int64_t> { return reported; }};
    Collected log;
    SampleSpool spool("system", path, 0, io, log.fn());
    spool.append(ramp(before));
    spool.flush();
    reported = n * 4 + (before + n) * 4 + kSpoolMinFreeBytes + c.slack;
    spool.append(ramp(n, 100));
    spool.flush();
    spool.append(ramp(2, 200));
    const auto audio = spool.finish();
    if (c.written) {
      EXPECT_EQ(audio.fileCount, before + n + 2);
      EXPECT_TRUE(log.lines.empty());
    } else {
      EXPECT_EQ(audio.fileCount, before);
      EXPECT_EQ(audio.memoryCount(), n + 2);
      EXPECT_THAT(log.lines, ::testing::ElementsAre(memoryLine("system", "ディスクの空きが少ない (512MB)")));
    }
  }
}

// There is too little free space already at the first store. The file exists (path is set, size 0)
// but holds nothing, and the log gives the free space in whole MiB, which is 3 here.
TEST(SampleSpool, LowDiskAtFirstStoreLeavesAnEmptyFile) {
  TempDir dir;
  const auto path = dir.file("s.f32");
  SpoolIO io{posixWriteFully, [](int) -> std::optional<std::int64_t> { return 3 * 1048576 + 5; }};
  Collected log;
  SampleSpool spool("system", path, 0, io, log.fn());
  spool.append(ramp(4));
  const auto audio = spool.finish();
  EXPECT_EQ(audio.path, path);
  EXPECT_EQ(audio.fileCount, 0);
  EXPECT_EQ(audio.memoryCount(), 4);
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  EXPECT_THAT(log.lines, ::testing::ElementsAre(memoryLine("system", "ディスクの空きが少ない (3MB)")));
}

// The 200-byte leftover file is truncated, so two samples leave exactly 8 bytes. A freshly created
// file gets mode 0600.
TEST(SampleSpool, FileIsPrivateTruncatedAndLittleEndianFloats) {
  TempDir dir;
  const auto path = dir.file("m.sck-mic.f32");
  testing::writeFloats(path, ramp(50, 7));  // an earlier leftover is truncated
  SampleSpool spool("mic", path, 0);
  spool.append(std::vector<float>{0.5f, -1.25f});
  spool.flush();
  EXPECT_EQ(testing::readBytes(path), std::string("\x00\x00\x00\x3f\x00\x00\xa0\xbf", 8));
  spool.finish();
  ::unlink(path.c_str());
  SampleSpool fresh("mic", path, 0);
  fresh.append(std::vector<float>{1});
  fresh.finish();
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// path stays empty while requestedPath keeps the requested location; the single log line carries
// the errno of the failed create.
TEST(SampleSpool, UncreatableFileKeepsEverythingInMemory) {
  TempDir dir;
  Collected log;
  SampleSpool spool("mic", dir.file("missing/x.f32"), 0, SpoolIO::posix(), log.fn());
  spool.append(ramp(3));
  spool.flush();
  spool.append(ramp(2, 3));
  const auto audio = spool.finish();
  EXPECT_FALSE(audio.path);
  EXPECT_EQ(audio.requestedPath, dir.file("missing/x.f32"));
  EXPECT_EQ(*audio.memory, ramp(5));
  EXPECT_THAT(log.lines, ::testing::ElementsAre(memoryLine("mic", "一時ファイルを作れません (errno 2)")));
}

// Each one-second piece counts as one append, so the automatic store fires at the piece that
// reaches kSpoolAutoFlushSamples. The last 10000 samples stay pending until finish, and zero or
// negative counts add nothing.
TEST(SampleSpool, StoresByItselfAtTheThresholdAndSilenceCountsAsAppends) {
  TempDir dir;
  const auto path = dir.file("s.f32");
  SampleSpool spool("mic", path, 0);
  appendSilence(kSpoolAutoFlushSamples + 10000, spool);
  // The 10th one-second piece reached the threshold; the rest is pending.
  EXPECT_EQ(std::filesystem::file_size(path), static_cast<std::uintmax_t>(kSpoolAutoFlushSamples * 4));
  appendSilence(0, spool);
  appendSilence(-3, spool);
  const auto audio = spool.finish();
  EXPECT_EQ(audio.fileCount, kSpoolAutoFlushSamples + 10000);
  const auto samples = readFloats(path);
  EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float x) { return x == 0; }));
}

// The piece sizes are mixed. After each append the tail holds at least min(total, capacity)
// samples and at most twice the capacity, ends with the latest value, and is contiguous: its front
// equals next − size.
TEST(SampleSpool, TailStaysWithinBoundsAndHoldsTheLatest) {
  SampleSpool spool("mic", std::nullopt, kMicHealthWindowSamples);
  std::int64_t total = 0;
  float next = 0;
  for (std::size_t piece : {1000u, 4096u, 79999u, 3u, 160001u, 50000u, 12345u, 80000u, 1u}) {
    spool.append(ramp(piece, next));
    next += static_cast<float>(piece);
    total += static_cast<std::int64_t>(piece);
    const auto all = spool.snapshotTail(1LL << 40);
    ASSERT_LE(all.size(), 2u * kMicHealthWindowSamples);
    ASSERT_GE(static_cast<std::int64_t>(all.size()), std::min(total, kMicHealthWindowSamples));
    ASSERT_EQ(all.back(), next - 1);
    ASSERT_EQ(all.front(), next - static_cast<float>(all.size()));
  }
  const auto last = spool.snapshotTail(10);
  EXPECT_EQ(last, ramp(10, next - 10));
}

// A capacity of 0 keeps no tail at all.
TEST(SampleSpool, TailCapacityZeroGivesNothing) {
  SampleSpool spool("system", std::nullopt, 0);
  spool.append(ramp(100));
  EXPECT_TRUE(spool.snapshotTail(50).empty());
}

// finish stores the 7 samples with one write. The later append and flush are ignored, and the
// second finish repeats the first result without writing, so the file stays at 28 bytes.
TEST(SampleSpool, FinishTwiceAndAppendAfterFinish) {
  TempDir dir;
  const auto path = dir.file("s.f32");
  int writes = 0;
  SpoolIO io{[&](int fd, const void* b, std::size_t n) {
               ++writes;
               return posixWriteFully(fd, b, n);
             },
             posixFreeBytes};
  SampleSpool spool("system", path, 10, io);
  spool.append(ramp(7));
  const auto first = spool.finish();
  spool.append(ramp(5));
  spool.flush();
  const auto second = spool.finish();
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(first.fileCount, 7);
  EXPECT_EQ(second.fileCount, 7);
  EXPECT_EQ(second.path, first.path);
  EXPECT_EQ(second.memoryCount(), 0);
  EXPECT_EQ(std::filesystem::file_size(path), 28u);
}

}  // namespace
}  // namespace audiotap
