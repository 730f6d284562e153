#pragma once
// The process-wide clock. Code that compares times with "now" asks this clock,
// so a test can move time forward instead of sleeping.
#include <chrono>
#include <memory>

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

// A clock that stands still until told to move. `sleep_for` advances it.
class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::now());
  std::chrono::system_clock::time_point now() const override;
  std::chrono::steady_clock::time_point steady_now() const override;
  void sleep_for(std::chrono::nanoseconds d) const override;
  void advance(std::chrono::nanoseconds d) const;
  void set(std::chrono::system_clock::time_point t) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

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
