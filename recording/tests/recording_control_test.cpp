// Recording control against the scriptable stand-in helper: the verdict
// texts, the stop's checks and rebuilds, the refusal of a second start, the
// exit path and the recording state the UI reports.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/output_links_testing.hpp"
#include "base/paths.hpp"
#include "base/planted_links_test_support.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"
#include "recording/capture_log.hpp"
#include "recording/helper_processes.hpp"
#include "recording/recording_control.hpp"
#include "recording/spool_recovery.hpp"
#include "shell/headless.hpp"
#include "store/data_guard.hpp"

namespace recording {
namespace {

using base::testing::ScopedEnv;
using base::testing::TempDir;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const std::string kSteps =
    "システムの設定 > プライバシー > マイク > マイクの使用をオン (一度オフ→オンで再付与) してください。";

// A data folder, a development root without scripts, and the fake helper as
// the build's `audiotap`. FAKE_* variables reach the helper through the
// environment it inherits.
struct Fixture {
  TempDir data;
  TempDir root;
  TempDir bin;
  ScopedEnv data_env{"QUELLON_DATA_DIR", data.path().string()};
  ScopedEnv root_env{"QUELLON_DEV_ROOT", root.path().string()};
  ScopedEnv bin_env{"QUELLON_BIN_DIR", bin.path().string()};
  std::vector<std::unique_ptr<ScopedEnv>> vars;
  AppState state;

  explicit Fixture(bool with_helper = true) {
    if (with_helper) fs::create_symlink(fs::path(QUELLON_TESTS_DIR) / "fake_audiotap", bin / "audiotap");
    set("FAKE_AUDIOTAP_ARGS_FILE", (data / "args.txt").string());
  }
  ~Fixture() {
    // Never leave a helper running behind a failed expectation.
    stop_recorder_on_exit(state, 2s);
  }
  void set(const std::string& name, const std::string& value) {
    vars.push_back(std::make_unique<ScopedEnv>(name, value));
  }
  std::string args() const { return base::testing::read(data / "args.txt"); }
  std::string log() const { return base::testing::read(data / "capture_debug.log"); }
  fs::path output() const { return base::paths::output_dir(); }
  std::string stem_of(const std::string& wav) const { return fs::path(wav).stem().string(); }
};

std::vector<std::int16_t> samples_of(const std::string& path) {
  const std::string wav = base::testing::read(path);
  std::vector<std::int16_t> out;
  for (std::size_t i = 44; i + 1 < wav.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(wav[i]) | static_cast<std::uint8_t>(wav[i + 1]) << 8));
  return out;
}

// Processes come and go while the list is read; one that ends between
// the listing and the reads of its files is left out, never thrown over.
TEST(ProcessList, ProcessesEndingWhileTheListIsReadAreLeftOut) {
  std::atomic<bool> done{false};
  std::vector<std::thread> churn;
  for (int i = 0; i < 3; ++i)
    churn.emplace_back([&] {
      while (!done) {
        auto child = base::spawn({"/bin/true"});
        if (child) (void)child->wait_for(base::testing::wait_limit);
      }
    });
  std::size_t lists = 0;
  for (const auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until; ++lists)
    EXPECT_NO_THROW((void)list_processes());
  done = true;
  for (auto& t : churn) t.join();
  EXPECT_GT(lists, 0u);
}

TEST(StartRecording, MicOnlyWritesTheHeaderAndStopReturnsTheWav) {
  Fixture f;
  auto started = start_recording(f.state, "mic");
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->systemAudioState, "ok");
  EXPECT_FALSE(started->audioLayout.has_value());
  EXPECT_THAT(fs::path(started->audioPath).filename().string(), ::testing::MatchesRegex("meeting_[0-9]{8}_[0-9]{6}\\.wav"));
  EXPECT_EQ(fs::path(started->audioPath).parent_path(), f.output());
  // The helper starts in the output folder and is handed the WAV's name there.
  EXPECT_EQ(f.args(), "-o\n" + fs::path(started->audioPath).filename().string() + "\n--mic-only\n");
  EXPECT_EQ(f.log(), "sck_path: Some(\"" + (f.bin / "audiotap").string() +
                         "\")\nuse_sck: true\nuse_mic: true\nis_bundled: false\naudio_source: mic\n---\n");
  EXPECT_EQ(f.state.recorder.value.wav_path, started->audioPath);
  EXPECT_EQ(f.state.starting.load(), 0);

  auto stopped = stop_recording(f.state);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(*stopped, started->audioPath);
  EXPECT_EQ(samples_of(*stopped).size(), 32000u);
  EXPECT_FALSE(f.state.recorder.value.child.has_value());
  auto again = stop_recording(f.state);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, "");
}

// The capture log is opened as every log of the data folder: a link at its
// name is moved aside, never written through, and the header and the
// helper's diagnostics go to a private file of its own.
TEST(StartRecording, TheCaptureLogIsNeverWrittenThroughALink) {
  for (const auto& link : base::testing::planted_links) {
    SCOPED_TRACE(link.what);
    Fixture f;
    TempDir outside;
    const base::testing::Victim victim(outside.path());
    victim.plant(link.planted, f.data / "capture_debug.log");
    f.set("FAKE_AUDIOTAP_STDERR", "helper diagnostics\n");
    auto started = start_recording(f.state, "mic");
    ASSERT_TRUE(started.ok()) << started.error();
    ASSERT_TRUE(stop_recording(f.state).ok());
    victim.expect_untouched();
    base::testing::expect_regular_file_of_its_own(f.data / "capture_debug.log");
    EXPECT_THAT(f.log(), HasSubstr("audio_source: mic\n---\nhelper diagnostics\n"));
  }
}

// The command runs on a worker thread that may end long before the
// recording does (an idle worker ends): the helper must not take that end for
// the program's and stop.
TEST(StartRecording, TheHelperOutlivesTheThreadThatStartedIt) {
  Fixture f;
  base::Result<StartRecordingResult> started = base::err(std::string("not run"));
  std::thread([&] { started = start_recording(f.state, "mic"); }).join();
  ASSERT_TRUE(started.ok()) << started.error();
  // A helper told to stop saves and ends at once; this one keeps recording.
  EXPECT_FALSE(base::testing::eventually([&] { return recorder_health(f.state) == "exited"; }, 1s))
      << "the helper stopped when the thread that started it ended";
  auto stopped = stop_recording(f.state);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(*stopped, started->audioPath);
}

TEST(StartRecording, SystemAudioStateFromTheLog) {
  Fixture f;
  f.set("FAKE_AUDIOTAP_STDERR", "⚠️  システム音声キャプチャ失敗: no monitor\n");
  auto started = start_recording(f.state, "system");
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->systemAudioState, "failed");
  EXPECT_EQ(f.args(), "-o\n" + fs::path(started->audioPath).filename().string() + "\n");
  EXPECT_THAT(f.log(), HasSubstr("use_mic: false\nis_bundled: false\naudio_source: system\n---\n⚠️  システム音声"));
  // A microphone-only start never reads the log.
  ASSERT_TRUE(stop_recording(f.state).ok());
  auto mic = start_recording(f.state, "mic");
  ASSERT_TRUE(mic.ok());
  EXPECT_EQ(mic->systemAudioState, "ok");
}

TEST(StartRecording, RaisesTheStartingCounterAndCancelsDictation) {
  Fixture f;
  std::atomic<int> cancelled{0};
  f.state.cancel_dictation = [&] { ++cancelled; };
  // The highest count seen while the start runs (read until it has returned).
  std::atomic<bool> returned{false};
  std::int64_t seen = 0;
  std::thread watcher([&] {
    while (!returned) {
      seen = std::max(seen, f.state.starting.load());
      std::this_thread::sleep_for(1ms);
    }
  });
  auto started = start_recording(f.state, "");
  returned = true;
  watcher.join();
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(cancelled.load(), 1);
  EXPECT_EQ(f.state.starting.load(), 0);
}

TEST(StartRecording, EarlyExitVerdicts) {
  const std::string candidate = "  候補マイク選定: Desk Mic [id:7] (priority 1)\n";
  struct Case {
    const char* name;
    std::string err;
    std::string expected;
  } cases[] = {
      {"denied", "MIC_PERMISSION_DENIED: システムによりマイクへのアクセスが拒否されました。\n",
       "MIC_PERMISSION_DENIED: システムのマイク権限が許可されていません。\n" + kSteps},
      {"likely denied", "\n⚠️  MIC_SILENT: マイクのフレームは届いていますが全て無音 (TCC silent denial の典型)。\n",
       "システムのマイク権限が許可されていません。\n" + kSteps},
      {"undecided", "something else\n", "録音プロセスが起動直後に終了しました。capture_debug.log を確認してください。"},
      {"start failed", candidate + "MIC_START_FAILED: マイクを使い始められませんでした。\n",
       "マイク「Desk Mic」を使い始められませんでした。録音はされていません。\n"
       "イヤホンやマイクをつなぎ直すか外してから、もう一度録音してください。"},
      {"no microphone", "MIC_NONE: このパソコンにはマイクがありません。\n   録る音がありません。録音を終わります。\n",
       "このパソコンにはマイクがありません。録音はされていません。\nマイクやイヤホンをつないでから、もう一度録音してください。"},
      {"crash", candidate + "libc++abi: terminating due to uncaught exception of type std::runtime_error\n",
       "録音の途中で、録音の部品が止まりました (マイク「Desk Mic」)。止まったあとは録音されていません。\n"
       "もう一度録音してください。続くときは、イヤホンやマイクを外して試してください。"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.set("FAKE_AUDIOTAP_STDERR", c.err);
    f.set("FAKE_AUDIOTAP_EXIT_AFTER_MS", "100");
    auto started = start_recording(f.state, "system");
    ASSERT_FALSE(started.ok()) << c.name;
    EXPECT_EQ(started.error(), c.expected) << c.name;
    EXPECT_FALSE(f.state.recorder.value.child.has_value()) << c.name;
    EXPECT_FALSE(f.state.recorder.value.wav_path.has_value()) << c.name;
    EXPECT_EQ(f.state.starting.load(), 0) << c.name;
  }
}

TEST(StartRecording, ACrashOfTheHelperIsReportedAsACrash) {
  // Nothing in the log names the crash: the way the helper ended does.
  const std::string crash_text =
      "録音の途中で、録音の部品が止まりました (マイク「Desk Mic」)。止まったあとは録音されていません。\n"
      "もう一度録音してください。続くときは、イヤホンやマイクを外して試してください。";
  for (const std::string how : {"exception", "abort", "segv"}) {
    Fixture f;
    f.set("FAKE_AUDIOTAP_STDERR", "  候補マイク選定: Desk Mic [id:7] (priority 1)\n");
    f.set("FAKE_AUDIOTAP_EXIT_AFTER_MS", "100");
    f.set("FAKE_AUDIOTAP_CRASH", how);
    auto started = start_recording(f.state, "mic");
    ASSERT_FALSE(started.ok()) << how;
    EXPECT_EQ(started.error(), crash_text) << how;
    EXPECT_FALSE(f.state.recorder.value.child.has_value()) << how;
  }
  // A plain early exit keeps its own text.
  Fixture f;
  f.set("FAKE_AUDIOTAP_EXIT_AFTER_MS", "100");
  f.set("FAKE_AUDIOTAP_EXIT_CODE", "3");
  auto started = start_recording(f.state, "mic");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "録音プロセスが起動直後に終了しました。capture_debug.log を確認してください。");
}

TEST(StartRecording, AHelperThatCannotRunFailsWithoutTryingOthers) {
  Fixture f(false);
  base::testing::write(f.bin / "audiotap", "not a program");
  auto started = start_recording(f.state, "mic");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "録音の開始に失敗しました。");
  EXPECT_FALSE(f.state.recorder.value.child.has_value());
}

TEST(StartRecording, WithoutAHelperTheProcessingProgramRecords) {
  Fixture f(false);
  const fs::path cli = f.root / "scripts" / "dist" / "quellon-cli" / "quellon-cli";
  base::testing::write(cli, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$FAKE_AUDIOTAP_ARGS_FILE\"\nexec sleep 30\n");
  fs::permissions(cli, fs::perms::owner_all);
  auto started = start_recording(f.state, "system");
  ASSERT_TRUE(started.ok()) << started.error();
  // Started in the output folder and handed the WAV's name there.
  EXPECT_EQ(f.args(), "capture\n-o\n" + fs::path(started->audioPath).filename().string() + "\n--mix\n");
  EXPECT_THAT(f.log(), HasSubstr("sck_path: None\nuse_sck: false\n"));
}

TEST(StartRecording, TheScriptFallbackRunsInTheScriptsFolderWithTheProcessingEnvironment) {
  Fixture f(false);
  fs::create_directories(f.root / "scripts");
  const fs::path python = f.root / "venv" / "bin" / "python3";
  // It writes where it is told, then notes what it was given.
  base::testing::write(python,
                       "#!/bin/sh\necho RIFF > \"$3\"\n"
                       "{ printf '%s\\n' \"$@\"; pwd; echo \"$HF_HUB_OFFLINE\"; echo \"$PATH\"; } "
                       "> \"$FAKE_AUDIOTAP_ARGS_FILE\"\nexec sleep 30\n");
  fs::permissions(python, fs::perms::owner_all);
  auto started = start_recording(f.state, "mic");
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(base::testing::eventually(
      [&] { return fs::exists(f.data / "args.txt") && f.args().find("/usr/bin:") != std::string::npos; }));
  const std::string args = f.args();
  const std::string scripts = (f.root / "scripts").string();
  // Running in the scripts folder, it reaches the output folder through the
  // descriptor it inherited, and the WAV lands there.
  const std::string name = fs::path(started->audioPath).filename().string();
  EXPECT_THAT(args, ::testing::MatchesRegex(scripts + "/capture\\.py\n-o\n/proc/self/fd/[0-9]+/" + name +
                                            "\n--mic-only\n" + scripts + "\n1\n/usr/local/bin:/usr/bin:(.|\n)*"));
  EXPECT_EQ(base::testing::read(started->audioPath), "RIFF\n");
  EXPECT_THAT(f.log(), HasSubstr("sck_path: None\n"));
}

TEST(StartRecording, HelperLookupInADevelopmentRun) {
  Fixture f(false);
  EXPECT_EQ(audiotap_path(), std::nullopt);
  base::testing::write(f.root / "scripts" / "audiotap", "");
  EXPECT_EQ(audiotap_path(), f.root / "scripts" / "audiotap");  // without a build folder's helper
  base::testing::write(f.bin / "audiotap", "");
  EXPECT_EQ(audiotap_path(), f.bin / "audiotap");
}

TEST(StartRecording, WithoutAnyRecorderTheScriptFallbackFailsEarly) {
  Fixture f(false);  // no venv: the interpreter is a program that fails at once
  // Without its working folder the script cannot even be started.
  auto unstarted = start_recording(f.state, "mic");
  ASSERT_FALSE(unstarted.ok());
  EXPECT_EQ(unstarted.error(), "録音の開始に失敗しました。");
  fs::create_directories(f.root / "scripts");
  auto started = start_recording(f.state, "mic");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "録音プロセスが起動直後に終了しました。capture_debug.log を確認してください。");
}

TEST(StartRecording, RefusedWhileARecordingIsHeld) {
  Fixture f;
  auto first = start_recording(f.state, "mic");
  ASSERT_TRUE(first.ok()) << first.error();
  const pid_t pid = f.state.recorder.value.child->pid();
  auto second = start_recording(f.state, "mic");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), recording_still_held_message);
  ASSERT_TRUE(f.state.recorder.value.child.has_value());
  EXPECT_EQ(f.state.recorder.value.child->pid(), pid);
  EXPECT_TRUE(f.state.recorder.value.child->running());
  auto stopped = stop_recording(f.state);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(*stopped, first->audioPath);
}

// With the data folder's `output` linked where it must never be used, no
// recording starts: the answer is why, the helper never runs, and what the
// link leads to is as it was.
TEST(StartRecording, AnUnusableOutputFolderStartsNoHelper) {
  Fixture f;
  base::testing::HomeWithData place;
  for (const auto& row : place.unusable()) {
    SCOPED_TRACE(row.what);
    place.link_output(row.target);
    const std::string before = place.outside();
    auto started = start_recording(f.state, "mic");
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), row.reason);
    EXPECT_FALSE(f.state.recorder.value.child.has_value());
    EXPECT_FALSE(fs::exists(f.data / "args.txt"));
    EXPECT_SAME_TEXT(place.outside(), before);
  }
}

// A recording keeps to the folder opened at its start: the helper starts in
// the moved output folder, the stop finds its WAV there even when the link
// was pointed at the home folder meanwhile, and answers where it is.
TEST(StartRecording, TheStopLooksBelowTheFolderTheRecordingStartedIn) {
  Fixture f;
  base::testing::HomeWithData place;
  TempDir disk;
  fs::remove_all(place.output());
  fs::create_directory_symlink(disk.path(), place.output());
  auto started = start_recording(f.state, "mic");
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(fs::path(started->audioPath).parent_path(), place.output());
  const fs::path name = fs::path(started->audioPath).filename();
  EXPECT_EQ(f.args(), "-o\n" + name.string() + "\n--mic-only\n");
  fs::remove(place.output());
  fs::create_directory_symlink(place.home(), place.output());
  const std::string before = place.outside();
  auto stopped = stop_recording(f.state);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(*stopped, (fs::canonical(disk.path()) / name).string());
  EXPECT_EQ(samples_of((disk / name).string()).size(), 32000u);
  EXPECT_SAME_TEXT(place.outside(), before);
}

// The worst moment for the helper's WAV: `output`, a folder of its own, is
// exchanged for a link to the home folder as the helper starts, after the
// folder was checked. The helper records into the folder checked at the start
// for its whole life, the stop answers where the WAV really is (no longer
// through `output`), and the home folder is left as it was.
TEST(StartRecording, TheRecordingStaysInTheFolderCheckedAtItsStart) {
  Fixture f(false);
  base::testing::HomeWithData place;
  fs::create_directory(place.output());
  const fs::path link = place.data() / "home-link";
  fs::create_directory_symlink(place.home(), link);
  const fs::path armed = f.bin / "armed";
  base::testing::write(f.bin / "audiotap",
                       fmt::format("#!/bin/sh\nexec '{}/exchange-then-run' '{}' '{}' '{}' '{}/fake_audiotap' \"$@\"\n",
                                   QUELLON_BIN_DIR, armed.string(), place.output().string(), link.string(),
                                   QUELLON_TESTS_DIR));
  fs::permissions(f.bin / "audiotap", fs::perms::owner_all);
  base::testing::write(armed, "");
  const std::string before = place.outside();

  auto started = start_recording(f.state, "mic");
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_FALSE(fs::exists(armed)) << "the helper never started";
  EXPECT_TRUE(fs::equivalent(place.output(), place.home()));  // exchanged as it started
  const fs::path name = fs::path(started->audioPath).filename();
  EXPECT_EQ(started->audioPath, (place.output() / name).string());
  auto stopped = stop_recording(f.state);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  // The folder that was `output` now lies at the link's old name.
  EXPECT_EQ(*stopped, (link / name).string());
  EXPECT_EQ(samples_of(*stopped).size(), 32000u);
  EXPECT_SAME_TEXT(place.outside(), before);
}

TEST(StartRecording, TwoRecordingsWithinASecondGetTheirOwnFiles) {
  TempDir folder;
  auto opened = base::OpenedRoot::of(folder.path());
  ASSERT_TRUE(opened);
  EXPECT_EQ(unique_recording_name(*opened, "20260101_100000"), "meeting_20260101_100000.wav");
  base::testing::write(folder / "meeting_20260101_100000.sck-mic.f32", "abcd");
  EXPECT_EQ(unique_recording_name(*opened, "20260101_100000"), "meeting_20260101_100000_2.wav");
  base::testing::write(folder / "meeting_20260101_100000_2.flac", "x");
  EXPECT_EQ(unique_recording_name(*opened, "20260101_100000"), "meeting_20260101_100000_3.wav");

  Fixture f;
  auto a = start_recording(f.state, "mic");
  ASSERT_TRUE(a.ok()) << a.error();
  ASSERT_TRUE(stop_recording(f.state).ok());
  auto b = start_recording(f.state, "mic");
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_NE(a->audioPath, b->audioPath);
  ASSERT_TRUE(stop_recording(f.state).ok());
  EXPECT_TRUE(fs::exists(a->audioPath));
  EXPECT_TRUE(fs::exists(b->audioPath));
}

TEST(StopRecording, SizeAndVerdictTexts) {
  struct Case {
    const char* name;
    std::string wav, stop_err;
    std::optional<std::string> error;  // nullopt: the WAV path comes back
  } cases[] = {
      {"1024 bytes", "bytes:1024", "", std::nullopt},
      {"1023 bytes", "bytes:1023", "", "録音データが空でした。マイクや入力デバイスの状態を確認してください。"},
      {"empty, denied", "bytes:44", "MIC_PERMISSION_DENIED\n",
       "MIC_PERMISSION_DENIED: 録音データが空でした。システムのマイク権限が拒否されている可能性があります。\n" + kSteps},
      {"empty, likely denied", "bytes:44", "\n⚠️  MIC_NO_INPUT: x\n",
       "録音データが空でした。システムのマイク権限が拒否されている可能性があります。\n" + kSteps},
      {"missing", "none", "", "録音データが保存されませんでした。マイクや入力デバイスの状態を確認してください。"},
      {"missing, denied", "none", "MIC_PERMISSION_DENIED\n",
       "MIC_PERMISSION_DENIED: 録音データが保存されませんでした。システムのマイク権限が拒否されている可能性があります。\n" +
           kSteps},
      {"missing, likely denied", "none", "音声データがありません。\n",
       "録音データが保存されませんでした。システムのマイク権限が拒否されている可能性があります。\n" + kSteps},
      {"missing, log names the reason", "none", "MIC_START_FAILED\n",
       "マイクを使い始められませんでした。録音はされていません。\n"
       "イヤホンやマイクをつなぎ直すか外してから、もう一度録音してください。"},
      // Without spool files a broken header is not examined: size decides.
      {"bad header, no spools", "badheader", "", std::nullopt},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.set("FAKE_AUDIOTAP_WAV", c.wav);
    f.set("FAKE_AUDIOTAP_STOP_STDERR", c.stop_err);
    auto started = start_recording(f.state, "mic");
    ASSERT_TRUE(started.ok()) << c.name << ": " << started.error();
    auto stopped = stop_recording(f.state);
    if (c.error) {
      ASSERT_FALSE(stopped.ok()) << c.name;
      EXPECT_EQ(stopped.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(stopped.ok()) << c.name << ": " << stopped.error();
      EXPECT_EQ(*stopped, started->audioPath) << c.name;
    }
    EXPECT_FALSE(f.state.recorder.value.wav_path.has_value()) << c.name;
  }
}

TEST(StopRecording, RebuildsFromSpoolsWhenNeeded) {
  struct Case {
    const char* name;
    std::string wav, stop_err;
    bool rebuilt;
  } cases[] = {
      {"header says no data", "badheader", "", true},
      {"too small", "bytes:500", "", true},
      {"missing", "none", "", true},
      {"spools kept", "good:1000", "SCK_SPOOL_KEPT: 録音の生データを残しました (disk full)\n", true},
      {"good WAV, spools left behind", "good:1000", "", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.set("FAKE_AUDIOTAP_SPOOL", "keep");
    f.set("FAKE_AUDIOTAP_SPOOL_SAMPLES", "16000");
    f.set("FAKE_AUDIOTAP_WAV", c.wav);
    f.set("FAKE_AUDIOTAP_STOP_STDERR", c.stop_err);
    auto started = start_recording(f.state, "system");
    ASSERT_TRUE(started.ok()) << c.name << ": " << started.error();
    auto stopped = stop_recording(f.state);
    ASSERT_TRUE(stopped.ok()) << c.name << ": " << stopped.error();
    EXPECT_EQ(*stopped, started->audioPath) << c.name;
    const auto samples = samples_of(*stopped);
    if (c.rebuilt) {
      // 0.25 from each spool: 0.5 of full scale, one second.
      EXPECT_EQ(samples, std::vector<std::int16_t>(16000, 16383)) << c.name;
      EXPECT_FALSE(recording_spool_exists(*stopped)) << c.name;
    } else {
      EXPECT_EQ(samples, std::vector<std::int16_t>(1000, 1000)) << c.name;
      EXPECT_TRUE(recording_spool_exists(*stopped)) << c.name;
    }
  }
}

TEST(StopRecording, AFailedRebuildSaysTheSpoolsRemain) {
  Fixture f;
  f.set("FAKE_AUDIOTAP_SPOOL", "keep");
  f.set("FAKE_AUDIOTAP_WAV", "none");
  auto started = start_recording(f.state, "mic");
  ASSERT_TRUE(started.ok()) << started.error();
  // Folders where the rebuild's temporary file has to go: the names this
  // process gives its next temporaries for the recording.
  for (std::size_t seq = store::TMP_SEQ.load(), end = seq + 64; seq < end; ++seq)
    fs::create_directory(fmt::format("{}.tmp.{}.{}", started->audioPath, ::getpid(), seq));
  auto stopped = stop_recording(f.state);
  ASSERT_FALSE(stopped.ok());
  EXPECT_THAT(stopped.error(), ::testing::StartsWith("録音を保存できませんでした (WAV に書けませんでした ("));
  EXPECT_THAT(stopped.error(),
              ::testing::EndsWith("))。録音の生データは残っています。ディスクの空きを作ってから、"
                                  "この議事録の「録音を復元する」を押してください。"));
  EXPECT_TRUE(recording_spool_exists(started->audioPath));
}

TEST(StopRecording, AHungHelperIsKilledAfterTheBoundAndTheSpoolsRebuilt) {
  Fixture f;
  f.set("FAKE_AUDIOTAP_HANG", "1");
  f.set("FAKE_AUDIOTAP_SPOOL", "keep");
  f.set("FAKE_AUDIOTAP_SPOOL_SAMPLES", "800");
  auto started = start_recording(f.state, "system");
  ASSERT_TRUE(started.ok()) << started.error();
  const auto begun = std::chrono::steady_clock::now();
  auto stopped = stop_recording(f.state, 700ms);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 700ms);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_EQ(samples_of(*stopped), std::vector<std::int16_t>(800, 16383));
  EXPECT_FALSE(f.state.recorder.value.child.has_value());
}

TEST(StopRecording, AHelperThatEndedByItselfIsCollected) {
  Fixture f;
  auto started = start_recording(f.state, "mic");
  ASSERT_TRUE(started.ok()) << started.error();
  f.state.recorder.value.child->kill(SIGKILL);  // died without saving
  EXPECT_TRUE(base::testing::eventually([&] { return recorder_health(f.state) == "exited"; }));
  auto stopped = stop_recording(f.state);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "録音データが保存されませんでした。マイクや入力デバイスの状態を確認してください。");
  EXPECT_EQ(recorder_health(f.state), "ok");
}

TEST(StopRecording, AHelperThatCrashedDuringTheRecordingIsReportedAsACrash) {
  Fixture f;
  f.set("FAKE_AUDIOTAP_EXIT_AFTER_MS", "1500");
  f.set("FAKE_AUDIOTAP_CRASH", "segv");
  auto started = start_recording(f.state, "mic");
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_TRUE(base::testing::eventually([&] { return recorder_health(f.state) == "exited"; }));
  auto stopped = stop_recording(f.state);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(),
            "録音の途中で、録音の部品が止まりました (マイク)。止まったあとは録音されていません。\n"
            "もう一度録音してください。続くときは、イヤホンやマイクを外して試してください。");
}

TEST(ExitPath, StopsTheHelperSoItSaves) {
  Fixture f;
  auto started = start_recording(f.state, "mic");
  ASSERT_TRUE(started.ok()) << started.error();
  stop_recorder_on_exit(f.state);
  EXPECT_FALSE(f.state.recorder.value.child.has_value());
  EXPECT_EQ(samples_of(started->audioPath).size(), 32000u);
}

TEST(ExitPath, KillsAHungHelperAfterTheBound) {
  Fixture f;
  f.set("FAKE_AUDIOTAP_HANG", "1");
  auto started = start_recording(f.state, "mic");
  ASSERT_TRUE(started.ok()) << started.error();
  const pid_t pid = f.state.recorder.value.child->pid();
  stop_recorder_on_exit(f.state, 300ms);
  EXPECT_FALSE(f.state.recorder.value.child.has_value());
  EXPECT_NE(::kill(pid, 0), 0);  // collected: the pid is gone
}

// The state letter of process `pid` (/proc/PID/stat), or 0 when it is gone.
char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = stat.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= stat.size() ? 0 : stat[name_end + 2];
}

// The signals waiting for process `pid`: the lines of /proc/PID/status that
// list its own and its group's pending signals, those not all zero ("" when
// none waits).
std::string pending_signals(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string waiting;
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto name = line.substr(0, colon);
    if ((name == "SigPnd" || name == "ShdPnd") && std::stoull(line.substr(colon + 1), nullptr, 16) != 0)
      waiting += line + " ";
  }
  return waiting;
}

TEST(ExitPath, LeavesHelpersOfOtherProcessesAlone) {
  Fixture f;
  // A recording helper that belongs to someone else (a shell that stays its
  // parent), like another instance's recorder.
  const fs::path wav = f.output() / "meeting_20260101_090000.wav";
  // The shell gets the paths through its environment: on its own command
  // line a temporary folder's random name (one starting "-o") could make the
  // shell itself look like a helper of this process.
  base::SpawnOptions o;
  o.env["HELPER"] = (f.bin / "audiotap").string();
  o.env["WAV"] = wav.string();
  auto owner = base::spawn({"/bin/sh", "-c", "\"$HELPER\" -o \"$WAV\"; echo done"}, o);
  ASSERT_TRUE(owner.ok());
  // Wait until the helper is really running (a loaded machine may take a while).
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!sck_writer_alive(wav) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(sck_writer_alive(wav));
  pid_t helper = 0;
  for (const auto& p : list_processes())
    if (p.ppid == owner->pid()) helper = p.pid;
  ASSERT_NE(helper, 0);
  // Stopped, the helper keeps a signal sent to it pending, where it shows.
  ASSERT_EQ(::kill(helper, SIGSTOP), 0);
  ASSERT_TRUE(base::testing::eventually([&] { return process_state(helper) == 'T'; }));
  stop_recorder_on_exit(f.state);
  EXPECT_EQ(pending_signals(helper), "");
  ASSERT_EQ(::kill(helper, SIGCONT), 0);
  EXPECT_TRUE(sck_writer_alive(wav));
  EXPECT_FALSE(owner->try_wait().has_value());
  ::kill(helper, SIGTERM);
  owner->wait();
  EXPECT_FALSE(sck_writer_alive(wav));
}

TEST(RecordingState, NotifyStoresAndBroadcasts) {
  TempDir data;
  ScopedEnv data_env("QUELLON_DATA_DIR", data.path().string());
  AppState state;
  auto initial = get_recording_state(state);
  ASSERT_TRUE(initial.ok());
  EXPECT_EQ(base::json::dump_compact(base::json::Ordered(*initial)),
            R"({"recording":false,"startedAt":null,"source":null,"numSpeakers":null})");

  shell::HeadlessShell app;
  std::vector<std::string> seen;
  app.listen("recording-state", [&](const std::string&, const shell::Json& payload) {
    seen.push_back(base::json::dump_compact(payload));
  });
  RecordingNotification report{true, 1767225600000, "mic", 3};
  ASSERT_TRUE(notify_recording_state(app, state, report).ok());
  EXPECT_EQ(seen, std::vector<std::string>{
                      R"({"recording":true,"startedAt":1767225600000,"source":"mic","numSpeakers":3})"});
  EXPECT_EQ(*get_recording_state(state), report);
  ASSERT_TRUE(notify_recording_state(app, state, RecordingNotification{}).ok());
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(*get_recording_state(state), RecordingNotification{});
}

TEST(RecordingState, ReadFromObjectOrArray) {
  using Json = base::json::Ordered;
  auto read = [](const std::string& text) { return Json::parse(text).get<RecordingNotification>(); };
  EXPECT_EQ(read(R"({"recording":true})"), (RecordingNotification{true, {}, {}, {}}));
  EXPECT_EQ(read(R"({"recording":true,"startedAt":null,"source":"system","numSpeakers":2})"),
            (RecordingNotification{true, {}, "system", 2}));
  EXPECT_EQ(read(R"([false, 5, null, 1])"), (RecordingNotification{false, 5, {}, 1}));
  for (const char* bad : {R"({"startedAt":1})", R"({"recording":"yes"})", R"({"recording":true,"numSpeakers":-1})",
                          R"([true])", R"("x")"})
    EXPECT_THROW(read(bad), std::exception) << bad;
}

TEST(RecordingState, ProcessingCountAndTheOtherPlatformsCommand) {
  AppState state;
  set_processing_count(state, 3);
  EXPECT_EQ(state.processing_count.load(), 3u);
  auto spike = windows_recording_spike(5);
  ASSERT_FALSE(spike.ok());
  EXPECT_EQ(spike.error(), "Windows 専用のテストコマンドです。");
}

}  // namespace
}  // namespace recording
