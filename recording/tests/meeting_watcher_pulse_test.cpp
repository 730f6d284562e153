// The audio-client list and the detector against a real PulseAudio daemon: a
// process named like a meeting application that plays and records at once is
// a meeting; a player and a recorder that are separate processes are not; a
// paused record stream is not in use; a daemon that admits only its own user
// by credentials is still read.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock_test_support.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"
#include "capture_helper/tests/pulse_harness.hpp"
#include "platform/meetings/audio_clients.hpp"
#include "platform/meetings/window_titles.hpp"
#include "recording/meeting_watcher.hpp"

namespace micwatch {
namespace {

using namespace std::chrono_literals;
namespace meetings = platform::meetings;

class RealPulse : public ::testing::Test {
 protected:
  virtual audiotap::testing::PulseHarness::Config config() const { return {}; }

  void SetUp() override {
    std::string why;
    pulse = audiotap::testing::PulseHarness::start(config(), why);
    if (!pulse) QUELLON_MISSING_TEST_ENV(why);
    pulse->feedMic(440);
    for (const auto& [name, value] : pulse->clientEnv())
      env.push_back(std::make_unique<base::testing::ScopedEnv>(name, value));
    env.push_back(std::make_unique<base::testing::ScopedEnv>(meetings::fake_audio_clients_env, std::nullopt));
    env.push_back(std::make_unique<base::testing::ScopedEnv>(meetings::fake_window_titles_env, std::nullopt));
  }
  void TearDown() override {
    for (auto& c : children) {
      c.kill(SIGKILL);
      c.wait_for(5s);
    }
  }

  // Starts `program` under the executable name `as` (a copy in a temp folder).
  void start_as(const std::filesystem::path& program, const std::string& as, std::vector<std::string> args) {
    const auto copy = bin / as;
    std::filesystem::create_directories(bin.path());
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
    args.insert(args.begin(), copy.string());
    base::SpawnOptions options;
    options.env = pulse->clientEnv();
    options.out = base::Stdio::null;
    options.err = base::Stdio::null;
    auto child = base::spawn(args, options);
    ASSERT_TRUE(child) << child.error();
    children.push_back(std::move(*child));
  }

  // Waits until the list shows what `ready` wants.
  template <class Ready>
  std::vector<meetings::AudioClientProcess> wait_for_list(Ready ready) {
    auto source = meetings::pulse_audio_clients();
    std::vector<meetings::AudioClientProcess> list;
    for (int i = 0; i < 100; ++i) {
      auto got = source->snapshot(false);
      if (got) list = *got;
      if (ready(list)) break;
      std::this_thread::sleep_for(100ms);
    }
    return list;
  }

  // Waits until `name` shows as one process playing and recording at once.
  std::vector<meetings::AudioClientProcess> wait_for_playing_and_recording(const std::string& name) {
    return wait_for_list([&](const auto& l) {
      for (const auto& p : l)
        if (p.binary == name && p.running_input && p.running_output) return true;
      return false;
    });
  }

  static int count_named(const std::vector<meetings::AudioClientProcess>& list, const std::string& name) {
    int n = 0;
    for (const auto& p : list) n += p.binary == name;
    return n;
  }

  std::unique_ptr<audiotap::testing::PulseHarness> pulse;
  std::vector<std::unique_ptr<base::testing::ScopedEnv>> env;
  base::testing::TempDir bin;
  std::vector<base::Child> children;
};

TEST_F(RealPulse, OneProcessPlayingAndRecordingIsAMeeting) {
  start_as(MEETING_APP_STANDIN, "zoom", {});
  auto list = wait_for_playing_and_recording("zoom");
  ASSERT_EQ(count_named(list, "zoom"), 1);
  EXPECT_EQ(list[0].pid, children[0].pid());
  EXPECT_TRUE(meetings::pulse_audio_clients()->supported());

  base::FakeClock clock;
  base::ScopedClock scoped(clock);
  Watcher watcher;  // the live view: this daemon, no display
  EXPECT_FALSE(watcher.tick(false));
  EXPECT_EQ(watcher.key, "zoom");
  clock.advance(20s);
  auto prompt = watcher.tick(false);
  ASSERT_TRUE(prompt);
  EXPECT_EQ(*prompt, (PromptRequest{"Zoom", 20, 1}));
}

TEST_F(RealPulse, SeparatePlayerAndRecorderAreNotJoined) {
  ASSERT_TRUE(pulse->playTone(440, 60));  // keeps the sink busy
  const auto paplay = base::find_in_path("paplay");
  const auto parec = base::find_in_path("parec");
  ASSERT_TRUE(paplay && parec);
  const auto wav = std::filesystem::path(pulse->dir()) / "tone0.wav";
  // pacat picks its mode from its own name, so the copies are told.
  start_as(*paplay, "zoom", {"--playback", "--file-format=wav", "--latency-msec=100", wav.string()});
  start_as(*parec, "teams", {"--record", "-d", "vmic"});
  auto list = wait_for_list([](const auto& l) {
    bool out = false, in = false;
    for (const auto& p : l) {
      out = out || (p.binary == "zoom" && p.running_output);
      in = in || (p.binary == "teams" && p.running_input);
    }
    return out && in;
  });
  ASSERT_EQ(count_named(list, "zoom"), 1);
  ASSERT_EQ(count_named(list, "teams"), 1);
  for (const auto& p : list) {
    if (p.binary == "zoom") {
      EXPECT_FALSE(p.running_input);
    }
    if (p.binary == "teams") {
      EXPECT_FALSE(p.running_output);
    }
  }
  // Only processes with a running input are listed for the detector.
  auto inputs = meetings::pulse_audio_clients()->snapshot(true);
  ASSERT_TRUE(inputs);
  EXPECT_EQ(count_named(*inputs, "zoom"), 0);
  EXPECT_EQ(count_named(*inputs, "teams"), 1);

  base::FakeClock clock;
  base::ScopedClock scoped(clock);
  Watcher watcher;
  for (int i = 0; i < 6; ++i, clock.advance(5s)) EXPECT_FALSE(watcher.tick(false));
  EXPECT_FALSE(watcher.active);
}

TEST_F(RealPulse, APausedMicrophoneIsNotInAMeeting) {
  start_as(MEETING_APP_STANDIN, "teams", {"--paused-microphone"});
  auto list = wait_for_list([](const auto& l) { return count_named(l, "teams") == 1; });
  ASSERT_EQ(count_named(list, "teams"), 1);
  EXPECT_EQ(list[0].pid, children[0].pid());
  EXPECT_FALSE(list[0].running_input);
  EXPECT_FALSE(list[0].running_output);
  auto inputs = meetings::pulse_audio_clients()->snapshot(true);
  ASSERT_TRUE(inputs);
  EXPECT_EQ(count_named(*inputs, "teams"), 0);
}

// No anonymous access and no cookie: only the credentials sent with the
// first packet let the list in.
class RealPulseOwnUserOnly : public RealPulse {
 protected:
  audiotap::testing::PulseHarness::Config config() const override {
    audiotap::testing::PulseHarness::Config c;
    c.anonymousAuth = false;
    return c;
  }
};

TEST_F(RealPulseOwnUserOnly, TheMeetingListIsReadByCredentials) {
  start_as(MEETING_APP_STANDIN, "zoom", {});
  auto list = wait_for_playing_and_recording("zoom");
  ASSERT_EQ(count_named(list, "zoom"), 1);
  EXPECT_TRUE(list[0].running_input && list[0].running_output);
  EXPECT_TRUE(meetings::pulse_audio_clients()->supported());
}

}  // namespace
}  // namespace micwatch
