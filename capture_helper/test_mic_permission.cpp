// The microphone-permission double the tests steer `audiotap` with, compiled
// into a build with the test switches only (QUELLON_TEST_HOOKS; cli.cpp asks
// it first there). A release `audiotap` has the real provider alone.
//
// It is chosen only when QUELLON_TEST_MIC_AUTH is set, which the application
// never does: QUELLON_TEST_MIC_AUTH gives the status ("notDetermined",
// "restricted", "denied", "authorized", or a number), QUELLON_TEST_MIC_GRANT
// ("granted" or "denied") the answer to a request (by default: granted unless
// the status is "denied"). Like a real system, the double remembers the
// answer of a request: when QUELLON_DATA_DIR names a folder, the answer goes
// into `test_mic_permission_answer` there and later status queries report
// "authorized" or "denied" accordingly.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/fs.hpp"
#include "base/test_hooks.hpp"
#include "capture_helper/cli.hpp"

namespace audiotap {

// The double when QUELLON_TEST_MIC_AUTH is set; nullptr otherwise.
std::unique_ptr<MicPermission> makeTestMicPermission();

namespace {

constexpr const char* answer_file = "test_mic_permission_answer";

// A real system remembers the user's answer: once asked, the status is
// "authorized" or "denied" for every later query. Each query is a process of
// its own, so the double keeps that answer in a file of the data folder (only
// when one is named: tests without it get the fixed status of the variable).
class TestMicPermission : public MicPermission {
 public:
  TestMicPermission(int status, std::optional<bool> grant, std::optional<std::filesystem::path> memory)
      : status_(status), grant_(grant), memory_(std::move(memory)) {}

  int authorizationStatus() override {
    if (memory_) {
      if (auto answer = base::fs::read_file(*memory_)) {
        if (*answer == "authorized") return 3;
        if (*answer == "denied") return 2;
      }
    }
    return status_;
  }

  // The answer of QUELLON_TEST_MIC_GRANT when given, else granted unless the
  // status is denied; remembered for the later status queries.
  bool requestAccess() override {
    const bool granted = grant_ ? *grant_ : authorizationStatus() != 2;
    if (memory_) (void)base::fs::write_file(*memory_, granted ? "authorized" : "denied");
    return granted;
  }

 private:
  int status_;
  std::optional<bool> grant_;
  std::optional<std::filesystem::path> memory_;
};

int statusFromText(const std::string& s) {
  for (int i = 0; i <= 3; ++i)
    if (micAuthStatusString(i) == s) return i;
  char* end = nullptr;
  const long v = std::strtol(s.c_str(), &end, 10);
  return end && *end == '\0' && !s.empty() ? static_cast<int>(v) : -1;
}

}  // namespace

std::unique_ptr<MicPermission> makeTestMicPermission() {
  const auto auth = base::test_hooks::mic_auth();
  if (!auth) return nullptr;
  std::optional<bool> grant;
  if (const auto g = base::test_hooks::mic_grant()) grant = *g == "granted";
  std::optional<std::filesystem::path> memory;
  if (const auto data = base::fs::env("QUELLON_DATA_DIR"); data && !data->empty())
    memory = std::filesystem::path(*data) / answer_file;
  return std::make_unique<TestMicPermission>(statusFromText(*auth), grant, std::move(memory));
}

}  // namespace audiotap
