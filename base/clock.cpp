/*
 * Keeps one process-wide pointer to the clock in force, starting at a real clock over the system
 * and steady clocks. `clock()` reads it, and `ScopedClock` swaps in a replacement and stores back
 * the clock it displaced when destroyed, so nested replacements restore the right clock only when
 * they end in reverse order.
 */
#include "base/clock.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <thread>

namespace base {
namespace {

class RealClock : public Clock {
 public:
  std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) const override { std::this_thread::sleep_for(d); }
};

const RealClock real_clock;
std::atomic<const Clock*> current{&real_clock};

}  // namespace

const Clock& clock() { return *current.load(std::memory_order_acquire); }

ScopedClock::ScopedClock(const Clock& replacement) : previous_(current.exchange(&replacement)) {}
ScopedClock::~ScopedClock() { current.store(previous_); }

std::uint64_t unix_seconds() {
  const auto since = clock().now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A time before the epoch gives a negative count, which is clamped to 0: a wall time of -5s
  // yields 0.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::chrono::nanoseconds scale_duration(std::chrono::nanoseconds d, double scale) {
  if (scale == 1.0) return d;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) * scale));
}

}  // namespace base
