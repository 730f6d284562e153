#pragma once
// What a running `quellon` keeps after bursts of a large answer: each burst
// makes the same call ten times at once (each on a blocking thread of the
// program's own), and what the program holds after each burst must stay near
// what it held after the first call and after the first burst. The default
// bound is a loose one that must always hold (the benchmarks give the
// figures); calls that should leave next to nothing pass a tight one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <vector>

#include <gtest/gtest.h>

#include "app/test_program.hpp"
#include "bench/process_memory.hpp"

namespace app::testing {

// Memory a burst may leave over the first call or the first burst.
inline constexpr double kept_after_bursts_mib = 100;

inline double resident_mib(Program& program) {
  auto m = bench::memory_of(program.child->pid());
  EXPECT_TRUE(m);
  return m ? m->rss / 1024 : 0;
}

// `call` is made once, then `calls_before - 1` more times one after another,
// then in `bursts` bursts of ten at once. An answer may reach the test a
// moment before the program has freed what its call used, so what the
// program holds is read once it is within `bound` of what it held after the
// first call and after the first burst, waiting up to as long as the calls
// themselves took: memory kept for good never comes within it.
inline void expect_bursts_leave_little_behind(Program& program, const std::function<void()>& call,
                                              int calls_before, int bursts, double bound = kept_after_bursts_mib) {
  const auto timed = [](const std::function<void()>& calls) {
    const auto start = std::chrono::steady_clock::now();
    calls();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  };
  double first = 0;
  const auto first_took = timed([&] {
    call();
    first = resident_mib(program);
  });
  double before_bursts = first;
  const auto before_took = timed([&] {
    for (int i = 1; i < calls_before; ++i) call();
  });
  program.eventually([&] { return (before_bursts = resident_mib(program)) - first <= bound; },
                     std::max(first_took, before_took));
  EXPECT_LE(before_bursts - first, bound)
      << "after the first call " << first << " MiB, after call " << calls_before << " " << before_bursts << " MiB";
  double first_burst = 0;
  for (int burst = 1; burst <= bursts; ++burst) {
    const auto took = timed([&] {
      std::vector<std::future<void>> at_once;
      for (int i = 0; i < 10; ++i) at_once.push_back(std::async(std::launch::async, call));
      for (auto& c : at_once) c.get();
    });
    double after = 0;
    program.eventually(
        [&] {
          after = resident_mib(program);
          return after - first <= bound && (burst == 1 || after - first_burst <= bound);
        },
        took);
    if (burst == 1) first_burst = after;
    EXPECT_LE(after - first, bound) << "after the first call " << first << " MiB, after burst " << burst << " "
                                    << after << " MiB";
    EXPECT_LE(after - first_burst, bound)
        << "after the first burst " << first_burst << " MiB, after burst " << burst << " " << after << " MiB";
    std::printf("after the first call %.1f MiB, after burst %d of ten at once %.1f MiB\n", first, burst, after);
  }
}

}  // namespace app::testing
