/*
 * Tests of the save path and of finishing a recording: the exact WAV header bytes and the 32-bit
 * size limit, the reader that crosses a spool's file and memory parts, the mixing and peak-scaling
 * arithmetic under several chunk sizes, the stereo layout, the log text and outcome of each save
 * case, and what finalizeRecording leaves on disk. The helpers build finished spools directly,
 * with the file part written into a TempDir, and gather log output into one string so that whole
 * messages can be compared exactly.
 */
#include "capture_helper/save.hpp"

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture_helper/test_support.hpp"

namespace audiotap {
namespace {

using testing::TempDir;
using testing::wavSamples;
namespace fs = std::filesystem;

// Appends every logged string to text, in call order. fn captures this, so the Collected must
// outlive every LogFn it hands out.
struct Collected {
  std::string text;
  LogFn fn() {
    return [this](const std::string& s) { text += s; };
  }
};

// A finished spool made of a file part and a memory part.
SpooledAudio spooled(const TempDir& dir, const std::string& name, const std::vector<float>& file,
                     const std::vector<float>& memory = {}) {
  SpooledAudio a;
  // An empty file part leaves path unset and fileCount 0, like a spool that never created its
  // file, so readers never need a path for it.
  if (!file.empty()) {
    a.path = dir.file(name);
    testing::writeFloats(*a.path, file);
  }
  a.fileCount = static_cast<std::int64_t>(file.size());
  // memory is always a non-null vector here, even when empty.
  a.memory = std::make_shared<std::vector<float>>(memory);
  return a;
}

// Two lowercase hex digits per byte; b has room for the two digits and the terminator, so header
// mismatches show up as readable text.
std::string hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// Size fields, worked: mono with 15 frames has 15 × 1 × 2 = 30 data bytes (1e) and a RIFF size of
// 30 + 36 = 66 (42), a byte rate of 16000 × 2 = 32000 (7d00) and block align 2; stereo with 3
// frames has 12 data bytes (0c), RIFF size 48 (30), byte rate 64000 (fa00) and block align 4.
TEST(WavHeader, ExactBytes) {
  const auto mono = wavHeader(1, 15, 16000);
  EXPECT_EQ(hex(std::string(mono.begin(), mono.end())),
            "52494646"  "42000000" "57415645" "666d7420" "10000000" "0100" "0100" "803e0000" "007d0000" "0200"
            "1000" "64617461" "1e000000");
  const auto stereo = wavHeader(2, 3, 16000);
  EXPECT_EQ(hex(std::string(stereo.begin(), stereo.end())),
            "52494646" "30000000" "57415645" "666d7420" "10000000" "0100" "0200" "803e0000" "00fa0000" "0400"
            "1000" "64617461" "0c000000");
}

TEST(WavHeader, SizeLimitOfTheThirtyTwoBitFields) {
  struct Case {
    int channels;
    std::int64_t frames;
    bool fits;
  };
  // Boundaries, worked: 2147483629 × 2 + 36 = 4294967294 fits in 32 bits but 2147483630 × 2 + 36 =
  // 4294967296 does not; for stereo 1073741814 × 4 + 36 = 4294967292 fits and one more frame gives
  // 4294967296.
  for (const auto c : {Case{1, 2147483629, true}, Case{1, 2147483630, false}, Case{2, 1073741814, true},
                       Case{2, 1073741815, false}, Case{1, 0, true}}) {
    EXPECT_EQ(wavFits(c.channels, c.frames), c.fits) << c.channels << " " << c.frames;
  }
}

TEST(SpooledAudioReader, ReadsFileThenMemory) {
  TempDir dir;
  std::vector<float> file(100), memory(20);
  for (int i = 0; i < 100; ++i) file[i] = static_cast<float>(i);
  for (int i = 0; i < 20; ++i) memory[i] = static_cast<float>(100 + i);
  // File samples are 0…99 and memory samples 100…119, so every value also names its own index.
  const auto audio = spooled(dir, "a.f32", file, memory);
  ASSERT_EQ(audio.count(), 120);
  SpooledAudioReader reader(audio);
  std::vector<float> out(64, -7);
  // Indices 90…109 straddle the boundary: ten come from the file and ten from memory.
  EXPECT_EQ(reader.read(90, 20, out.data()), 20);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(out[i], 90 + i);
  // Only 110…119 remain, so a request for 64 returns 10; a start past the end returns 0 rather
  // than throwing.
  EXPECT_EQ(reader.read(110, 64, out.data()), 10);
  EXPECT_EQ(out[9], 119);
  EXPECT_EQ(reader.read(130, 5, out.data()), 0);
}

TEST(SpooledAudioReader, Errors) {
  TempDir dir;
  SpooledAudio noPath;
  noPath.fileCount = 3;
  try {
    // A spool claiming file samples but holding no path fails in the constructor, before any read.
    SpooledAudioReader r(noPath);
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  auto shortFile = spooled(dir, "s.f32", {1, 2});
  shortFile.fileCount = 5;  // the file holds less than the spool claims
  // The file holds 2 samples but 5 are claimed, so the read reaches a 0-byte result and reports
  // EIO.
  SpooledAudioReader r(shortFile);
  std::vector<float> out(5);
  try {
    r.read(0, 5, out.data());
    FAIL();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EIO);
  }
}

TEST(MixedMonoWAV, MixingAndNormalisation) {
  struct Case {
    const char* name;
    std::vector<float> sys, mic;
    std::vector<std::int16_t> expected;
  };
  const std::vector<Case> cases = {
      {"longer mic continues alone", std::vector<float>(10, 0.25f), std::vector<float>(15, 0.25f),
       {16383, 16383, 16383, 16383, 16383, 16383, 16383, 16383, 16383, 16383, 8191, 8191, 8191, 8191, 8191}},
      {"peak above full scale divides by the peak", {0.6f, 0.3f}, {0.6f, 0.0f}, {32767, 8191}},
      {"peak exactly one is not scaled", {0.5f, 0.25f}, {0.5f}, {32767, 8191}},
      {"quiet mix gets no gain", {0.1f, -0.1f}, {}, {3276, -3276}},
      {"full negative scale", {-0.5f}, {-0.5f}, {-32767}},
      {"only microphone", {}, {0.5f, -0.25f}, {16383, -8191}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Chunk sizes 1, 3 and 65536 must give identical output, so the peak pass and the mix pass
    // cannot depend on where the chunks split.
    for (std::int64_t chunk : {1, 3, 65536}) {
      TempDir dir;
      const auto out = dir.file("out.wav");
      writeSpooledMixedMonoWAV(out, spooled(dir, "s.f32", c.sys), spooled(dir, "m.f32", c.mic), 16000, chunk);
      EXPECT_EQ(wavSamples(out), c.expected) << "chunk " << chunk;
      // The header must carry the longer source's length as its frame count.
      const auto header = wavHeader(1, static_cast<std::int64_t>(c.expected.size()), 16000);
      EXPECT_EQ(testing::readBytes(out).substr(0, 44), std::string(header.begin(), header.end()));
    }
  }
}

TEST(MixedMonoWAV, FileAndMemoryPartsTogether) {
  TempDir dir;
  const auto sys = spooled(dir, "s.f32", {0.25f, 0.25f}, {0.5f});
  const auto mic = spooled(dir, "m.f32", {}, {0.25f, 0.25f, 0.25f, 0.5f});
  const auto out = dir.file("o.wav");
  // Sums are 0.5, 0.5, 0.75 and 0.5. With chunk 2 the second read of the system spool starts
  // exactly at its memory part. The peak of 0.75 needs no scaling, and 0.75 × 32767 truncates to
  // 24575.
  writeSpooledMixedMonoWAV(out, sys, mic, 16000, 2);
  EXPECT_EQ(wavSamples(out), (std::vector<std::int16_t>{16383, 16383, 24575, 16383}));
}

TEST(StereoWAV, EachChannelScaledByItsOwnPeak) {
  TempDir dir;
  const auto out = dir.file("st.wav");
  // Left peak 2.0 scales the channel to 1.0, −0.5 and 0.25, giving 32767, −16383 (−16383.5
  // truncated toward zero) and 8191. The empty right source still yields 3 frames, as zeros.
  writeSpooledStereoWAV(out, spooled(dir, "s.f32", {2.0f, -1.0f, 0.5f}), SpooledAudio{}, 16000, 2);
  EXPECT_EQ(wavSamples(out), (std::vector<std::int16_t>{32767, 0, -16383, 0, 8191, 0}));
  const auto header = wavHeader(2, 3, 16000);
  EXPECT_EQ(testing::readBytes(out).substr(0, 44), std::string(header.begin(), header.end()));
}

TEST(SaveRecording, StereoLayoutAndDebugSplit) {
  TempDir dir;
  const auto out = dir.file("meeting_x.wav");
  const auto sys = spooled(dir, "s.f32", {-1.5f, 0.5f});
  const auto mic = spooled(dir, "m.f32", {0.25f});
  Collected log;
  EXPECT_EQ(saveRecording(out, sys, mic, true, true, 65536, log.fn()), SaveOutcome::saved);
  EXPECT_EQ(log.text, "[debug-split] system/mic を別 WAV に保存: " + dir.file("meeting_x") + ".sys.wav / .mic.wav\n" +
                          "録音時間: 00:00\nシステム: 2 samples / マイク: 1 samples (2ch: L=system R=mic)\n" +
                          "保存完了: " + out + "\n");
  // Interleaved L, R. The system channel is divided by its peak of 1.5, so −1.5 becomes −32767 and
  // 0.5 becomes 10922. The mic peak of 0.25 stays unscaled at 8191.
  EXPECT_EQ(wavSamples(out), (std::vector<std::int16_t>{-32767, 8191, 10922, 0}));
  // The diagnosis files are the sources unscaled.
  EXPECT_EQ(wavSamples(dir.file("meeting_x.sys.wav")), (std::vector<std::int16_t>{-32767, 16383}));
  EXPECT_EQ(wavSamples(dir.file("meeting_x.mic.wav")), (std::vector<std::int16_t>{8191}));
}

TEST(SaveRecording, SummaryTimeAndNoData) {
  TempDir dir;
  const auto out = dir.file("m.wav");
  Collected log;
  // 16000 × 61 + 5 = 976005 samples, which is 61 whole seconds, so the time reads 01:01 and the 5
  // extra samples are dropped.
  const auto sys = spooled(dir, "s.f32", std::vector<float>(16000 * 61 + 5, 0.0f));
  EXPECT_EQ(saveRecording(out, sys, SpooledAudio{}, false, false, 65536, log.fn()), SaveOutcome::saved);
  EXPECT_EQ(log.text, "録音時間: 01:01\nシステム: 976005 samples / マイク: 0 samples\n保存完了: " + out + "\n");
  Collected empty;
  const auto none = dir.file("none.wav");
  // Two empty sources give noData and create no file, even when stereo and debug split are asked
  // for.
  EXPECT_EQ(saveRecording(none, SpooledAudio{}, SpooledAudio{}, true, true, 65536, empty.fn()),
            SaveOutcome::noData);
  EXPECT_EQ(empty.text, "音声データがありません。\n");
  EXPECT_FALSE(fs::exists(none));
}

TEST(SaveRecording, TooLongForTheHeaderIsRefusedWithoutWriting) {
  TempDir dir;
  SpooledAudio huge;
  huge.path = dir.file("never-read.f32");
  huge.fileCount = 2147483630;
  const auto out = dir.file("long.wav");
  Collected log;
  // 2147483630 frames fit neither layout: stereo fails first and logs the fallback, then mono
  // fails with EFBIG (27). The path is never opened, because the size check comes before any read.
  EXPECT_EQ(saveRecording(out, huge, SpooledAudio{}, true, false, 65536, log.fn()), SaveOutcome::failed);
  EXPECT_EQ(log.text,
            "2ch の保存に失敗したので mono で保存します: File too large (os error 27)\n"
            "保存エラー: File too large (os error 27)\n");
  EXPECT_FALSE(fs::exists(out));
}

TEST(SaveRecording, WriteFailureRemovesThePartialWAV) {
  TempDir dir;
  const auto sys = spooled(dir, "s.f32", std::vector<float>(100000, 0.1f));
  const auto mic = spooled(dir, "m.f32", std::vector<float>(50, 0.1f));
  const auto out = dir.file("partial.wav");
  // A file-size limit in a child makes the WAV write fail half way.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // With SIGXFSZ ignored, writing past the limit returns an error instead of killing the child.
    std::signal(SIGXFSZ, SIG_IGN);
    // A 50000-byte limit against 100000 mono samples (200044 bytes of WAV) fails partway. The
    // child reports its result only through its exit status.
    const rlimit limit{50000, 50000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::string text;
    const auto outcome = saveRecording(out, sys, mic, false, false, 4096, [&](const std::string& s) { text += s; });
    const bool ok = outcome == SaveOutcome::failed && text == "保存エラー: File too large (os error 27)\n";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(fs::exists(out));
}

TEST(SaveRecording, DebugSplitFailureIsIgnoredAndMonoPartialRemoved) {
  TempDir dir;
  auto broken = spooled(dir, "s.f32", {0.1f, 0.2f});
  broken.fileCount = 4;  // the file is shorter than claimed: reads fail after the WAV was created
  const auto out = dir.file("x.wav");
  // Two real samples against 4 claimed, with chunk 1: the header is written, then a read fails,
  // and the writer must remove the file before rethrowing.
  EXPECT_THROW(writeSpooledMonoWAV(out, broken, 16000, 1), std::system_error);
  EXPECT_FALSE(fs::exists(out));
}

// Spool paths share the WAV's stem, which is what the SCK_SPOOL messages name.
class FinalizeRecording : public ::testing::Test {
 protected:
  TempDir dir;
  std::string out = dir.file("meeting_1.wav");
  std::string sysPath = dir.file("meeting_1.sck-system.f32");
  std::string micPath = dir.file("meeting_1.sck-mic.f32");
  Collected log;
};

TEST_F(FinalizeRecording, SuccessRemovesTheSpools) {
  SampleSpool sys("system", sysPath, 0, SpoolIO::posix(), log.fn());
  // The system spool is flushed to its file, but the microphone's 15 samples are still pending, so
  // only finishing the spool stores them.
  SampleSpool mic("mic", micPath, 10, SpoolIO::posix(), log.fn());
  sys.append(std::vector<float>(10, 0.25f));
  sys.flush();
  mic.append(std::vector<float>(15, 0.25f));
  EXPECT_EQ(finalizeRecording(out, sys, mic, false, false, 65536, log.fn()), SaveOutcome::saved);
  EXPECT_FALSE(fs::exists(sysPath));
  EXPECT_FALSE(fs::exists(micPath));
  EXPECT_EQ(wavSamples(out).size(), 15u);
  EXPECT_EQ(log.text, "録音時間: 00:00\nシステム: 10 samples / マイク: 15 samples\n保存完了: " + out + "\n");
}

TEST_F(FinalizeRecording, EmptyRecordingRemovesEmptySpoolFiles) {
  // Free space always reads 0. The empty append returns before anything is stored, so no spool
  // file is opened, and the spool's own log is discarded.
  SpoolIO low{posixWriteFully, [](int) -> std::optional<std::int64_t> { return 0; }};
  SampleSpool sys("system", sysPath, 0, low, [](const std::string&) {});
  SampleSpool mic("mic", std::nullopt, 0);
  sys.append(std::vector<float>{});
  EXPECT_EQ(finalizeRecording(out, sys, mic, false, false, 65536, log.fn()), SaveOutcome::noData);
  EXPECT_EQ(log.text, "音声データがありません。\n");
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(FinalizeRecording, FailureKeepsSpoolsAndWritesTheMemoryPart) {
  // The system spool switches to memory after 1000 file samples and then
  // keeps 500 more in memory.
  bool low = false;
  // Plenty of free space until low is set, then none, so the next store switches the spool to
  // memory.
  SpoolIO io{posixWriteFully, [&](int) -> std::optional<std::int64_t> { return low ? 0 : (1LL << 40); }};
  SampleSpool sys("system", sysPath, 0, io, [](const std::string&) {});
  SampleSpool mic("mic", micPath, 0, SpoolIO::posix(), [](const std::string&) {});
  sys.append(std::vector<float>(1000, 0.1f));
  sys.flush();
  low = true;
  std::vector<float> later(500);
  for (int i = 0; i < 500; ++i) later[i] = static_cast<float>(i) / 1000.0f;
  // These 500 samples stay pending until finish. There, free space 0 sends them to memory instead
  // of the file.
  sys.append(later);
  mic.append(std::vector<float>(1200, 0.2f));
  // The missing folder makes the WAV open fail with ENOENT (2), so both spools must be kept.
  const auto badOut = dir.file("missing/meeting_1.wav");
  EXPECT_EQ(finalizeRecording(badOut, sys, mic, false, false, 65536, log.fn()), SaveOutcome::failed);
  const auto memPath = dir.file("meeting_1.sck-system.memory.f32");
  EXPECT_EQ(log.text,
            "保存エラー: No such file or directory (os error 2)\n"
            "SCK_SPOOL_KEPT: 録音の生データを残しました (system): " + sysPath +
                " (float32・16kHz・mono・1000 サンプル・ファイルに書けなかった 500 サンプルは含まない)\n"
                "SCK_SPOOL_MEMORY_KEPT: メモリに貯めていた録音の生データをファイルに書き出しました (system): " + memPath +
                " (float32・16kHz・mono・500 サンプル・" + sysPath + " の続き)\n"
                "SCK_SPOOL_KEPT: 録音の生データを残しました (mic): " + micPath +
                " (float32・16kHz・mono・1200 サンプル)\n");
  // 1000 and 1200 float32 samples give 4000 and 4800 bytes. The file does not include the memory
  // part.
  EXPECT_EQ(fs::file_size(sysPath), 4000u);
  EXPECT_EQ(fs::file_size(micPath), 4800u);
  EXPECT_EQ(testing::readFloats(memPath), later);
  // The microphone spilled nothing, so no memory file is written for it.
  EXPECT_FALSE(fs::exists(dir.file("meeting_1.sck-mic.memory.f32")));
}

TEST_F(FinalizeRecording, MemoryOnlySpoolIsWrittenBesideWhereItsFileWasToBe) {
  const auto nowhere = dir.file("gone/meeting_1.sck-mic.f32");
  SampleSpool sys("system", std::nullopt, 0);
  SampleSpool mic("mic", nowhere, 0, SpoolIO::posix(), [](const std::string&) {});
  mic.append(std::vector<float>{0.5f, 0.25f});
  mic.flush();
  // The memory part goes beside the requested spool path, so that folder has to exist at save
  // time.
  fs::create_directory(dir.file("gone"));  // the folder appears only after the spool gave up
  EXPECT_EQ(finalizeRecording(dir.file("gone/sub/x.wav"), sys, mic, false, false, 65536, log.fn()),
            SaveOutcome::failed);
  EXPECT_EQ(testing::readFloats(dir.file("gone/meeting_1.sck-mic.memory.f32")), (std::vector<float>{0.5f, 0.25f}));
  EXPECT_THAT(log.text, ::testing::HasSubstr("SCK_SPOOL_MEMORY_KEPT: "));
  EXPECT_THAT(log.text, ::testing::HasSubstr("・録音の最初から)\n"));
  // No spool file was ever created, so there is no "kept" line, only the memory part that starts
  // the recording.
  EXPECT_THAT(log.text, ::testing::Not(::testing::HasSubstr("SCK_SPOOL_KEPT")));
}

TEST(MemoryPartPath, BesideTheSpool) {
  // A trailing ".f32" is replaced; without it, ".memory.f32" is simply appended.
  EXPECT_EQ(memoryPartPath("/d/meeting_1.sck-mic.f32"), "/d/meeting_1.sck-mic.memory.f32");
  EXPECT_EQ(memoryPartPath("/d/spool"), "/d/spool.memory.f32");
}

TEST(RemovePathExtension, PathStringSemantics) {
  // Only the last path component's extension is removed. A dot in a directory name or a leading
  // dot is not an extension.
  EXPECT_EQ(removePathExtension("dir/meeting_x.wav"), "dir/meeting_x");
  EXPECT_EQ(removePathExtension("rec"), "rec");
  EXPECT_EQ(removePathExtension("a.d/rec"), "a.d/rec");
  EXPECT_EQ(removePathExtension("a.b.wav"), "a.b");
  EXPECT_EQ(removePathExtension("dir/.hidden"), "dir/.hidden");
}

}  // namespace
}  // namespace audiotap
