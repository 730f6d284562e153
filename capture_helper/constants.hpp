#pragma once
// The fixed audio and spool values of audiotap and the few process-wide
// objects that every module of the program shares.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace audiotap {

// Rate of both spools, of the capture streams and of every WAV written.
inline constexpr double kSampleRate = 16000;
// Channel count asked of the system-audio stream.
inline constexpr std::uint32_t kChannels = 1;
// Longest silence put into the microphone track after a pause in delivery.
inline constexpr double kMaxMicGapSeconds = 10800;
// Total time a microphone start may take, retries included (seconds).
inline constexpr double kMicStartBudget = 3;
// Samples per read/write chunk when the WAV is written.
inline constexpr std::int64_t kSpoolChunkSamples = 65536;
// Pending samples at which a spool stores to its file by itself (10 s).
inline constexpr std::int64_t kSpoolAutoFlushSamples = 160000;
// Length of the microphone's rolling tail (5 s) for the silence check.
inline constexpr std::int64_t kMicHealthWindowSamples = 80000;
// Free disk space a spool leaves untouched (512 MiB).
inline constexpr std::int64_t kSpoolMinFreeBytes = 536870912;
// Device id recorded as bound when binding to a device failed.
inline constexpr std::uint32_t kMicBindFailed = 0;

// A text sink for the program's standard-error lines; tests collect them.
using LogFn = std::function<void(const std::string&)>;
// Writes the text to standard error unchanged.
void logToStderr(const std::string& text);

// Set once by the capture session when recording has begun.
class CaptureStartedFlag {
 public:
  bool get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set() {
    std::lock_guard lock(mutex_);
    value_ = true;
  }

 private:
  mutable std::mutex mutex_;
  bool value_ = false;
};

// Raised by the audio layer when the microphone's device configuration
// changed; the session's tick consumes it.
class MicConfigChanged {
 public:
  void set() {
    std::lock_guard lock(mutex_);
    value_ = true;
  }
  bool take() {
    std::lock_guard lock(mutex_);
    bool v = value_;
    value_ = false;
    return v;
  }

 private:
  std::mutex mutex_;
  bool value_ = false;
};

// Written by the signal handlers (and by the session when nothing is left to
// record); lock-free so a handler may touch it.
extern std::atomic<bool> shouldStop;
static_assert(std::atomic<bool>::is_always_lock_free);
extern CaptureStartedFlag captureStarted;

// The WAV path without its last extension, with path-string semantics:
// "dir/meeting_x.wav" gives "dir/meeting_x", a name without one stays whole.
std::string removePathExtension(const std::string& path);

}  // namespace audiotap
