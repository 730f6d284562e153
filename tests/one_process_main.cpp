// The main of a test program that ctest runs as one entry (ONE_PROCESS in
// cmake/quellon.cmake). GoogleTest exits 0 when cases were skipped and none
// failed, and 1 when any failed, skipped ones or not; ctest cannot tell the
// first from a clean pass by the exit code. This main exits with the code
// ctest takes for a skip (SKIP_RETURN_CODE) only when nothing failed, so a
// skip shows as one and a failure beside a skip shows as the failure.
#include <gtest/gtest.h>

namespace {
constexpr int kSkippedExitCode = 77;
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  if (status == 0 && testing::UnitTest::GetInstance()->skipped_test_count() > 0) return kSkippedExitCode;
  return status;
}
