#include "base/testing.hpp"

#include <gtest/gtest.h>

namespace base::testing {
namespace {

using namespace std::chrono_literals;

// Twenty times what the test timed beside, never under the floor nor over
// the test's ceiling, even when the ceiling is the lower of the two.
TEST(PromptLimit, TwentyTimesWhatWasTimedBetweenTheFloorAndTheCeiling) {
  struct Row {
    std::chrono::nanoseconds beside;
    std::chrono::milliseconds ceiling;
    std::chrono::milliseconds limit;
  };
  const Row rows[] = {
      {0ns, 60s, prompt_floor},
      {100ms, 60s, prompt_floor},
      {1s, 60s, 20s},
      {250'000'001ns, 60s, 5001ms},  // rounded up to the next millisecond
      {1500ms, 8s, 8s},
      {10min, 30s, 30s},  // a slow sample beside does not let the fault's time pass
      {0ns, 2s, 2s},      // a ceiling under the floor wins
      {1s, 2s, 2s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.beside.count()) + " ns beside, ceiling " + std::to_string(row.ceiling.count()) +
                 " ms");
    EXPECT_EQ(prompt_limit(row.beside, row.ceiling), row.limit);
  }
}

}  // namespace
}  // namespace base::testing
