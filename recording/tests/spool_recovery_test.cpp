// Rebuilding a recording from its spool files.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/output_links_testing.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"
#include "recording/spool_recovery.hpp"
#include "store/data_guard.hpp"

namespace recording {
namespace {

using base::testing::ScopedEnv;
using base::testing::TempDir;
using namespace std::chrono_literals;

// Points the data-folder environment variable at a fresh temporary folder for the object's
// lifetime; output() asks the paths module, so it follows that variable.
struct DataDir {
  TempDir dir;
  ScopedEnv env{"QUELLON_DATA_DIR", dir.path().string()};
  fs::path output() const { return base::paths::output_dir(); }
};

// Writes each float's bits as four little-endian bytes, then appends tail unchanged, for instance
// to leave a partial sample at the end.
void write_floats(const fs::path& path, const std::vector<float>& samples, const std::string& tail = "") {
  std::string bytes;
  for (float f : samples) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
  }
  base::testing::write(path, bytes + tail);
}

// Sorted, so comparisons do not depend on directory order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Skips the 44-byte header and reads little-endian 16-bit samples; a trailing odd byte is dropped
// by the i + 1 < size bound.
std::vector<std::int16_t> samples_of(const std::string& wav) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 44; i + 1 < wav.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(wav[i]) | static_cast<std::uint8_t>(wav[i + 1]) << 8));
  return out;
}

// A 44-byte PCM WAV header for n mono 16-bit samples at 16 kHz: RIFF size 36 + 2n, a 16-byte fmt
// chunk, format 1, one channel, byte rate 16000 x 2 = 32000, block align 2, then data size 2n; for
// n = 3 the sizes are 42 and 6.
std::string expected_header(std::uint32_t n) {
  std::string h = "RIFF";
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&](std::uint16_t v) {
    h.push_back(static_cast<char>(v & 0xff));
    h.push_back(static_cast<char>(v >> 8));
  };
  u32(36 + 2 * n);
  h += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  h += "data";
  u32(2 * n);
  return h;
}

// The stems here are used by no capture-helper test: recovery refuses while
// any capture helper of the user records under the same stem, and those
// tests run beside these.
TEST(SpoolRecovery, ThreeSampleSpoolsGiveTheExactSamples) {
  DataDir data;
  const fs::path wav = data.output() / "meeting_20250707_070707.wav";
  write_floats(data.output() / "meeting_20250707_070707.sck-system.f32", {0.5f, -0.25f, 1.0f});
  // The microphone spool is one sample shorter, with a partial sample after.
  write_floats(data.output() / "meeting_20250707_070707.sck-mic.f32", {0.25f, 0.25f}, "\x01\x02");
  // false skips the check for a running writer.
  auto result = recover_recording_from_spool_with(wav, false);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, wav.string());
  const std::string bytes = base::testing::read(wav);
  // The length follows the longer spool: three samples, six bytes after the header; the two
  // trailing bytes make no sample, and 0.75 x 32767 = 24575.25 is cut to 24575.
  ASSERT_EQ(bytes.size(), 44u + 6);
  EXPECT_EQ(bytes.substr(0, 44), expected_header(3));
  // 0.75, 0.0 and 1.0: no scaling at a peak of exactly 1.0.
  EXPECT_EQ(samples_of(bytes), (std::vector<std::int16_t>{24575, 0, 32767}));
  // Both spools are removed once the WAV exists.
  EXPECT_FALSE(fs::exists(data.output() / "meeting_20250707_070707.sck-system.f32"));
  EXPECT_FALSE(fs::exists(data.output() / "meeting_20250707_070707.sck-mic.f32"));
  // Only the WAV is left; no temporary remains.
  EXPECT_EQ(names_in(data.output()), std::vector<std::string>{"meeting_20250707_070707.wav"});
}

TEST(SpoolRecovery, PeakOfTwoHalvesEverySample) {
  DataDir data;
  const fs::path target = data.output() / "mix.wav";
  write_floats(data.dir / "s.f32", {1.0f, -0.5f, 0.2f});
  write_floats(data.dir / "m.f32", {1.0f, 0.0f, 0.2f});
  // Sums 2.0, -0.5 and 0.4 have a peak of 2, so each is halved to 1.0, -0.25 and 0.2, giving
  // 32767, -8191.75 cut to -8191, and 6553.4 cut to 6553.
  auto n = write_mixed_wav_from_spool(data.dir / "s.f32", data.dir / "m.f32", target);
  ASSERT_TRUE(n.ok()) << n.error();
  // The count of samples written.
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(samples_of(base::testing::read(target)), (std::vector<std::int16_t>{32767, -8191, 6553}));
}

TEST(SpoolRecovery, MicrophoneOnlyNegativeFullScaleAndNotANumber) {
  DataDir data;
  const fs::path target = data.output() / "mix.wav";
  write_floats(data.dir / "m.f32", {-1.0f, std::numeric_limits<float>::quiet_NaN(), 0.5f});
  // -1.0 becomes -32767, not -32768; NaN is written as -32767 as well; 0.5 gives 16383.5, cut to
  // 16383.
  auto n = write_mixed_wav_from_spool(std::nullopt, data.dir / "m.f32", target);
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(samples_of(base::testing::read(target)), (std::vector<std::int16_t>{-32767, -32767, 16383}));
}

TEST(SpoolRecovery, NoSpoolAndUnreadableSpool) {
  DataDir data;
  // No spool at all is an error, not an empty WAV.
  auto none = write_mixed_wav_from_spool(std::nullopt, std::nullopt, data.output() / "x.wav");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "録音の生データが空でした");
  // A named spool that cannot be opened reports its path and the OS error.
  auto missing = write_mixed_wav_from_spool(data.dir / "gone.f32", std::nullopt, data.output() / "x.wav");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), (data.dir / "gone.f32").string() + ": No such file or directory (os error 2)");
}

TEST(SpoolRecovery, WriteFailureLeavesTheTargetAlone) {
  DataDir data;
  write_floats(data.dir / "m.f32", {0.1f});
  // The target's folder does not exist, so the write fails.
  auto n = write_mixed_wav_from_spool(std::nullopt, data.dir / "m.f32", data.dir / "no_folder" / "x.wav");
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), "WAV に書けませんでした (No such file or directory (os error 2))");
}

// Links planted where the rebuild writes: at the old fixed temporary name, at
// the very name the next temporary gets, dangling there, and the recording
// itself. None is written through; the recording ends up a private regular
// file, or the rebuild fails and leaves the link and its target alone.
TEST(SpoolRecovery, WritesThroughNoLink) {
  // Where the link is planted: the fixed temporary name, the next temporary name, the same
  // dangling, or the recording's own name.
  enum class Where { old_temporary, next_temporary, next_temporary_dangling, recording };
  struct Case {
    const char* name;
    Where where;
    bool rebuilt;
  };
  const Case cases[] = {
      {"old temporary name", Where::old_temporary, true},
      {"next temporary name", Where::next_temporary, false},
      {"next temporary name, dangling", Where::next_temporary_dangling, false},
      {"the recording itself", Where::recording, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DataDir data;
    const fs::path outside = data.dir / "outside.txt";
    const fs::path missing = data.dir / "never-made.txt";
    base::testing::write(outside, "keep me");
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    const fs::path wav = data.output() / "meeting_20250808_080808.wav";
    write_floats(data.output() / "meeting_20250808_080808.sck-mic.f32", {0.25f, -0.25f});
    fs::path link;
    switch (c.where) {
      case Where::old_temporary: link = data.output() / "meeting_20250808_080808.recover.tmp"; break;
      case Where::next_temporary:
      case Where::next_temporary_dangling:
        // The next temporary's name is predicted from the pid and the sequence counter's current
        // value.
        link = data.output() / fmt::format("meeting_20250808_080808.wav.tmp.{}.{}", ::getpid(), store::TMP_SEQ.load());
        break;
      case Where::recording: link = wav; break;
    }
    // The dangling link leads to a file that must never be created.
    fs::create_symlink(c.where == Where::next_temporary_dangling ? missing : outside, link);

    auto result = recover_recording_from_spool_with(wav, false);
    // A link at the fixed name or at the recording gives way to a regular file; a link at the next
    // temporary name makes the rebuild fail instead of writing through it.
    EXPECT_EQ(result.ok(), c.rebuilt) << (result.ok() ? *result : result.error());
    EXPECT_EQ(base::testing::read(outside), "keep me");
    struct stat st {};
    ASSERT_EQ(::stat(outside.c_str(), &st), 0);
    // The outside file's mode bits stay 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
    if (c.rebuilt) {
      ASSERT_EQ(::lstat(wav.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      // 0.25 x 32767 = 8191.75, cut to 8191.
      EXPECT_EQ(samples_of(base::testing::read(wav)), (std::vector<std::int16_t>{8191, -8191}));
    } else {
      EXPECT_THAT(result.error(), ::testing::StartsWith("WAV に書けませんでした ("));
      EXPECT_TRUE(fs::is_symlink(link));
      // A failed rebuild keeps the spool for another try.
      EXPECT_TRUE(fs::exists(data.output() / "meeting_20250808_080808.sck-mic.f32"));
    }
  }
}

// A rebuild killed while it writes (here by going past a file-size limit)
// leaves its temporary behind; the next start's sweep removes it.
TEST(SpoolRecovery, AKilledRebuildsTemporaryIsGoneAfterTheNextStart) {
  DataDir data;
  const fs::path wav = data.output() / "meeting_20250909_090909.wav";
  // 200,000 samples make a 400,000-byte WAV, far past the 64 KiB limit set in the child.
  write_floats(data.dir / "m.f32", std::vector<float>(200'000, 0.1f));
  // The rebuild runs in a child process, so only the child is killed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_DFL);
    // With SIGXFSZ at its default action, the first write past 64 KiB kills the child.
    const rlimit limit{64 * 1024, 64 * 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    (void)write_mixed_wav_from_spool(std::nullopt, data.dir / "m.f32", wav);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child has to die from SIGXFSZ rather than reach _exit.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  const auto left = names_in(data.output());
  ASSERT_EQ(left.size(), 1u);
  // The leftover is named after the recording, then .tmp. and the child's pid.
  EXPECT_EQ(left[0].rfind("meeting_20250909_090909.wav.tmp." + std::to_string(child) + ".", 0), 0u) << left[0];
  EXPECT_FALSE(fs::exists(wav));

  // The sweep removes exactly that one temporary.
  EXPECT_EQ(store::remove_stale_temporaries(), 1u);
  EXPECT_TRUE(names_in(data.output()).empty());
}

TEST(SpoolRecovery, RefusesWhatIsNotARecordingOfTheOutputFolder) {
  DataDir data;
  TempDir elsewhere;
  write_floats(elsewhere / "meeting_20250707_070707.sck-mic.f32", {0.1f});
  const std::string refused = "この議事録の録音は復元の対象ではありません";
  // Refused: a recording outside the output folder, another prefix, a subfolder, and a bare
  // relative name.
  for (const fs::path& p : {elsewhere / "meeting_20250707_070707.wav", data.output() / "other_20260101.wav",
                            data.output() / "sub" / "meeting_20250707_070707.wav",
                            fs::path("meeting_20250707_070707.wav")}) {
    auto r = recover_recording(p.string());
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error(), refused) << p;
  }
  // Refusal leaves the spool elsewhere untouched.
  EXPECT_TRUE(fs::exists(elsewhere / "meeting_20250707_070707.sck-mic.f32"));
}

// A spool is only ever the regular file the capture wrote: a link in its
// place is refused, not read through, and neither the link nor what it
// names is touched; a FIFO is refused at once instead of blocking.
TEST(SpoolRecovery, SpoolsThatAreNoRegularFilesAreRefused) {
  DataDir data;
  TempDir elsewhere;
  const fs::path victim = elsewhere / "victim.f32";
  const fs::path wav = data.output() / "meeting_20250707_070707.wav";
  const fs::path system = data.output() / "meeting_20250707_070707.sck-system.f32";
  const fs::path mic = data.output() / "meeting_20250707_070707.sck-mic.f32";
  struct Case {
    const char* name;
    bool link_system;  // else the microphone spool is the link, beside a real system spool
  };
  // Either the system spool is the link, or the microphone spool is, beside a real system spool.
  for (const Case& c : {Case{"linked system spool", true}, Case{"linked microphone spool", false}}) {
    write_floats(victim, {0.5f, 0.5f, 0.5f});
    const std::string victim_bytes = base::testing::read(victim);
    fs::remove(system);
    fs::remove(mic);
    if (c.link_system) {
      fs::create_symlink(victim, system);
    } else {
      write_floats(system, {0.1f, 0.2f});
      fs::create_symlink(victim, mic);
    }
    const fs::path link = c.link_system ? system : mic;
    auto r = recover_recording_from_spool_with(wav, false);
    ASSERT_FALSE(r.ok()) << c.name;
    // The error names the link's path.
    EXPECT_EQ(r.error(), link.string() + ": not a regular file") << c.name;
    EXPECT_FALSE(fs::exists(wav)) << c.name;
    EXPECT_TRUE(fs::is_symlink(link)) << c.name;
    EXPECT_EQ(base::testing::read(victim), victim_bytes) << c.name;
    if (!c.link_system) {
      // The real system spool is neither used up nor replaced.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(system))) << c.name;
    }
  }

  ASSERT_EQ(::mkfifo((data.dir / "pipe.f32").c_str(), 0600), 0);
  auto fifo = write_mixed_wav_from_spool(data.dir / "pipe.f32", std::nullopt, data.output() / "x.wav");
  ASSERT_FALSE(fifo.ok());
  // A FIFO gets the same error as a link.
  EXPECT_EQ(fifo.error(), (data.dir / "pipe.f32").string() + ": not a regular file");
}

// Three bytes hold less than one 4-byte sample and an empty file holds none, so neither counts as
// a spool.
TEST(SpoolRecovery, TinySpoolsDoNotCountAndStayBehind) {
  DataDir data;
  const fs::path wav = data.output() / "meeting_20250707_070707.wav";
  base::testing::write(data.output() / "meeting_20250707_070707.sck-system.f32", "abc");
  base::testing::write(data.output() / "meeting_20250707_070707.sck-mic.f32", "");
  EXPECT_TRUE(recording_spool_paths(wav).empty());
  EXPECT_FALSE(recording_spool_exists(wav.string()));
  auto r = recover_recording_from_spool_with(wav, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "録音の生データが見つかりません");

  // With a real microphone spool the three-byte system spool stays.
  write_floats(data.output() / "meeting_20250707_070707.sck-mic.f32", {0.1f, 0.2f});
  EXPECT_TRUE(recording_spool_exists(wav.string()));
  ASSERT_TRUE(recover_recording_from_spool_with(wav, false).ok());
  // The three-byte system spool is left in place, while the microphone spool that was used is
  // removed.
  EXPECT_TRUE(fs::exists(data.output() / "meeting_20250707_070707.sck-system.f32"));
  EXPECT_FALSE(fs::exists(data.output() / "meeting_20250707_070707.sck-mic.f32"));
}

TEST(SpoolRecovery, FlacTwinRebuildsTheWavOfItsStem) {
  DataDir data;
  write_floats(data.output() / "meeting_20250707_070707.sck-mic.f32", {0.5f});
  // A .flac path is rebuilt as the .wav of the same stem; 0.5 gives 16383.
  auto r = recover_recording((data.output() / "meeting_20250707_070707.flac").string());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (data.output() / "meeting_20250707_070707.wav").string());
  EXPECT_EQ(samples_of(base::testing::read(*r)), (std::vector<std::int16_t>{16383}));
}

TEST(SpoolRecovery, NamesOfSpools) {
  struct Case {
    std::string name;
    bool expected;
  } cases[] = {
      {"meeting_20250707_070707.sck-mic.f32", true},  {"meeting_x.sck-system.f32", true},
      {"meeting_x.sck-mic.f32.bak", false},          {"other.sck-mic.f32", false},
      {"meeting_x.wav", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_recording_spool(c.name), c.expected) << c.name;
}

// The fake helper started under another name, so that only what its name
// says can match a helper search.
base::Child start_fake(const TempDir& dir, const std::string& name, const fs::path& wav,
                       std::map<std::string, std::optional<std::string>> env = {}) {
  // The fake program is started through a link, so its process carries the link's name; env is
  // passed in the spawn options.
  const fs::path link = dir / name;
  fs::create_symlink(fs::path(QUELLON_TESTS_DIR) / "fake_audiotap", link);
  base::SpawnOptions options;
  options.env = std::move(env);
  auto child = base::spawn({link.string(), "-o", wav.string()}, options);
  EXPECT_TRUE(child.ok());
  return std::move(*child);
}

TEST(SpoolRecovery, RefusesWhileAHelperWritesTheRecording) {
  DataDir data;
  TempDir bin;
  const fs::path wav = data.output() / "meeting_20260101_110000.wav";
  write_floats(data.output() / "meeting_20260101_110000.sck-mic.f32", {0.5f});
  // Named audiotap so the writer check recognises it as a capture helper.
  auto helper = start_fake(bin, "audiotap", wav, {{"FAKE_AUDIOTAP_WAV", "none"}});
  // eventually retries until the helper is seen.
  EXPECT_TRUE(base::testing::eventually([&] { return sck_writer_alive(wav); }));
  auto r = recover_recording(wav.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "録音の部品がまだ録音を書き出しています。少し待ってから、もう一度押してください");
  // The refusal writes no WAV.
  EXPECT_FALSE(fs::exists(wav));
  helper.kill(SIGTERM);
  helper.wait();
  // Once the helper has exited, the check no longer finds it.
  EXPECT_FALSE(sck_writer_alive(wav));
}

TEST(SpoolRecovery, RefusesWhileTheSpoolsStillGrow) {
  DataDir data;
  TempDir bin;
  const fs::path wav = data.output() / "meeting_20260101_120000.wav";
  // Named grower so it is not taken for a capture helper while it keeps its spools growing.
  auto writer = start_fake(bin, "grower", wav, {{"FAKE_AUDIOTAP_SPOOL", "grow"}, {"FAKE_AUDIOTAP_WAV", "none"}});
  // The writer has started once its spools exist.
  ASSERT_TRUE(base::testing::eventually([&] { return !recording_spool_paths(wav).empty(); }));
  EXPECT_FALSE(sck_writer_alive(wav));  // not a capture helper by name
  // The refusal here comes from the growing spools, since no helper is found.
  auto r = recover_recording(wav.string());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "録音がまだ続いているようです。録音を止めてから、もう一度押してください");
  writer.kill(SIGTERM);
  writer.wait();
  // Once the writer is gone, the same call rebuilds and uses up the spools.
  auto after = recover_recording(wav.string());
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_TRUE(recording_spool_paths(wav).empty());
}

// With the data folder's `output` linked where it must never be used, a
// recording named through it is not rebuilt and its spools are not seen:
// the answer is why, and the spools and names there are as they were.
TEST(SpoolRecovery, AnUnusableOutputFolderIsNeitherReadNorWritten) {
  base::testing::HomeWithData place;
  // Decoy spools in the home folder and in its data folder, which no refused call may read or
  // remove.
  for (const fs::path& beside : {place.home(), place.home() / ".quellon"})
    write_floats(beside / "meeting_20250707_070707.sck-mic.f32", {0.1f, 0.2f});
  const fs::path wav = place.output() / "meeting_20250707_070707.wav";
  for (const auto& row : place.unusable()) {
    SCOPED_TRACE(row.what);
    place.link_output(row.target);
    const std::string before = place.outside();
    // The folder rule applies both with and without the writer check and gives the same reason.
    for (bool check_writer : {true, false}) {
      auto r = recover_recording_from_spool_with(wav, check_writer);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), row.reason);
    }
    // Through an unusable folder no spool is seen, not even the decoys.
    EXPECT_FALSE(recording_spool_exists(wav.string()));
    EXPECT_SAME_TEXT(place.outside(), before);
  }
}

// A rebuild works below the folder it opened: the output folder moved to
// another disk and linked back gets its WAV there from the spools there.
TEST(SpoolRecovery, AMovedOutputFolderIsRebuiltWhereItLies) {
  base::testing::HomeWithData place;
  TempDir disk;
  write_floats(disk / "meeting_20250707_070707.sck-mic.f32", {0.5f});
  fs::remove_all(place.output());
  fs::create_directory_symlink(disk.path(), place.output());
  const fs::path wav = place.output() / "meeting_20250707_070707.wav";
  EXPECT_TRUE(recording_spool_exists(wav.string()));
  auto r = recover_recording(wav.string());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, wav.string());
  // The WAV is written in the disk folder, from the spool there.
  EXPECT_EQ(samples_of(base::testing::read(disk / "meeting_20250707_070707.wav")), (std::vector<std::int16_t>{16383}));
  // The spool on the disk is used up.
  EXPECT_FALSE(fs::exists(disk / "meeting_20250707_070707.sck-mic.f32"));
  EXPECT_FALSE(recording_spool_exists(wav.string()));
}

TEST(SpoolRecovery, WriterCheckNeedsAPlainStem) {
  // A space, an extra dot, an empty part after meeting_, or another prefix each make the check
  // answer false.
  EXPECT_FALSE(sck_writer_alive("/tmp/meeting_a b.wav"));
  EXPECT_FALSE(sck_writer_alive("/tmp/meeting_a.b.wav"));
  EXPECT_FALSE(sck_writer_alive("/tmp/meeting.wav"));
  EXPECT_FALSE(sck_writer_alive("/tmp/notes_20260101.wav"));
}

}  // namespace
}  // namespace recording
