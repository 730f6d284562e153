#pragma once
// Keeps the system-audio track in step with elapsed time. A sink's monitor
// delivers nothing while the sink is suspended (idle suspend, a suspend asked
// for by another program, the first moments of a resume), and without a fill
// everything after such a pause would sit too early in the mix, ahead of the
// microphone. Each time the track falls behind the clock by more than a
// delivery's jitter, silence is inserted where the pause was.
//
// A late delivery after a scheduling stall looks like a pause at first but is
// followed by the held-back audio; so a deficit is confirmed only when it
// persists for a while, and the samples that arrive meanwhile are held and
// placed after the silence.
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "capture_helper/constants.hpp"
#include "capture_helper/spool.hpp"

namespace audiotap {

class SystemTrack {
 public:
  // Behind the clock by more than this after a delivery: a possible pause.
  static constexpr double kSuspectSeconds = 0.25;
  // Back within this: it was only late, nothing is filled.
  static constexpr double kCaughtUpSeconds = 0.15;
  // A deficit that lasts this long is a pause in the audio.
  static constexpr double kConfirmSeconds = 1.0;
  // The delivery delay assumed before the first regular delivery (one
  // fragment); later fills bring the track back to the delay measured then,
  // so pause after pause adds no offset.
  static constexpr double kLatencySeconds = 0.1;

  // `start`: the time (micClock) the track's first sample belongs to.
  SystemTrack(SampleSpool& spool, double start, double sampleRate = kSampleRate);

  // A delivery of samples at `now`; any thread.
  void append(std::span<const float> samples, double now);
  // Settles a held deficit without new samples (from the supervising tick).
  void poll(double now);
  // After the stream stopped: places whatever is held.
  void finish();

  // Samples given to the spool so far, silence included.
  std::int64_t written() const;

 private:
  double behind(double now) const;  // lock_ held
  void release(bool fill);  // lock_ held

  SampleSpool& spool_;
  const double start_;
  const double rate_;
  mutable std::mutex lock_;
  std::int64_t written_ = 0;
  std::vector<float> held_;
  std::optional<double> holdingSince_;
  double heldBehind_ = 0;  // how far behind the clock the last delivery left it
  double usualBehind_ = kLatencySeconds;  // the same after the last regular delivery
};

}  // namespace audiotap
