// audiotap: records the system audio and the microphone into one WAV, or
// answers the microphone-permission queries.
#include <csignal>
#include <cstdio>
#include <semaphore>
#include <thread>
#include <unistd.h>

#include "capture_helper/cli.hpp"
#include "capture_helper/constants.hpp"
#include "capture_helper/session.hpp"
#include "capture_helper/spool.hpp"

namespace {

extern "C" void onStopSignal(int) { audiotap::shouldStop = true; }

}  // namespace

int main(int argc, char** argv) {
  using namespace audiotap;
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  const auto options = parseArguments(std::vector<std::string>(argv + 1, argv + argc));
  auto permission = makeMicPermission();
  if (options.runMode == "micStatus") return runMicStatus(*permission, stdout);
  if (options.runMode == "requestMic") return runRequestMic(*permission, stdout);

  const auto spoolBase = removePathExtension(options.outputPath);
  // Both live to the end of the process: an abandoned session may still use them.
  static SampleSpool systemSpool("system", spoolBase + ".sck-system.f32", 0);
  static SampleSpool micSpool("mic", spoolBase + ".sck-mic.f32", kMicHealthWindowSamples);
  static std::counting_semaphore<> sem(0);
  std::thread([&] { runCaptureSession(options, *permission, systemSpool, micSpool, sem); }).detach();
  for (;;) {
    if (sem.try_acquire_for(std::chrono::milliseconds(200))) {
      std::fflush(stderr);
      ::_exit(0);
    }
    if (shouldStop && !captureStarted.get()) {
      std::fputs("\nSTOPPED_BEFORE_START: 録音が始まる前に停止しました (音声は保存していません)\n", stderr);
      std::fflush(stderr);
      ::_exit(0);
    }
  }
}
