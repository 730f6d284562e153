// The sounds reach a private PulseAudio daemon as playback streams of ours.
#include <gtest/gtest.h>

#include <thread>

#include "base/testing.hpp"
#include "capture_helper/tests/pulse_harness.hpp"
#include "dictation/sounds.hpp"

namespace {

using namespace std::chrono_literals;

TEST(SoundsPulse, EachKnownSoundPlaysAsAStreamOfOurs) {
  std::string why;
  // Starts a private daemon with a sink and no microphone. When it cannot start, the test is
  // reported as lacking its environment rather than failing.
  auto pulse = audiotap::testing::PulseHarness::start({.sink = true, .mic = false}, why);
  if (!pulse) QUELLON_MISSING_TEST_ENV(why);
  // Points this process's PulseAudio clients at the private daemon for the rest of the test.
  std::vector<std::unique_ptr<base::testing::ScopedEnv>> env;
  for (const auto& [name, value] : pulse->clientEnv())
    env.push_back(std::make_unique<base::testing::ScopedEnv>(name, value));

  auto sink = dictation::sounds::pulse_sink();
  for (const char* name : {"start", "Funk"}) {
    SCOPED_TRACE(name);
    sink->play(name, 0.4);
    // The stream lives while the sound plays (a quarter of a second).
    bool seen = false;
    // One five-second bound covers both waits: for the stream to appear, then for it to go.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!seen && std::chrono::steady_clock::now() < end) {
      auto inputs = pulse->pactl({"list", "sink-inputs"});
      seen = inputs && inputs->out.find("application.name = \"Quellon\"") != std::string::npos &&
             inputs->out.find("media.name = \"dictation\"") != std::string::npos;
      if (!seen) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(seen);
    // Gone once played.
    bool gone = false;
    while (!gone && std::chrono::steady_clock::now() < end) {
      // The short listing prints one line per stream, so empty output means no stream is left.
      auto inputs = pulse->pactl({"list", "short", "sink-inputs"});
      gone = inputs && inputs->out.empty();
      if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone);
  }
}

}  // namespace
