// The main of every test program (quellon_test in cmake/quellon.cmake). Beside
// running the cases it keeps a run that proves nothing from passing unseen:
//
// - GoogleTest exits 0 when cases were skipped and none failed, and 1 when
//   any failed, skipped ones or not; ctest cannot tell the first from a clean
//   pass by the exit code. This main exits with the code ctest takes for a
//   skip (SKIP_RETURN_CODE) only when nothing failed, so a skip shows as one
//   and a failure beside a skip shows as the failure. A disabled case counts
//   as a skip, as ctest lists it as not run in a program of one entry per
//   case.
// - A run in which no case ran (none registered, every one disabled or
//   compiled out, or none matching the filter) fails.
// - A case that ends the whole process, with status 0, before the last one
//   has run: under the test command's gate (tools/ctest_all_ran.sh), which
//   names a folder in QUELLON_GATE_RUNS_DIR, each run leaves a note there of
//   what it ran beside GoogleTest's premature-exit file. GoogleTest removes
//   that file once every case has run and this main removes the note after
//   it, so the gate finds both only for a run that ended early.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

constexpr int kSkippedExitCode = 77;
constexpr const char* kRunsDirEnv = "QUELLON_GATE_RUNS_DIR";

std::string program_name(const char* argv0) {
  const char* slash = std::strrchr(argv0, '/');
  return slash ? slash + 1 : argv0;
}

// The note of this run in the gate's folder: the program and its filter,
// which is the name of the ctest entry. Empty when no gate watches.
class RunNote {
 public:
  explicit RunNote(const char* argv0) {
    const char* dir = std::getenv(kRunsDirEnv);
    if (dir == nullptr || *dir == '\0') return;
    std::string path = std::string(dir) + "/run-XXXXXX";
    const int fd = ::mkstemp(path.data());
    if (fd < 0) {
      std::perror("test main: cannot write the run's note for the gate");
      std::exit(1);
    }
    // A program of one entry per case runs each with its filter.
    std::string what = program_name(argv0);
    if (const std::string filter = GTEST_FLAG_GET(filter); filter != "*") what += " --gtest_filter=" + filter;
    what += '\n';
    const bool written = ::write(fd, what.data(), what.size()) == static_cast<ssize_t>(what.size());
    ::close(fd);
    if (!written) {
      std::perror("test main: cannot write the run's note for the gate");
      std::exit(1);
    }
    // Read by GoogleTest when the run starts; a death test's child process
    // leaves it alone.
    ::setenv("TEST_PREMATURE_EXIT_FILE", (path + ".unfinished").c_str(), 1);
    path_ = std::move(path);
  }

  void finished() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the cases (how ctest learns a program's entries) and a death
  // test's child run no case of their own.
  if (GTEST_FLAG_GET(list_tests) || !GTEST_FLAG_GET(internal_run_death_test).empty()) return RUN_ALL_TESTS();

  RunNote note(argv[0]);
  const int status = RUN_ALL_TESTS();
  note.finished();
  const auto& unit = *testing::UnitTest::GetInstance();
  if (status != 0) return status;
  if (unit.test_to_run_count() == 0) {
    std::fprintf(stderr, "%s: no test case ran (none is registered, every one is disabled, or none matches the filter)\n",
                 program_name(argv[0]).c_str());
    return 1;
  }
  // Disabled cases the filter selects, unless told to run them too.
  const bool disabled_left = unit.reportable_disabled_test_count() > 0 && !GTEST_FLAG_GET(also_run_disabled_tests);
  if (unit.skipped_test_count() > 0 || disabled_left) return kSkippedExitCode;
  return 0;
}
