#include "processing/transcription_runs.hpp"

#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace processing {
namespace {

// Four per core, never fewer than 16 nor more than 32.
TEST(TranscriptionRuns, FourPerCoreNeverFewerThanSixteenNorMoreThanThirtyTwo) {
  const std::pair<unsigned, std::size_t> rows[] = {{0, 16}, {1, 16}, {4, 16}, {5, 20}, {8, 32}, {9, 32}, {64, 32}};
  for (const auto& [cores, at_once] : rows) EXPECT_EQ(transcriptions_at_once(cores), at_once) << cores << " cores";
}

// The program's limit is the one for this machine's cores.
TEST(TranscriptionRuns, TheProgramRunsAsManyAsThisMachinesCoresAllow) {
  EXPECT_EQ(transcription_runs().limit(), transcriptions_at_once(std::thread::hardware_concurrency()));
}

}  // namespace
}  // namespace processing
