#include "base/clock.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <mutex>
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

struct FakeClock::State {
  mutable std::mutex mutex;
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point steady{};
};

FakeClock::FakeClock(std::chrono::system_clock::time_point start) : state_(std::make_shared<State>()) {
  state_->wall = start;
  state_->steady = std::chrono::steady_clock::time_point(std::chrono::hours(1));
}

std::chrono::system_clock::time_point FakeClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->wall;
}

std::chrono::steady_clock::time_point FakeClock::steady_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->steady;
}

void FakeClock::sleep_for(std::chrono::nanoseconds d) const { advance(d); }

void FakeClock::advance(std::chrono::nanoseconds d) const {
  std::lock_guard lock(state_->mutex);
  state_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  state_->steady += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

void FakeClock::set(std::chrono::system_clock::time_point t) const {
  std::lock_guard lock(state_->mutex);
  state_->wall = t;
}

ScopedClock::ScopedClock(const Clock& replacement) : previous_(current.exchange(&replacement)) {}
ScopedClock::~ScopedClock() { current.store(previous_); }

std::uint64_t unix_seconds() {
  const auto since = clock().now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::chrono::nanoseconds scale_duration(std::chrono::nanoseconds d, double scale) {
  if (scale == 1.0) return d;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) * scale));
}

}  // namespace base
