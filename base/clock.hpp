#pragma once
// The process-wide clock. Code that compares times with "now" asks this clock,
// so a test can move time forward instead of sleeping (its clock is in
// base/clock_test_support.hpp).
#include <chrono>
#include <cstdint>

namespace base {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point now() const = 0;
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) const = 0;
};

// The clock in force (the real one unless a test replaced it).
const Clock& clock();

// Installs `replacement` as the process clock for the object's lifetime.
class ScopedClock {
 public:
  explicit ScopedClock(const Clock& replacement);
  ~ScopedClock();
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;

 private:
  const Clock* previous_;
};

// Whole seconds since the Unix epoch by `clock()`, 0 before the epoch.
std::uint64_t unix_seconds();

// `d` multiplied by `scale` (a test's factor, base/test_hooks.hpp).
std::chrono::nanoseconds scale_duration(std::chrono::nanoseconds d, double scale);

}  // namespace base
