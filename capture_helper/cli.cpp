#include "capture_helper/cli.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <semaphore>
#include <thread>

#include "base/fs.hpp"
#include "base/test_hooks.hpp"

namespace audiotap {

Options parseArguments(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const auto& a = args[i];
    if (a == "-o" || a == "--output") {
      if (i + 1 < args.size()) o.outputPath = args[++i];
    } else if (a == "--mic-only") {
      o.micOnly = true;
    } else if (a == "--mic-status") {
      o.runMode = "micStatus";
    } else if (a == "--request-mic") {
      o.runMode = "requestMic";
    }
  }
  return o;
}

std::string micAuthStatusString(int status) {
  switch (status) {
    case 0:
      return "notDetermined";
    case 1:
      return "restricted";
    case 2:
      return "denied";
    case 3:
      return "authorized";
    default:
      return "unknown";
  }
}

namespace {

class LinuxMicPermission : public MicPermission {
 public:
  int authorizationStatus() override { return 3; }
  bool requestAccess() override { return true; }
};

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

std::unique_ptr<MicPermission> makeMicPermission() {
  const auto auth = base::test_hooks::mic_auth();
  if (!auth) return std::make_unique<LinuxMicPermission>();
  std::optional<bool> grant;
  if (const auto g = base::test_hooks::mic_grant()) grant = *g == "granted";
  std::optional<std::filesystem::path> memory;
  if (const auto data = base::fs::env("QUELLON_DATA_DIR"); data && !data->empty())
    memory = std::filesystem::path(*data) / test_mic_answer_file;
  return std::make_unique<TestMicPermission>(statusFromText(*auth), grant, std::move(memory));
}

int runMicStatus(MicPermission& permission, std::FILE* out) {
  std::fprintf(out, "MIC_AUTH_STATUS=%s\n", micAuthStatusString(permission.authorizationStatus()).c_str());
  std::fflush(out);
  return 0;
}

int runRequestMic(MicPermission& permission, std::FILE* out) {
  const auto state = micAuthStatusString(permission.authorizationStatus());
  std::fprintf(out, "MIC_AUTH_STATUS=%s\n", state.c_str());
  std::fflush(out);
  if (state == "restricted") {
    std::fprintf(out, "MIC_ACCESS=restricted\nMIC_REQUEST_MS=0\n");
    std::fflush(out);
    return 3;
  }
  // The request runs on its own task; the answer may take as long as the
  // user likes.
  bool granted = false;
  std::uint64_t ms = 0;
  std::binary_semaphore done(0);
  std::thread([&] {
    const auto t0 = std::chrono::steady_clock::now();
    granted = permission.requestAccess();
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    ms = static_cast<std::uint64_t>(ns) / 1000000;
    done.release();
  }).detach();
  done.acquire();
  std::fprintf(out, "MIC_ACCESS=%s\nMIC_REQUEST_MS=%llu\n", granted ? "granted" : "denied",
               static_cast<unsigned long long>(ms));
  std::fflush(out);
  return granted ? 0 : 2;
}

}  // namespace audiotap
