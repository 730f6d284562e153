/*
 * Checks that a fake clock installed by `ScopedClock` drives `clock()` and `unix_seconds()`, that
 * its sleeps move wall and steady time alike, and that pre-epoch times read as 0; also checks
 * duration scaling.
 */
#include "base/clock_test_support.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Clock, FakeClockReplacesAndRestores) {
  const auto start = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000));
  FakeClock fake(start);
  {
    ScopedClock scoped(fake);
    EXPECT_EQ(clock().now(), start);
    EXPECT_EQ(unix_seconds(), 1'000'000u);
    const auto steady = clock().steady_now();
    clock().sleep_for(90s);
    EXPECT_EQ(unix_seconds(), 1'000'090u);
    EXPECT_EQ(clock().steady_now() - steady, 90s);
    fake.set(std::chrono::system_clock::time_point(-5s));
    EXPECT_EQ(unix_seconds(), 0u);
  }
  // With the scope closed the real clock is back, so the current time lies far past the fake one.
  EXPECT_GT(unix_seconds(), 1'600'000'000u);
}

TEST(TimeScale, AScaledDurationIsTheDurationTimesTheFactor) {
  EXPECT_EQ(scale_duration(10s, 0.001), 10ms);
  EXPECT_EQ(scale_duration(3s, 1.0), 3s);
}

}  // namespace
}  // namespace base
