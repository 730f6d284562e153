// A program linked with quellon_lazy_link: the library is mapped only once a
// function of it is called, and calls reach it with their arguments intact.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/lazy_link_probe.hpp"
#include "base/testing.hpp"

namespace {

bool pulse_mapped() { return base::testing::read("/proc/self/maps").find("/libpulse.so.") != std::string::npos; }

TEST(LazyLink, LoadsTheLibraryOnTheFirstCallFromAnyThread) {
  ASSERT_FALSE(pulse_mapped()) << "mapped before any call";
  // The first calls race: each thread either loads the library or waits for
  // the one that does.
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (!lazy_link_probe::library_version().empty()) ++answered;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 8);
  EXPECT_TRUE(pulse_mapped());
}

TEST(LazyLink, PassesIntegerFloatingAndStackArgumentsThrough) {
  EXPECT_EQ(lazy_link_probe::formatted(42, "x", 1.5, 2, 3, 4, 5, 6, 7, 8, 9.25, -10),
            "42 x 1.50 2.00 3.00 4.00 5.00 6.00 7.00 8.00 9.25 -10.00");
  EXPECT_NEAR(lazy_link_probe::volume_round_trip_db(-6.0), -6.0, 0.01);
}

}  // namespace
