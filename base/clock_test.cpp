#include "base/clock.hpp"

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
  EXPECT_GT(unix_seconds(), 1'600'000'000u);
}

TEST(TimeScale, OnlyAFinitePositiveNumberScales) {
  const struct {
    const char* value;
    double expected;
  } cases[] = {{nullptr, 1.0}, {"", 1.0}, {"0.001", 0.001}, {"2", 2.0}, {"0", 1.0},
               {"-1", 1.0},    {"inf", 1.0}, {"nan", 1.0}, {"1x", 1.0}};
  for (const auto& c : cases) {
    if (c.value) ::setenv("QUELLON_TEST_CLOCK_SCALE", c.value, 1);
    else ::unsetenv("QUELLON_TEST_CLOCK_SCALE");
    EXPECT_EQ(time_scale_from_env("QUELLON_TEST_CLOCK_SCALE"), c.expected) << (c.value ? c.value : "unset");
  }
  ::unsetenv("QUELLON_TEST_CLOCK_SCALE");
  EXPECT_EQ(scale_duration(10s, 0.001), 10ms);
  EXPECT_EQ(scale_duration(3s, 1.0), 3s);
}

}  // namespace
}  // namespace base
