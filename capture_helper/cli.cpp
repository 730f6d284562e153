/*
 * Turns the argument list into Options and runs the two microphone-permission modes, which print
 * KEY=value lines to the given stream and return an exit code. makeMicPermission picks the
 * provider those modes query: the tests' double when the build has it and it is asked for, else
 * the Linux provider.
 */
#include "capture_helper/cli.hpp"

#include <chrono>
#include <semaphore>
#include <thread>

// 1 in a build configured with QUELLON_TEST_HOOKS=ON (set by CMake): only
// that build has the tests' microphone-permission double.
#ifndef QUELLON_TEST_HOOKS
#define QUELLON_TEST_HOOKS 0
#endif

namespace audiotap {

// A value option takes the next argument whatever it is, so "-o --mic-only" sets the path to
// "--mic-only". A trailing "-o" with nothing after it is skipped, and the default path stays.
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

// Maps the MicPermission status codes to the names printed after MIC_AUTH_STATUS=; any other
// number prints "unknown".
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

// Status 3 maps to "authorized", so this provider always reports authorized and always grants.
class LinuxMicPermission : public MicPermission {
 public:
  int authorizationStatus() override { return 3; }
  bool requestAccess() override { return true; }
};

}  // namespace

#if QUELLON_TEST_HOOKS
// The tests' double (test_mic_permission.cpp, in this build only): nullptr
// unless QUELLON_TEST_MIC_AUTH asks for it.
std::unique_ptr<MicPermission> makeTestMicPermission();
#endif

std::unique_ptr<MicPermission> makeMicPermission() {
#if QUELLON_TEST_HOOKS
  // A null result from the double means the tests did not ask for it, so the Linux provider is
  // used.
  if (auto test_double = makeTestMicPermission()) return test_double;
#endif
  return std::make_unique<LinuxMicPermission>();
}

// Prints one status line and always exits 0, whatever the status is.
int runMicStatus(MicPermission& permission, std::FILE* out) {
  std::fprintf(out, "MIC_AUTH_STATUS=%s\n", micAuthStatusString(permission.authorizationStatus()).c_str());
  std::fflush(out);
  return 0;
}

// Exit codes: 3 when restricted (no request is made), 0 when granted, 2 when refused. A "denied"
// or "notDetermined" status still goes on to ask.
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
  // The lambda captures the locals by reference; they outlive its use of them because acquire
  // below waits for release, which is the thread's last step.
  std::thread([&] {
    const auto t0 = std::chrono::steady_clock::now();
    granted = permission.requestAccess();
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
    // Integer division truncates, so 1,999,999 ns reports as 1 ms.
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
