// Reading the capture log: failure texts, microphone verdicts, system-audio
// state and the recorder's health.
#include <thread>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "base/testing.hpp"
#include "recording/capture_log.hpp"

namespace recording {
namespace {

using base::testing::ScopedEnv;
using base::testing::TempDir;

// The hint that ends the expected failure messages whenever the log also shows a failed
// system-audio capture. It is appended after the microphone sentence rather than replacing it.
const std::string kHint =
    "相手の声 (パソコンの音) も録れませんでした。システムのサウンド設定で、モニターを録音できる出力装置を選んでから、"
    "もう一度録音してください。";
// A header of key/value lines closed by "---". Most cases put their markers after it, so the
// markers are read in the body that follows such a header.
const std::string kHeader = "sck_path: None\nuse_sck: false\nuse_mic: false\nis_bundled: false\naudio_source: system\n---\n";
// The candidate-microphone line carries the name "USB Mic" and an [id:...] tag. The failure
// messages quote that name only when the last candidate line in the log has an id.
const std::string kCandidate = "  候補マイク選定: USB Mic [id:12] (priority 2)\n";

// Makes a temporary folder the data folder through the environment for the life of the object.
// log() rewrites capture_debug.log whole, so each call replaces what an earlier call wrote.
struct DataDir {
  TempDir dir;
  // This is declared after `dir`, so the folder exists when the variable is set. Members are
  // destroyed in reverse order, so the variable is restored before the folder is removed.
  ScopedEnv env{"QUELLON_DATA_DIR", dir.path().string()};
  void log(const std::string& text) const { base::testing::write(dir / "capture_debug.log", text); }
};

// A capture failure outranks a mid-recording stop whatever their order. In the last case the stop
// line comes first and the answer is still "failed".
TEST(SystemAudioState, FailureWinsOverStop) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"", "ok"},
      {"⚠️  システム音声キャプチャ失敗: no monitor\n", "failed"},
      {"⚠️  システム音声キャプチャ停止 (録音の途中): gone\n", "stopped"},
      {"⚠️  システム音声キャプチャ停止 (録音の途中): x\n⚠️  システム音声キャプチャ失敗: y\n", "failed"},
  };
  // The log text is streamed into the message so that a failing case can be told apart from the
  // others.
  for (const auto& c : cases) EXPECT_EQ(screenperm::system_audio_state_in_log(c.text), c.expected) << c.text;
}

// An explicit permission denial outranks the silence markers: MIC_SILENT followed by
// MIC_PERMISSION_DENIED gives Denied. The "no audio data" line alone gives only LikelyDenied.
TEST(MicVerdict, MarkersInTheTail) {
  struct Case {
    std::string log;
    MicVerdict expected;
  } cases[] = {
      {kHeader, MicVerdict::Undecided},
      {kHeader + "MIC_PERMISSION_DENIED: システムによりマイクへのアクセスが拒否されました。\n", MicVerdict::Denied},
      {kHeader + "\n⚠️  MIC_NO_INPUT: マイクから 5 秒間音声フレームが届きませんでした。\n", MicVerdict::LikelyDenied},
      {kHeader + "\n⚠️  MIC_SILENT: 全て無音\nMIC_PERMISSION_DENIED\n", MicVerdict::Denied},
      {kHeader + "音声データがありません。\n", MicVerdict::LikelyDenied},
      // Only the last 8192 bytes count.
      {"MIC_PERMISSION_DENIED\n" + std::string(8192, 'x'), MicVerdict::Undecided},
      {"MIC_PERMISSION_DENIED\n" + std::string(8170, 'x'), MicVerdict::Denied},
  };
  // In the window cases, "MIC_PERMISSION_DENIED\n" is 22 bytes. With 8170 filler bytes the log is
  // exactly 8192 bytes, so the marker is in the tail. With 8192 filler bytes the whole marker line
  // falls before the tail.
  for (const auto& c : cases) EXPECT_EQ(mic_verdict_of_log(c.log), c.expected) << c.log.substr(0, 80);
}

TEST(MicVerdict, TailStartingInsideACharacterMovesToTheNextOne) {
  // "音" is three bytes; the cut falls on its second byte, so the tail starts
  // after it and the marker that follows is still seen whole.
  const std::string marker = "MIC_SILENT";
  // The log is 3 bytes of "音", then 10 bytes of marker, then 8180 filler bytes, 8193 in all. The
  // last 8192 bytes therefore start on the character's second byte.
  const std::string log = "音" + marker + std::string(8192 - marker.size() - 2, 'x');
  ASSERT_EQ(log.size(), 8192u + 1);
  // The reader skips to the next character start, which is the marker's first letter. It sees
  // MIC_SILENT whole and answers LikelyDenied.
  EXPECT_EQ(mic_verdict_of_log(log), MicVerdict::LikelyDenied);
}

// With the log read from disk, a missing file and a file that is not valid UTF-8 both give
// Undecided. In the second case the marker is in the file and is still ignored.
TEST(MicVerdict, FromTheLogOnDisk) {
  DataDir data;
  EXPECT_EQ(capture_log_mic_verdict(), MicVerdict::Undecided);  // no log
  data.log("MIC_PERMISSION_DENIED\n");
  EXPECT_EQ(capture_log_mic_verdict(), MicVerdict::Denied);
  data.log("MIC_PERMISSION_DENIED \xff\n");  // not UTF-8: unreadable
  EXPECT_EQ(capture_log_mic_verdict(), MicVerdict::Undecided);
}

// MIC_NONE counts only together with the "nothing to record, ending" line. kHint is added only
// when system audio failed and nothing is left to record. Crash lines from either runtime give the
// crash message, naming the microphone only when a candidate with an id was logged.
TEST(RecorderFailureMessage, Table) {
  const std::string nothing = "MIC_NONE: このパソコンにはマイクがありません。\n   録る音がありません。録音を終わります。\n";
  const std::string sys_failed = "⚠️  システム音声キャプチャ失敗: no monitor\n";
  struct Case {
    const char* name;
    std::string log;
    std::optional<std::string> expected;
  } cases[] = {
      {"nothing", kHeader, std::nullopt},
      {"no microphone", kHeader + nothing,
       "このパソコンにはマイクがありません。録音はされていません。\nマイクやイヤホンをつないでから、もう一度録音してください。"},
      {"no microphone, no system audio", kHeader + sys_failed + nothing,
       "このパソコンにはマイクがありません。録音はされていません。\n" + kHint},
      {"MIC_NONE alone does not count", kHeader + "MIC_NONE: このパソコンにはマイクがありません。\n", std::nullopt},
      {"start failed, named microphone", kHeader + kCandidate + "MIC_START_FAILED: マイクを使い始められませんでした。\n",
       "マイク「USB Mic」を使い始められませんでした。録音はされていません。\n"
       "イヤホンやマイクをつなぎ直すか外してから、もう一度録音してください。"},
      {"start failed with system audio failed and nothing to record",
       kHeader + sys_failed + kCandidate + "MIC_START_FAILED: x\n   録る音がありません。録音を終わります。\n",
       "マイク「USB Mic」を使い始められませんでした。録音はされていません。\n" + kHint +
           "\nマイクは、イヤホンやマイクをつなぎ直すか外すと使えることがあります。"},
      {"start failed, system audio failed but something to record", kHeader + sys_failed + "MIC_START_FAILED\n",
       "マイクを使い始められませんでした。録音はされていません。\n"
       "イヤホンやマイクをつなぎ直すか外してから、もう一度録音してください。"},
      {"last candidate without id gives no label",
       kHeader + kCandidate + "  候補マイク選定: Other\r\nMIC_START_FAILED\n",
       "マイクを使い始められませんでした。録音はされていません。\n"
       "イヤホンやマイクをつなぎ直すか外してから、もう一度録音してください。"},
      {"crash", kHeader + kCandidate + "libc++abi: terminating due to uncaught exception\n",
       "録音の途中で、録音の部品が止まりました (マイク「USB Mic」)。止まったあとは録音されていません。\n"
       "もう一度録音してください。続くときは、イヤホンやマイクを外して試してください。"},
      {"crash, other runtime", "*** Terminating app due to uncaught exception 'X'\n",
       "録音の途中で、録音の部品が止まりました (マイク)。止まったあとは録音されていません。\n"
       "もう一度録音してください。続くときは、イヤホンやマイクを外して試してください。"},
  };
  for (const auto& c : cases) EXPECT_EQ(recorder_failure_message(c.log), c.expected) << c.name;
}

// A recorder that keeps running until the test ends.
base::Child running_child() {
  // The child runs sleep 30, so it outlives the test body. EXPECT is used here because gtest's
  // ASSERT macros cannot be used in a function that returns a value.
  auto child = base::spawn({"sleep", "30"});
  EXPECT_TRUE(child.ok());
  return std::move(*child);
}

// A running recorder child is set first, because health is read from the log only while a recorder
// lives. MIC_RESUMED clears MIC_STOPPED but not MIC_START_FAILED, and a MIC_STOPPED after a resume
// counts again.
TEST(RecorderHealth, TableOverLogs) {
  DataDir data;
  AppState state;
  state.recorder.value.child = running_child();
  struct Case {
    std::string log, expected;
  } cases[] = {
      {kHeader, "ok"},
      {kHeader + "MIC_START_FAILED: マイクを使い始められませんでした。\n", "mic_failed"},
      {kHeader + "MIC_START_FAILED\n\nMIC_RESUMED: マイクの音がまた届いています。\n", "mic_failed"},
      {kHeader + "\nMIC_STOPPED: マイクの音が途中から届いていません。\n", "mic_stopped"},
      {kHeader + "\nMIC_STOPPED: x\n\nMIC_RESUMED: y\n", "ok"},
      {kHeader + "\nMIC_STOPPED: x\n\nMIC_RESUMED: y\n\nMIC_STOPPED: z\n", "mic_stopped"},
      {kHeader + "\nMIC_RESUMED: y\n", "ok"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the log, so only that case's markers are seen.
    data.log(c.log);
    EXPECT_EQ(recorder_health(state), c.expected) << c.log;
  }
  // With the log removed, health falls back to "ok" although the recorder still runs.
  std::filesystem::remove(data.dir / "capture_debug.log");
  EXPECT_EQ(recorder_health(state), "ok");  // unreadable log
}

TEST(RecorderHealth, NoRecorderExitedAndBusy) {
  DataDir data;
  data.log("MIC_START_FAILED\n");
  AppState state;
  // No child is held, so the MIC_START_FAILED in the log is not consulted.
  EXPECT_EQ(recorder_health(state), "ok");  // nothing held

  auto done = base::spawn({"true"});
  ASSERT_TRUE(done.ok());
  state.recorder.value.child = std::move(*done);
  std::string health;
  // `true` exits at once, but the exit is noticed asynchronously, so the answer is polled until it
  // reads "exited". The last answer is kept for the failure message.
  EXPECT_TRUE(base::testing::eventually([&] { return (health = recorder_health(state)) == "exited"; })) << health;

  state.recorder.value.child = running_child();
  // This thread holds the recorder mutex, like a start or stop in progress. If recorder_health
  // waited for the lock, the join below would never return.
  std::unique_lock busy(state.recorder.mutex);  // a start or stop in progress
  std::string answer;
  std::thread poll([&] { answer = recorder_health(state); });
  poll.join();
  EXPECT_EQ(answer, "ok");
}

// A system-audio failure in the log is reported only while the last notification says a recording
// is on. Before that flag is set the answer is "ok", and a missing log also gives "ok".
TEST(RecordingSystemAudioFailed, OnlyWhileTheUiReportsARecording) {
  DataDir data;
  AppState state;
  data.log(kHeader + "⚠️  システム音声キャプチャ失敗: no monitor\n");
  EXPECT_EQ(recording_system_audio_failed(state), "ok");
  state.last_notification.value.recording = true;
  EXPECT_EQ(recording_system_audio_failed(state), "failed");
  data.log(kHeader + "⚠️  システム音声キャプチャ停止 (録音の途中): gone\n");
  EXPECT_EQ(recording_system_audio_failed(state), "stopped");
  std::filesystem::remove(data.dir / "capture_debug.log");
  EXPECT_EQ(recording_system_audio_failed(state), "ok");
}

}  // namespace
}  // namespace recording
