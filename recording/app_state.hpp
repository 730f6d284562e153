#pragma once
// The application's shared recording state: the running capture helper, the
// recording state the UI last reported, and how many meetings the UI is
// processing. One instance lives for the whole process and is registered with
// the shell at start-up. `recorder` and `last_notification` are never held
// together; pollers only try-lock them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/confine.hpp"
#include "base/json.hpp"
#include "base/process.hpp"

namespace recording {

// A value together with the mutex that guards it.
template <class T>
struct Guarded {
  std::mutex mutex;
  T value{};
};

// The running recorder. `child` is only ever cleared after the process has
// been collected.
struct RecordingState {
  std::optional<std::string> wav_path;
  // The output folder opened when the recording started: the helper was
  // handed where it lies, and the stop looks at what it wrote below it.
  std::optional<base::OpenedRoot> folder;
  std::optional<base::Child> child;
};

// What the UI last reported of its own recording; `recording` is the only
// "a recording is under way" flag of the application.
struct RecordingNotification {
  bool recording = false;
  std::optional<std::int64_t> startedAt;
  std::optional<std::string> source;
  std::optional<std::uint32_t> numSpeakers;
};

bool operator==(const RecordingNotification& a, const RecordingNotification& b);

// Written as an object with every key present (absent values as null).
void to_json(base::json::Ordered& out, const RecordingNotification& value);
// Read from an object (missing or null optional keys are absent; `recording`
// is required) or from an array of the four values in the same order.
// Throws std::invalid_argument with the reason on a bad value.
void from_json(const base::json::Ordered& in, RecordingNotification& value);

struct StartRecordingResult {
  std::string audioPath;
  std::optional<std::string> audioLayout;  // always absent
  std::string systemAudioState;            // "ok", "stopped" or "failed"
};

void to_json(base::json::Ordered& out, const StartRecordingResult& value);

struct AppState {
  Guarded<RecordingState> recorder;
  Guarded<RecordingNotification> last_notification;
  std::atomic<std::uint64_t> processing_count{0};
  // Raised while a recording is being started; dictation keeps off the
  // microphone while it is non-zero. A counter: concurrent starts count up.
  std::atomic<std::int64_t> starting{0};
  // Cancels a running dictation take and releases its microphone, called as
  // a recording starts. Handed in by the application before the state is
  // shared and never changed after; empty, starting a recording cancels
  // nothing.
  std::function<void()> cancel_dictation;
};

}  // namespace recording
