// Recording control with the real capture helper against a private
// PulseAudio daemon: a tone on the sink (system audio) and another on the
// microphone.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/testing.hpp"
#include "capture_helper/tests/pulse_harness.hpp"
#include "recording/capture_log.hpp"
#include "recording/recording_control.hpp"
#include "recording/spool_recovery.hpp"

namespace recording {
namespace {

using audiotap::testing::PulseHarness;
using audiotap::testing::toneShare;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using namespace std::chrono_literals;

// Holds a private PulseAudio daemon, a temporary data folder, the environment that points the
// helper at both, and the AppState shared by the recording calls. Members are destroyed in reverse
// order, after the destructor body, so the environment is restored before the daemon goes.
struct Session {
  std::unique_ptr<PulseHarness> pulse;
  TempDir data;
  std::vector<std::unique_ptr<ScopedEnv>> env;
  AppState state;

  Session() {
    std::string why;
    pulse = PulseHarness::start({}, why);
    // Leaves `pulse` null and returns early, so each test asserts on `s.pulse` before recording.
    if (!pulse) {
      ADD_FAILURE() << "no PulseAudio daemon: " << why;
      return;
    }
    // The helper inherits the application's environment.
    for (const auto& [name, value] : pulse->clientEnv()) env.push_back(std::make_unique<ScopedEnv>(name, value));
    env.push_back(std::make_unique<ScopedEnv>("QUELLON_DATA_DIR", data.path().string()));
    // An existing QUELLON_BIN_DIR is kept; otherwise the build's folder is used.
    if (!base::fs::env("QUELLON_BIN_DIR")) env.push_back(std::make_unique<ScopedEnv>("QUELLON_BIN_DIR", QUELLON_BIN_DIR));
    // The sink plays 440 Hz and the microphone is fed 1000 Hz, so the tests can tell the two
    // sources apart by frequency.
    pulse->playTone(440, 30);
    pulse->feedMic(1000, 0.4f);
  }
  ~Session() {
    // Ends any helper still running, waiting at most 5 s, before the daemon is torn down.
    stop_recorder_on_exit(state, 5s);
    if (pulse) pulse->stopFeedingMic();
  }

  // Waits until the helper says it records.
  bool recording() const {
    // Polls the capture log every 100 ms for up to 15 s, looking for the banner text.
    for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms))
      if (read_capture_log().value_or("").find("Ctrl+C で停止") != std::string::npos) return true;
    return false;
  }
};

// Skips the 44-byte header checked by expect_mono_16k and joins each byte pair little-endian. An
// odd trailing byte is dropped.
std::vector<std::int16_t> samples_of(const std::string& path) {
  const std::string wav = base::testing::read(path);
  std::vector<std::int16_t> out;
  for (std::size_t i = 44; i + 1 < wav.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(wav[i]) | static_cast<std::uint8_t>(wav[i + 1]) << 8));
  return out;
}

void expect_mono_16k(const std::string& path, std::size_t samples) {
  const std::string wav = base::testing::read(path);
  // The file must be exactly the header plus two bytes per sample, with no further chunks.
  ASSERT_EQ(wav.size(), 44 + 2 * samples);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(wav.substr(20, 4), std::string("\x01\x00\x01\x00", 4));                  // PCM, mono
  EXPECT_EQ(wav.substr(24, 4), std::string("\x80\x3e\x00\x00", 4));                  // 16000 Hz
  EXPECT_EQ(wav.substr(34, 6), std::string("\x10\x00" "data", 6));                   // 16 bits
}

// Records `seconds` and checks the WAV against the time the recorder ran.
std::string record(Session& s, const std::string& source, std::chrono::seconds seconds) {
  auto started = start_recording(s.state, source);
  EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
  if (!started.ok()) return "";
  EXPECT_EQ(started->systemAudioState, "ok");
  EXPECT_TRUE(s.recording()) << read_capture_log().value_or("");
  // The clock starts after the banner, so `ran` runs from the banner to the return of the stop.
  const auto begun = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(seconds);
  auto stopped = stop_recording(s.state);
  const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  EXPECT_TRUE(stopped.ok()) << (stopped.ok() ? "" : stopped.error()) << "\n" << read_capture_log().value_or("");
  if (!stopped.ok()) return "";
  EXPECT_EQ(*stopped, started->audioPath);
  const auto samples = samples_of(*stopped);
  expect_mono_16k(*stopped, samples.size());
  // At 16 kHz, 64000 samples give 4.0 s. The bounds allow up to 1 s less and 2.5 s more than
  // `ran`.
  const double length = static_cast<double>(samples.size()) / 16000.0;
  // The helper records from a little before the banner until the signal.
  EXPECT_GT(length, ran - 1.0) << "recorded " << length << " s of " << ran << " s";
  EXPECT_LT(length, ran + 2.5) << "recorded " << length << " s of " << ran << " s";
  EXPECT_TRUE(recording_spool_paths(*stopped).empty());
  // With nothing held, a second stop still succeeds and answers an empty path.
  auto again = stop_recording(s.state);
  EXPECT_TRUE(again.ok());
  if (again.ok()) {
    EXPECT_EQ(*again, "");
  }
  return *stopped;
}

TEST(RecordingWithAudiotap, MicrophoneOnly) {
  Session s;
  ASSERT_TRUE(s.pulse);
  const auto wav = record(s, "mic", 4s);
  ASSERT_FALSE(wav.empty());
  const auto samples = samples_of(wav);
  // Only the middle half is checked, which skips the start and the end. With 64000 samples the
  // window is 16000 to 48000.
  const auto quarter = samples.size() / 4;
  EXPECT_GT(toneShare(samples, 1000, quarter, samples.size() - quarter), 0.1);
  // In a microphone-only recording the sink's 440 Hz tone must stay below 5 %.
  EXPECT_LT(toneShare(samples, 440, quarter, samples.size() - quarter), 0.05);
  EXPECT_THAT(read_capture_log().value_or(""), ::testing::HasSubstr("use_mic: true\n"));
}

TEST(RecordingWithAudiotap, SystemAudioWithMicrophone) {
  Session s;
  ASSERT_TRUE(s.pulse);
  const auto wav = record(s, "system", 4s);
  ASSERT_FALSE(wav.empty());
  const auto samples = samples_of(wav);
  const auto quarter = samples.size() / 4;
  EXPECT_GT(toneShare(samples, 440, quarter, samples.size() - quarter), 0.1);
  EXPECT_GT(toneShare(samples, 1000, quarter, samples.size() - quarter), 0.1);
  EXPECT_EQ(recorder_health(s.state), "ok");
}

TEST(RecordingWithAudiotap, HealthWhileRecordingAndTheExitPath) {
  Session s;
  ASSERT_TRUE(s.pulse);
  auto started = start_recording(s.state, "system");
  ASSERT_TRUE(started.ok()) << started.error();
  ASSERT_TRUE(s.recording());
  EXPECT_EQ(recorder_health(s.state), "ok");
  std::this_thread::sleep_for(2s);
  // Uses the default bound. The helper must have saved before its child handle is cleared.
  stop_recorder_on_exit(s.state);
  EXPECT_FALSE(s.state.recorder.value.child.has_value());
  // The file must hold more than one second of audio, which is 16000 samples at 16 kHz.
  EXPECT_GT(samples_of(started->audioPath).size(), 16000u);
}

}  // namespace
}  // namespace recording
