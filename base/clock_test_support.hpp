#pragma once
// A clock for tests: it stands still until told to move, and its waits move
// it instead of sleeping. Installed with `ScopedClock` (base/clock.hpp).
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>

#include "base/clock.hpp"

namespace base {

class FakeClock : public Clock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::now())
      : state_(std::make_shared<State>()) {
    state_->wall = start;
  }
  std::chrono::system_clock::time_point now() const override {
    std::lock_guard lock(state_->mutex);
    return state_->wall;
  }
  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(state_->mutex);
    ++state_->steady_reads;
    return state_->steady;
  }
  // How often the monotonic clock was read: a test that moves the clock
  // waits on it to know that the code it drives has taken its deadline.
  std::size_t steady_reads() const {
    std::lock_guard lock(state_->mutex);
    return state_->steady_reads;
  }
  void sleep_for(std::chrono::nanoseconds d) const override { advance(d); }
  void advance(std::chrono::nanoseconds d) const {
    std::lock_guard lock(state_->mutex);
    state_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    state_->steady += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }
  // Sets the wall clock only; the monotonic clock never goes back.
  void set(std::chrono::system_clock::time_point t) const {
    std::lock_guard lock(state_->mutex);
    state_->wall = t;
  }

 private:
  struct State {
    std::mutex mutex;
    std::chrono::system_clock::time_point wall;
    std::chrono::steady_clock::time_point steady{std::chrono::hours(1)};
    std::size_t steady_reads = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace base
