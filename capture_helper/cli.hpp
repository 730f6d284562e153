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

// The real provider, or — only when QUELLON_TEST_MIC_AUTH is set, which the
// application never does — a test double: QUELLON_TEST_MIC_AUTH gives the
// status ("notDetermined", "restricted", "denied", "authorized", or a
// number), QUELLON_TEST_MIC_GRANT ("granted" or "denied") the answer to a
// request (by default: granted unless the status is "denied"). Like a real
// system, the double remembers the answer of a request: when QUELLON_DATA_DIR
// names a folder, the answer goes into `test_mic_answer_file` there and later
// status queries report "authorized" or "denied" accordingly.
std::unique_ptr<MicPermission> makeMicPermission();
inline constexpr const char* test_mic_answer_file = "test_mic_permission_answer";

std::string micAuthStatusString(int status);

int runMicStatus(MicPermission& permission, std::FILE* out);
int runRequestMic(MicPermission& permission, std::FILE* out);

}  // namespace audiotap
