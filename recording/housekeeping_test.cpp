/*
 * Tests of the sweeps and the level check, run in a temporary data folder under a fake clock fixed
 * at now_point. Every age is set exactly by back-dating a file's modification time. Each table
 * pairs a name and an age with whether the sweep must remove it. Returned counts and bytes are
 * checked against that table. Real child processes supply dead, running and unreaped pids for the
 * temporary sweep, and the last test needs sox and ffmpeg on the path.
 */
#include "recording/housekeeping.hpp"

#include <cmath>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "base/clock_test_support.hpp"
#include "base/output_links_testing.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"

namespace recording {
namespace {

using base::testing::ScopedEnv;
using base::testing::TempDir;
using base::testing::write;
using namespace std::chrono_literals;
using std::chrono::system_clock;

// A fixed instant, so each age below is an exact offset from the fake clock's now.
const system_clock::time_point now_point = system_clock::time_point(std::chrono::seconds(1'800'000'000));

void set_mtime(const fs::path& path, system_clock::time_point when) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  // Access and modification times are both set to whole seconds. AT_SYMLINK_NOFOLLOW dates a link
  // itself rather than its target.
  const timespec stamp[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), stamp, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A negative age dates the file in the future.
void make_file(const fs::path& path, std::chrono::seconds age, std::size_t size = 10) {
  write(path, std::string(size, 'x'));
  set_mtime(path, now_point - age);
}

constexpr auto day = std::chrono::seconds(86400);

// Member order matters: tmp must exist before the environment points the data folder into it. The
// clock must be built before it is installed as the current clock.
struct DataFolder {
  TempDir tmp;
  ScopedEnv env{"QUELLON_DATA_DIR", (tmp / "data").string()};
  base::FakeClock clock{now_point};
  base::ScopedClock scoped{clock};
  fs::path data() const { return tmp / "data"; }
  fs::path out() const { return tmp / "data" / "output"; }
  void meetings(const std::string& text) { write(data() / "meetings.json", text); }
};

// `extra` is inserted just before the closing brace, so it must begin with a comma.
std::string meeting_json(const std::string& audio, const std::string& extra = "") {
  return R"({"id":"1","title":"t","date":"2024-01-01","duration":"00:10","audioPath":")" + audio +
         R"(","status":"done","participants":[])" + extra + "}";
}

TEST(OrphanSweep, RemovesOldUnreferencedAudioOnly) {
  DataFolder d;
  const std::string out = d.out().string();
  d.meetings("[" +
             meeting_json(out + "/meeting_kept.wav",
                          R"(,"transcriptPath":"/elsewhere/transcript_5.txt","embeddingsPath":"/x/embeddings_5.json",)"
                          R"("captures":[{"path":"/y/capture_1.jpg","elapsedSec":1.5}])") +
             "]");
  // The kept cases depend on only the final name mattering: the transcript, embeddings and capture
  // paths lie in other folders yet still protect their names here.
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool removed;
  };
  const Case cases[] = {
      {"meeting_kept.wav", 40 * day, false},
      {"meeting_kept.sck-mic.f32", 40 * day, false},
      {"meeting_kept.sck-system.f32", 40 * day, false},
      {"capture_1.jpg", 40 * day, false},
      {"suggestions_5.json", 40 * day, false},
      {"meeting_old.wav", 30 * day, true},
      {"meeting_old.sck-mic.f32", 31 * day, true},
      {"meeting_old.sck-system.f32", 30 * day, true},
      {"meeting_recent.wav", 30 * day - 1s, false},
      {"meeting_29.flac", 29 * day, false},
      {"meeting_old.m4a", 30 * day, true},
      {"meeting_old.mp3", 30 * day, true},
      {"meeting_old.WAV", 90 * day, false},
      {"converted_1.wav", 30 * day, true},
      {"upload_1.flac", 30 * day, true},
      {"cloud_abc.m4a", 30 * day, true},
      {"capture_2.png", 30 * day, true},
      {"capture_2.gif", 30 * day, false},
      {"x_clean.wav", 30 * day, true},
      {"x_boosted.wav", 30 * day, true},
      {"transcript_9.txt", 90 * day, false},
      {"embeddings_9.json", 90 * day, false},
      {"summary_9.txt", 90 * day, false},
      {"meeting_future.wav", -day, false},
  };
  // Every file is 1000 bytes, so the returned bytes must equal 1000 × the removed count.
  for (const auto& c : cases) make_file(d.out() / c.name, c.age, 1000);
  // A folder with a candidate name and a great age, to show only regular files are swept.
  fs::create_directory(d.out() / "meeting_dir.wav");
  set_mtime(d.out() / "meeting_dir.wav", now_point - 90 * day);

  const auto swept = sweep_orphan_audio();
  std::uint32_t expected = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(!fs::exists(d.out() / c.name), c.removed) << c.name;
    expected += c.removed;
  }
  EXPECT_TRUE(fs::exists(d.out() / "meeting_dir.wav"));
  // expected sums the cases marked removed: here 13, the 30-day boundary cases included.
  EXPECT_EQ(swept.count, expected);
  EXPECT_EQ(swept.bytes, expected * 1000u);
}

TEST(OrphanSweep, DeletesNothingWithoutMeetings) {
  // A missing file, an empty list, an object, and an entry that must not yield a usable list.
  // Otherwise the 400-day file, named by no meeting, would be swept.
  for (const char* meetings : {"", "[]", "{}", "[{\"id\":1}]"}) {
    DataFolder d;
    if (*meetings) d.meetings(meetings);
    make_file(d.out() / "meeting_old.wav", 400 * day);
    EXPECT_EQ(sweep_orphan_audio().count, 0u) << meetings;
    EXPECT_TRUE(fs::exists(d.out() / "meeting_old.wav")) << meetings;
  }
}

TEST(TemporarySweep, RemovesWhatDeadOrDayOldJobsLeftAndNothingElse) {
  DataFolder d;
  // A real process that has ended (and been reaped), and one still running.
  auto ended = base::spawn({"/bin/true"});
  ASSERT_TRUE(ended);
  const pid_t dead = ended->pid();
  ended->wait();
  auto running = base::spawn({"/bin/sleep", "60"});
  ASSERT_TRUE(running);
  const pid_t alive = running->pid();
  // One that has ended but that nobody reaped yet: as gone as the first.
  auto unreaped = base::spawn({"/bin/true"});
  ASSERT_TRUE(unreaped);
  siginfo_t info{};
  // WNOWAIT waits for the exit without reaping, leaving a zombie that the sweep must treat as
  // gone.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(unreaped->pid()), &info, WEXITED | WNOWAIT), 0);
  const auto dead_pid = std::to_string(dead), alive_pid = std::to_string(alive);
  const auto zombie_pid = std::to_string(unreaped->pid());

  const struct {
    std::string name;
    bool folder;
    std::chrono::seconds age;
    bool removed;
  } cases[] = {
      {"converted_meeting_a.3-" + dead_pid + ".tmp.flac", false, 1min, true},
      {"converted_meeting_b.4-" + alive_pid + ".tmp.flac", false, 1min, false},
      {"converted_meeting_c.5-" + alive_pid + ".tmp.flac", false, day + 1min, true},
      // Conversions of imported recordings, named the same way.
      {"converted_0123456789abcdef0123456789abcdef.0-" + dead_pid + ".tmp.wav", false, 1min, true},
      {"converted_0123456789abcdef0123456789abcdef.1-" + alive_pid + ".tmp.wav", false, 1min, false},
      {"converted_0123456789abcdef0123456789abcdef.wav", false, day + 1min, false},
      {"vp_tmp_1700000000000000000-" + dead_pid, true, 1min, true},
      {"vp_tmp_1700000000000000001-" + alive_pid, true, 1min, false},
      {"vp_tmp_1700000000000000002-" + alive_pid, true, day + 1min, true},
      // The processing program's upload copies.
      {"upload_1700000000000000000-" + dead_pid + ".flac", false, 1min, true},
      {"upload_1700000000000000001-" + zombie_pid + ".flac", false, 1min, true},
      {"upload_1700000000000000002-" + alive_pid + ".flac", false, 1min, false},
      {"upload_1700000000000000003-" + alive_pid + ".flac", false, day + 1min, true},
      // Named without a writer: the orphan sweep's, after 30 days.
      {"upload_1700000000000000004.flac", false, day + 1min, false},
      {"upload_notes-" + dead_pid + ".flac", false, 1min, false},
      {"upload_1700000000000000005-" + dead_pid + ".wav", false, 1min, false},
      // The private copies jobs hand their child programs: a summary's
      // transcript, a profile save's embeddings, a notification's summary.
      {"_tmp_summarize_" + dead_pid + "_1.txt", false, 1min, true},
      {"_tmp_summarize_" + alive_pid + "_2.txt", false, 1min, false},
      {"_tmp_embeddings_" + dead_pid + "_3.json", false, 1min, true},
      {"_tmp_embeddings_" + alive_pid + "_4.json", false, 1min, false},
      {"_tmp_notify_" + dead_pid + "_5.txt", false, 1min, true},
      {"_tmp_notify_" + alive_pid + "_6.txt", false, 1min, false},
      {"_tmp_notify_" + zombie_pid + "_7.txt", false, 1min, true},
      {"_tmp_summarize_" + alive_pid + "_8.txt", false, day + 1min, true},
      // Only resembling one: not ours to take, however old.
      {"_tmp_summarize_" + dead_pid + ".txt", false, day + 1min, false},
      {"_tmp_summarize_" + dead_pid + "_1.json", false, day + 1min, false},
      {"_tmp_embeddings_" + dead_pid + "_1.txt", false, day + 1min, false},
      {"_tmp_notify_" + dead_pid + "_1.log", false, day + 1min, false},
      {"_tmp_notify_" + dead_pid + "_1.txt.bak", false, day + 1min, false},
      {"_tmp_notify_0" + dead_pid + "_1.txt", false, day + 1min, false},
      {"_tmp_notify_" + dead_pid + "_x1.txt", false, day + 1min, false},
      {"_tmp_notify_" + dead_pid + "_1_2.txt", false, day + 1min, false},
      {"tmp_summarize_" + dead_pid + "_1.txt", false, day + 1min, false},
      {"_tmp_summarize__1.txt", false, day + 1min, false},
      {"_tmp_summarize_" + dead_pid + "_9.txt", true, day + 1min, false},
      // Named without an owner: only age tells.
      {"vp_tmp_1700000000000000003", true, 1min, false},
      {"vp_tmp_1700000000000000004", true, day + 1min, true},
      // Not a job's temporary, or not of that kind.
      {"converted_meeting_d.tmp.flac", false, day + 1min, false},
      {"converted_meeting_e.6-" + dead_pid + ".flac", false, 1min, false},
      {"vp_tmp_" + dead_pid, false, day + 1min, false},
      {"vp_tmp_notes-" + dead_pid, true, 1min, false},
      {"meeting_f.wav", false, day + 1min, false},
  };
  // For a folder, the clip is written first and the folder dated afterwards, because adding the
  // clip changes the folder's own modification time.
  for (const auto& c : cases) {
    const fs::path path = d.out() / c.name;
    if (c.folder) {
      make_file(path / "clip.wav", c.age);
      set_mtime(path, now_point - c.age);
    } else {
      make_file(path, c.age);
    }
  }
  // A link is never followed: its target outside stays.
  make_file(d.tmp / "elsewhere" / "keep.wav", 1min);
  // The link's name matches a dead owner's enrolment folder. The target must survive, and the link
  // adds nothing to the count below.
  fs::create_directory_symlink(d.tmp / "elsewhere", d.out() / ("vp_tmp_1-" + dead_pid));
  make_file(d.tmp / "elsewhere" / "transcript.txt", 1min);
  const std::string planted = "_tmp_summarize_" + dead_pid + "_10.txt";
  // A link bearing a valid private-copy name for a dead pid; its target must remain.
  fs::create_symlink(d.tmp / "elsewhere" / "transcript.txt", d.out() / planted);

  // 14 is exactly the cases marked removed: converted (4), vp_tmp (3), upload (4 including the
  // zombie's) and private copies (5 including the zombie's), minus the age-only and duplicates
  // counted once. Neither link adds to it.
  EXPECT_EQ(sweep_dead_temporaries(), 14u);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(d.out() / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(d.tmp / "elsewhere" / "keep.wav"));
  EXPECT_TRUE(fs::exists(d.tmp / "elsewhere" / "transcript.txt"));
  // The sleeper is killed and both remaining children reaped, so the test leaves no processes
  // behind.
  running->kill(SIGKILL);
  running->wait();
  unreaped->wait();
}

// With the data folder's `output` linked where it must never be used,
// neither sweep removes anything there, however old, unnamed by any
// meeting or left by a process long gone.
TEST(Sweeps, AnUnusableOutputFolderIsNeverSwept) {
  // HomeWithData provides a home with a data folder whose output can be relinked, plus a snapshot
  // of everything outside the output.
  base::testing::HomeWithData place;
  base::FakeClock clock{now_point};
  base::ScopedClock scoped{clock};
  write(place.data() / "meetings.json", "[" + meeting_json(place.output().string() + "/meeting_kept.wav") + "]");
  auto ended = base::spawn({"/bin/true"});
  ASSERT_TRUE(ended);
  const std::string dead = std::to_string(ended->pid());
  ended->wait();
  // Each planted file would qualify by name and age in the output folder: an unreferenced 40-day
  // recording and capture, and a dead owner's 2-day compression and enrolment folder.
  for (const fs::path& beside : {place.home(), place.home() / ".quellon"}) {
    make_file(beside / "meeting_old.wav", 40 * day);
    make_file(beside / "capture_9.jpg", 40 * day);
    make_file(beside / ("converted_meeting_old.1-" + dead + ".tmp.flac"), 2 * day);
    make_file(beside / ("vp_tmp_1700000000000000000-" + dead) / "part.wav", 2 * day);
  }
  // For each unusable target the output is relinked there. Both sweeps must report zero, and the
  // outside snapshot must be unchanged.
  for (const auto& row : place.unusable()) {
    SCOPED_TRACE(row.what);
    place.link_output(row.target);
    const std::string before = place.outside();
    EXPECT_EQ(sweep_orphan_audio().count, 0u);
    EXPECT_EQ(sweep_dead_temporaries(), 0u);
    EXPECT_SAME_TEXT(place.outside(), before);
  }
}

TEST(PreviewSweep, RemovesClipsOlderThanTheAge) {
  DataFolder d;
  const fs::path preview = d.data() / "cache" / "preview";
  EXPECT_EQ(preview_dir(), preview);
  // Called before the folder exists: the failed iteration must return quietly.
  sweep_preview_clips(86400);  // no folder: nothing happens
  make_file(preview / "clip_a_1_2.wav", 86401s);
  // Exactly the limit is kept; only an age strictly above 86400 seconds is removed.
  make_file(preview / "clip_b_1_2.wav", 86400s);
  // Dated in the future: no age, so it stays.
  make_file(preview / "clip_c_1_2.wav", -10s);
  sweep_preview_clips(86400);
  EXPECT_FALSE(fs::exists(preview / "clip_a_1_2.wav"));
  EXPECT_TRUE(fs::exists(preview / "clip_b_1_2.wav"));
  EXPECT_TRUE(fs::exists(preview / "clip_c_1_2.wav"));
}

TEST(StartupHousekeeping, BacksUpAndSweeps) {
  DataFolder d;
  d.meetings("[" + meeting_json("/elsewhere/meeting_k.wav") + "]");
  write(d.data() / "dictionary.json", "{}");
  // Unreferenced and 31 days old, so the orphan sweep removes it; the only meeting's audio lies
  // elsewhere.
  make_file(d.out() / "meeting_gone.wav", 31 * day);
  make_file(preview_dir() / "clip_old.wav", 2 * day);
  startup_housekeeping(d.data() / "dictionary.json");
  // The ".1" backups show the backup step ran, for both meetings.json and the dictionary file
  // passed in.
  EXPECT_TRUE(fs::exists(d.data() / "backups" / "meetings.json.1"));
  EXPECT_TRUE(fs::exists(d.data() / "backups" / "dictionary.json.1"));
  EXPECT_FALSE(fs::exists(d.out() / "meeting_gone.wav"));
  EXPECT_FALSE(fs::exists(preview_dir() / "clip_old.wav"));
}

TEST(SignalLevels, TheLastPeakAndRmsLinesDecide) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    std::optional<std::pair<double, double>> levels;
  };
  // In the first case the overall values follow the per-channel ones and win; the trailing \r is
  // trimmed. Later cases: case-insensitive infinity, a leading plus, a missing RMS line, a later
  // unparseable peak voiding an earlier one, a second marker on the same line, and empty input.
  const Case cases[] = {
      {"[Parsed_astats_0 @ 0x1] Channel: 1\n[Parsed_astats_0 @ 0x1] Peak level dB: -3.5\n"
       "[Parsed_astats_0 @ 0x1] RMS level dB: -20.25\r\n[Parsed_astats_0 @ 0x1] Overall\n"
       "[Parsed_astats_0 @ 0x1] Peak level dB: -1.0\n[Parsed_astats_0 @ 0x1] RMS level dB: -18.5\r\n",
       std::pair{-1.0, -18.5}},
      {"Peak level dB: -inf\nRMS level dB: -INF\n", std::pair{-inf, -inf}},
      {"Peak level dB: 0.000000\nRMS level dB: +1\n", std::pair{0.0, 1.0}},
      {"Peak level dB: -1\n", std::nullopt},
      {"Peak level dB: -1\nRMS level dB: -2\nPeak level dB: loud\n", std::nullopt},
      {"Peak level dB: -1 Peak level dB: -9\nRMS level dB: -2\n", std::pair{-1.0, -2.0}},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_astats_levels(c.text);
    ASSERT_EQ(got.has_value(), c.levels.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->peak_db, c.levels->first) << c.text;
      EXPECT_EQ(got->rms_db, c.levels->second) << c.text;
    }
  }
  // NaN is checked apart from the table because NaN never compares equal, so EXPECT_EQ could not
  // pass.
  auto nan = parse_astats_levels("Peak level dB: nan\nRMS level dB: NaN\n");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->peak_db));
}

TEST(SignalLevels, SilenceAndToneMadeWithSox) {
  TempDir tmp;
  const fs::path silent = tmp / "silent.wav";
  const fs::path tone = tmp / "tone.wav";
  // Without dither (-D): true digital silence, and a clean tone.
  ASSERT_TRUE(base::run({"sox", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", silent.string(), "trim", "0", "1"}, 30s));
  ASSERT_TRUE(base::run({"sox", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", tone.string(), "synth", "1", "sine",
                         "440", "vol", "0.5"},
                        30s));
  // As the upload checks it: over the file it opened.
  const auto levels = [](const fs::path& audio, const std::string& ffmpeg = "ffmpeg") -> std::optional<SignalLevels> {
    auto file = base::fs::open_regular(audio);
    EXPECT_TRUE(file) << audio;
    if (!file) return std::nullopt;
    return check_audio_signal_ffmpeg(file->get(), ffmpeg);
  };
  auto quiet = levels(silent);
  ASSERT_TRUE(quiet);
  EXPECT_TRUE(std::isinf(quiet->peak_db) && quiet->peak_db < 0);
  EXPECT_TRUE(std::isinf(quiet->rms_db) && quiet->rms_db < 0);
  auto loud = levels(tone);
  ASSERT_TRUE(loud);
  // 20 × log10(0.5) ≈ -6.02 dB.
  EXPECT_NEAR(loud->peak_db, -6.02, 0.1);   // amplitude 0.5
  // RMS of a sine of amplitude 0.5 is 0.5 / √2 ≈ 0.354, and 20 × log10(0.354) ≈ -9.03 dB.
  EXPECT_NEAR(loud->rms_db, -9.03, 0.1);    // a sine's RMS is 3 dB under its peak
  write(tmp / "noise.wav", "not audio at all");
  // Text that is not audio yields no levels, whether ffmpeg fails or reports none.
  EXPECT_FALSE(levels(tmp / "noise.wav"));
  // A program that cannot be run yields nothing rather than an error.
  EXPECT_FALSE(levels(tone, "/no/such/ffmpeg"));
}

}  // namespace
}  // namespace recording
