// The warm microphone on a private PulseAudio daemon whose microphone is a
// FIFO fed with a tone in real time.
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "base/testing.hpp"
#include "capture_helper/tests/pulse_harness.hpp"
#include "dictation/mic.hpp"
#include "recording/app_state.hpp"
#include "shell/headless.hpp"

namespace dictation::mic {
namespace {

using namespace std::chrono_literals;
using base::testing::ScopedEnv;

// One delivered chunk with the moment the sink received it, used to measure the rate and to order
// chunks against the sink swap.
struct Chunk {
  std::string bytes;
  float level;
  std::chrono::steady_clock::time_point at;
};

class WarmMicPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    pulse_ = audiotap::testing::PulseHarness::start({.sink = false, .mic = true}, why);
    // A daemon that cannot start is reported through QUELLON_MISSING_TEST_ENV with its reason.
    if (!pulse_) QUELLON_MISSING_TEST_ENV(why);
    // The ScopedEnv objects are kept in `env_`, so the client variables pointing at the private
    // daemon stay set for the whole case.
    for (const auto& [k, v] : pulse_->clientEnv()) env_.push_back(std::make_unique<ScopedEnv>(k, v));
    // Making the virtual microphone the default source lets WarmMic's default input record the
    // tone.
    ASSERT_TRUE(pulse_->pactl({"set-default-source", "vmic"}).ok());
    pulse_->feedMic(440);
    // The contention check looks up AppState through the shell, so it is managed before any
    // `begin`.
    app_.manage(std::make_shared<recording::AppState>());
  }
  Sink into(base::Channel<Chunk>& ch) {
    // The sink runs on the input's thread under the slot's lock; sending into a channel keeps it
    // short and stamps the arrival time.
    return [&ch](std::string bytes, float level) { ch.send(Chunk{std::move(bytes), level, std::chrono::steady_clock::now()}); };
  }

  std::unique_ptr<audiotap::testing::PulseHarness> pulse_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  shell::HeadlessShell app_;
};

TEST_F(WarmMicPulse, DeliversWhole40msChunksAboutTwentyFiveASecond) {
  WarmMic mic;
  base::Channel<Chunk> chunks;
  ASSERT_TRUE(mic.begin(into(chunks), app_).ok());
  EXPECT_TRUE(mic.is_open());
  // Waits for the first chunk before opening the two-second window, so the daemon's start-up delay
  // does not lower the count.
  auto first = chunks.recv_for(base::testing::wait_limit);
  ASSERT_TRUE(first) << "no audio from the test daemon";
  // Count what arrives over the next two seconds.
  std::vector<Chunk> got;
  const auto until = first->at + 2s;
  while (std::chrono::steady_clock::now() < until)
    if (auto c = chunks.recv_for(until - std::chrono::steady_clock::now())) got.push_back(std::move(*c));
  mic.force_close();
  EXPECT_FALSE(mic.is_open());
  ASSERT_FALSE(got.empty());
  for (const auto& c : got) {
    // Only whole chunks arrive: every one is exactly 1280 bytes.
    EXPECT_EQ(c.bytes.size(), 1280u);
    EXPECT_GT(c.level, 0.9f);  // a tone at half of full scale
  }
  // At about 25 a second, two seconds gives about 50 chunks; 35 to 65 leaves room for scheduling
  // jitter.
  EXPECT_GE(got.size(), 35u);
  EXPECT_LE(got.size(), 65u);
  // Nothing after the close.
  while (chunks.try_recv()) {
  }
  // The loop above drains whatever was queued before `force_close` returned; 200 ms of silence
  // after that shows nothing arrives once closed.
  EXPECT_FALSE(chunks.recv_for(200ms));
}

TEST_F(WarmMicPulse, BeginTwiceSharesOneStreamAndARecordingStartBlocks) {
  WarmMic mic;
  base::Channel<Chunk> first, second, refused;
  ASSERT_TRUE(mic.begin(into(first), app_).ok());
  ASSERT_TRUE(first.recv_for(base::testing::wait_limit));
  // A snapshot of the daemon's record streams: an identical list after the second `begin` means it
  // reused the stream instead of opening another.
  auto clients_before = pulse_->pactl({"list", "short", "source-outputs"});
  ASSERT_TRUE(mic.begin(into(second), app_).ok());
  const auto swapped = std::chrono::steady_clock::now();
  ASSERT_TRUE(second.recv_for(base::testing::wait_limit));
  auto clients_after = pulse_->pactl({"list", "short", "source-outputs"});
  ASSERT_TRUE(clients_before.ok() && clients_after.ok());
  EXPECT_EQ(clients_before->out, clients_after->out);  // the same one stream
  while (auto c = first.try_recv()) EXPECT_LT(c->at, swapped);

  // A recording that is starting makes the contention check refuse `begin`; the count is lowered
  // at once so later waits are unaffected.
  app_.state<recording::AppState>()->starting.fetch_add(1);
  auto blocked = mic.begin(into(refused), app_);
  app_.state<recording::AppState>()->starting.fetch_sub(1);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "BLOCKED_BY_RECORDING");
  EXPECT_TRUE(mic.is_open());
  // The refused call left the earlier sink installed, so audio keeps reaching it.
  EXPECT_TRUE(second.recv_for(base::testing::wait_limit));  // the old sink goes on
  EXPECT_FALSE(refused.try_recv());
  mic.force_close();
}

TEST_F(WarmMicPulse, FailuresNameThePulseAudioCallAndCode) {
  {
    // The daemon is reachable but the source is not, so the failure comes from the stream
    // connection and carries that call's name and code.
    ScopedEnv missing("PULSE_SOURCE", "no-such-source");
    WarmMic mic;
    base::Channel<Chunk> ch;
    auto r = mic.begin(into(ch), app_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "録音を始められませんでした (pa_stream_connect_record -5・マイクの許可を確かめてください)");
    EXPECT_FALSE(mic.is_open());
  }
  {
    // No daemon listens at this socket, so the failure comes from the context connection instead.
    ScopedEnv nowhere("PULSE_SERVER", "unix:" + pulse_->dir() + "/absent");
    WarmMic mic;
    base::Channel<Chunk> ch;
    auto r = mic.begin(into(ch), app_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "マイクを開けませんでした (pa_context_connect -6)");
    EXPECT_FALSE(mic.is_open());
  }
}

}  // namespace
}  // namespace dictation::mic
