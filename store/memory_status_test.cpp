/*
 * Checks the flag boundaries of memory_status_from_bytes, parsing of sample meminfo text with and
 * without the needed lines, a live read of the real file, and the JSON key order.
 */
#include "store/memory_status.hpp"

#include <gtest/gtest.h>

namespace store {
namespace {

TEST(MemoryStatus, FlagsAtTheirBoundaries) {
  struct Case {
    std::uint64_t total, available;
    bool low_machine, low_available;
  };
  // The availability check is strict, so exactly 2 GiB is not low but 1.999 GiB is.
  const Case cases[] = {
      {12 * gib, 2 * gib, true, false},
      {12 * gib + 1, 2 * gib - 1, false, true},
      {0, 4 * gib, false, false},
      {1, 0, true, true},
      {16 * gib, 1999 * gib / 1000, false, true},
  };
  for (const auto& c : cases) {
    const auto s = memory_status_from_bytes(c.total, c.available);
    EXPECT_EQ(s.lowMemMachine, c.low_machine) << c.total;
    EXPECT_EQ(s.lowAvailable, c.low_available) << c.available;
    EXPECT_EQ(s.totalGb, static_cast<double>(c.total) / gib);
  }
}

TEST(MemoryStatus, ReadsProcMeminfo) {
  const auto s = memory_status_from_meminfo(
      "MemTotal:       16777216 kB\nMemFree:          100000 kB\nMemAvailable:    2097152 kB\n");
  EXPECT_EQ(s.totalGb, 16.0);
  EXPECT_EQ(s.availableGb, 2.0);
  EXPECT_FALSE(s.lowMemMachine);
  EXPECT_FALSE(s.lowAvailable);
  const auto none = memory_status_from_meminfo("MemFree: 5 kB\n");
  EXPECT_EQ(none.totalGb, 0.0);
  EXPECT_TRUE(none.lowAvailable);
  // This needs a readable /proc/meminfo on the machine that runs the test.
  auto live = get_memory_status();
  ASSERT_TRUE(live);
  EXPECT_GT(live->totalGb, 0.0);
  EXPECT_EQ(to_json(*live).dump().substr(0, 11), R"({"totalGb":)");
  EXPECT_EQ(to_json(MemoryStatus{16.0, 1.5, false, true}).dump(),
            R"({"totalGb":16.0,"availableGb":1.5,"lowMemMachine":false,"lowAvailable":true})");
}

}  // namespace
}  // namespace store
