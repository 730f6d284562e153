/*
 * Measures each delivery against the clock with behind(now). While nothing is held, a delivery
 * that leaves the track at most kSuspectSeconds behind goes straight to the spool; a larger
 * deficit starts holding samples. append, poll or finish later release the held samples, first
 * writing silence for the deficit beyond usualBehind_ when that deficit is confirmed. All of this
 * state is guarded by lock_.
 */
#include "capture_helper/system_track.hpp"

#include <algorithm>
#include <cmath>

namespace audiotap {

SystemTrack::SystemTrack(SampleSpool& spool, double start, double sampleRate)
    : spool_(spool), start_(start), rate_(sampleRate) {}

double SystemTrack::behind(double now) const {
  return (now - start_) - static_cast<double>(written_ + static_cast<std::int64_t>(held_.size())) / rate_;
}

void SystemTrack::release(bool fill) {
  if (fill) {
    // The deficit as the last delivery showed it: a pause that began after
    // it is filled when the audio comes back.
    const double gap = std::min(kMaxMicGapSeconds, heldBehind_ - usualBehind_);
    if (gap > 0) {
      // Worked numbers: with 2.0 s written, a fragment arriving at 5.13 leaves heldBehind_ at
      // 3.03. Against a usualBehind_ of 0.03 the gap is 3.0 s, which is 48000 samples at 16 kHz,
      // unless kMaxMicGapSeconds is smaller.
      const auto count = static_cast<std::int64_t>(std::round(gap * rate_));
      appendSilence(count, spool_);
      written_ += count;
    }
  }
  if (!held_.empty()) {
    spool_.append(held_);
    written_ += static_cast<std::int64_t>(held_.size());
    held_.clear();
  }
  holdingSince_.reset();
}

void SystemTrack::append(std::span<const float> samples, double now) {
  if (samples.empty()) return;
  std::lock_guard lock(lock_);
  if (!holdingSince_) {
    // Subtracting the delivery's own length gives the deficit as if these samples were already
    // written.
    const double lag = behind(now) - static_cast<double>(samples.size()) / rate_;
    if (lag <= kSuspectSeconds) {
      spool_.append(samples);
      written_ += static_cast<std::int64_t>(samples.size());
      // The clamp keeps a delivery that arrives ahead of the clock from enlarging a later fill.
      usualBehind_ = std::clamp(behind(now), 0.0, kSuspectSeconds);
      return;
    }
    holdingSince_ = now;
  }
  held_.insert(held_.end(), samples.begin(), samples.end());
  heldBehind_ = behind(now);
  if (heldBehind_ <= kCaughtUpSeconds)
    release(false);
  else if (now - *holdingSince_ >= kConfirmSeconds)
    release(true);
}

void SystemTrack::poll(double now) {
  std::lock_guard lock(lock_);
  if (holdingSince_ && now - *holdingSince_ >= kConfirmSeconds) release(heldBehind_ > kSuspectSeconds);
}

void SystemTrack::finish() {
  std::lock_guard lock(lock_);
  if (holdingSince_) release(heldBehind_ > kSuspectSeconds);
}

std::int64_t SystemTrack::written() const {
  std::lock_guard lock(lock_);
  return written_;
}

}  // namespace audiotap
