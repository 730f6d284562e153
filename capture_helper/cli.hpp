#pragma once
// The command line, the microphone-permission modes and their standard-output
// lines.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace audiotap {

struct Options {
  std::string outputPath = "meeting.wav";
  bool micOnly = false;
  std::string runMode = "record";  // "record", "micStatus" or "requestMic"
};

// Reads the arguments after the program name, left to right; unknown ones are
// ignored and a later option overrides an earlier one.
Options parseArguments(const std::vector<std::string>& args);

// Microphone permission. Linux has none: the real provider always answers
// "authorized" and grants at once.
class MicPermission {
 public:
  virtual ~MicPermission() = default;
  // 0 notDetermined, 1 restricted, 2 denied, 3 authorized.
  virtual int authorizationStatus() = 0;
  virtual bool requestAccess() = 0;
};

// The real provider, or in a build with the test switches the tests' double
// when they ask for it (capture_helper/test_mic_permission.cpp).
std::unique_ptr<MicPermission> makeMicPermission();

std::string micAuthStatusString(int status);

int runMicStatus(MicPermission& permission, std::FILE* out);
int runRequestMic(MicPermission& permission, std::FILE* out);

}  // namespace audiotap
