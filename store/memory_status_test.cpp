#include "store/memory_status.hpp"

#include <gtest/gtest.h>

namespace store {
namespace {

TEST(MemoryStatus, FlagsAtTheirBoundaries) {
  struct Case {
    std::uint64_t total, available;
    bool low_machine, low_available;
  };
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
  auto live = get_memory_status();
  ASSERT_TRUE(live);
  EXPECT_GT(live->totalGb, 0.0);
  EXPECT_EQ(to_json(*live).dump().substr(0, 11), R"({"totalGb":)");
  EXPECT_EQ(to_json(MemoryStatus{16.0, 1.5, false, true}).dump(),
            R"({"totalGb":16.0,"availableGb":1.5,"lowMemMachine":false,"lowAvailable":true})");
}

TEST(MemoryStatus, SysctlOutput) {
  struct Case {
    bool ok;
    const char* out;
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {true, "17179869184\n", 17179869184ull},
      {true, "  +16384 ", 16384},
      {true, "18446744073709551615", 18446744073709551615ull},
      {true, "18446744073709551616", std::nullopt},
      {true, "-1\n", std::nullopt},
      {true, "1.5\n", std::nullopt},
      {true, "", std::nullopt},
      {true, "\xff", std::nullopt},
      {false, "16384\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sysctl_value(c.ok, c.out), c.value) << c.out;
}

TEST(MemoryStatus, VmStatOutput) {
  struct Case {
    const char* text;
    std::uint64_t value;
  };
  const Case counters[] = {{" 12,345.", 12345}, {"42..", 42}, {"+7", 7}, {"abc", 0}, {"", 0}, {"-3", 0}};
  for (const auto& c : counters) EXPECT_EQ(vm_stat_counter(c.text), c.value) << c.text;

  const auto pages = vm_stat_pages(
      "Mach Virtual Memory Statistics: (page size of 16384 bytes)\r\n"
      "Pages free:                               12,345.\r\n"
      "PAGES INACTIVE:                            100.\n"
      "Pages speculative:                        oops\n"
      "Pages active:                             999.\n"
      "pages free: 131072.\n");
  EXPECT_EQ(pages.free, 131072u);
  EXPECT_EQ(pages.inactive, 100u);
  EXPECT_EQ(pages.speculative, 0u);

  // No page size readable: 16384-byte pages, so 131072 free pages are 2 GiB.
  const auto s = memory_status_from_pages(16 * gib, std::nullopt, VmStatPages{131072, 0, 0});
  EXPECT_EQ(s.availableGb, 2.0);
  EXPECT_FALSE(s.lowAvailable);
  const auto small = memory_status_from_pages(8 * gib, 4096, VmStatPages{1, 2, 3});
  EXPECT_EQ(small.availableGb, 6.0 * 4096 / gib);
  EXPECT_TRUE(small.lowMemMachine);
}

}  // namespace
}  // namespace store
