#include "processing/step_runs.hpp"

#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace processing {
namespace {

// One per core, never fewer than 2 nor more than 8.
TEST(StepRuns, CompressionsOnePerCoreNeverFewerThanTwoNorMoreThanEight) {
  const std::pair<unsigned, std::size_t> rows[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {8, 8}, {9, 8}, {64, 8}};
  for (const auto& [cores, at_once] : rows) EXPECT_EQ(compressions_at_once(cores), at_once) << cores << " cores";
}

// The program's limit is the one for this machine's cores.
TEST(StepRuns, TheProgramCompressesAsManyAsThisMachinesCoresAllow) {
  EXPECT_EQ(compression_runs().limit(), compressions_at_once(std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace processing
