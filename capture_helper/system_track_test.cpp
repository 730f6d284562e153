// The system-audio track against the clock: simulated deliveries, no sound
// server.
#include <gtest/gtest.h>

#include "capture_helper/system_track.hpp"

namespace audiotap {
namespace {

constexpr double kRate = 16000;
constexpr std::size_t kFragment = 1600;  // 0.1 s, as the monitor delivers

// A memory-only spool and a track that starts at t = 0; deliveries carry a
// constant non-zero value so inserted silence can be told apart.
struct Track {
  SampleSpool spool{"system", std::nullopt, 16000, SpoolIO::posix(), [](const std::string&) {}};
  SystemTrack track{spool, 0.0};
  std::int64_t delivered = 0;

  void deliver(double now, std::size_t frames = kFragment, float value = 0.5f) {
    std::vector<float> samples(frames, value);
    track.append(samples, now);
    delivered += static_cast<std::int64_t>(frames);
  }
  // Steady deliveries of one fragment every 0.1 s from `from` to `to`, each
  // arriving `latency` after its audio ended.
  void steady(double from, double to, double latency = 0.03, float value = 0.5f) {
    for (double t = from; t + 0.1 <= to + 1e-9; t += 0.1) deliver(t + 0.1 + latency, kFragment, value);
  }
  std::vector<float> samples() {
    track.finish();
    const auto audio = spool.finish();
    return *audio.memory;
  }
};

// Index of the first sample equal to `value`.
std::size_t firstOf(const std::vector<float>& s, float value) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] == value) return i;
  return s.size();
}

TEST(SystemTrack, SteadyDeliveryIsPassedThroughUntouched) {
  Track r;
  r.steady(0, 10);
  const auto s = r.samples();
  EXPECT_EQ(static_cast<std::int64_t>(s.size()), r.delivered);
  EXPECT_EQ(firstOf(s, 0.0f), s.size());  // no silence anywhere
}

TEST(SystemTrack, APauseInDeliveryIsFilledWhereItHappened) {
  // Audio until 4 s, the sink suspended for 3 s, audio again from 7 s (a
  // different value, to find where it landed).
  Track r;
  r.steady(0, 4);
  r.steady(7, 12, 0.03, 0.25f);
  const auto s = r.samples();
  const double resumedAt = static_cast<double>(firstOf(s, 0.25f)) / kRate;
  EXPECT_NEAR(resumedAt, 7.0, 0.01);
  // The track is as long as the time that passed, less the last delivery's delay.
  EXPECT_NEAR(static_cast<double>(s.size()) / kRate, 12.0, 0.15);
  // The silence sits in the pause only.
  EXPECT_EQ(s[static_cast<std::size_t>(3.9 * kRate)], 0.5f);
  EXPECT_EQ(s[static_cast<std::size_t>(5.5 * kRate)], 0.0f);
}

TEST(SystemTrack, PauseAfterPauseAddsNoOffset) {
  Track r;
  r.steady(0, 2);
  for (int i = 1; i <= 10; ++i) r.steady(3.0 * i, 3.0 * i + 2);
  r.steady(40, 43, 0.03, 0.25f);
  const auto s = r.samples();
  EXPECT_NEAR(static_cast<double>(firstOf(s, 0.25f)) / kRate, 40.0, 0.01);
}

TEST(SystemTrack, AMissingStartIsFilledBeforeTheFirstSamples) {
  // The first audio arrives 2 s late and covers only what followed.
  Track r;
  r.steady(1.9, 6);
  const auto s = r.samples();
  EXPECT_NEAR(static_cast<double>(firstOf(s, 0.5f)) / kRate, 1.9, 0.15);
}

TEST(SystemTrack, ALateBacklogIsNotMistakenForAPause) {
  // Nothing for 2 s, then the held-back 2 s arrive at once, then steady
  // again: every sample was delivered, so nothing is added.
  Track r;
  r.steady(0, 3);
  for (int i = 0; i < 20; ++i) r.deliver(5.05);
  r.steady(5, 9);
  const auto s = r.samples();
  EXPECT_EQ(static_cast<std::int64_t>(s.size()), r.delivered);
  EXPECT_EQ(firstOf(s, 0.0f), s.size());
}

TEST(SystemTrack, ThePollAndTheFinishPlaceHeldAudio) {
  Track r;
  r.steady(0, 2);
  r.deliver(5.0 + 0.13, kFragment, 0.25f);  // back for one fragment after a pause
  EXPECT_EQ(r.track.written(), 20 * static_cast<std::int64_t>(kFragment));  // held
  r.track.poll(5.5);
  EXPECT_EQ(r.track.written(), 20 * static_cast<std::int64_t>(kFragment));  // not yet confirmed
  r.track.poll(6.2);
  const auto placed = r.track.written();
  // The fragment that arrived at 5.13 with the usual 0.03 s delay covers 5.0 to 5.1.
  EXPECT_NEAR(static_cast<double>(placed) / kRate, 5.1, 0.001);

  Track f;
  f.steady(0, 2);
  f.deliver(4.13, kFragment, 0.25f);
  const auto s = f.samples();  // stopped while it was held
  EXPECT_NEAR(static_cast<double>(firstOf(s, 0.25f)) / kRate, 4.0, 0.15);
}

}  // namespace
}  // namespace audiotap
