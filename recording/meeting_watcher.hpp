#pragma once
// The meeting detector: notices that another application has started an
// online meeting (one process both capturing from an input and playing to an
// output, and that process a known meeting application, or a browser whose
// window title shows a meeting), and after the meeting has been seen for a
// while asks the user once whether to record it. It never records by itself.
//
// Window titles read for detection stay in memory for the one tick that reads
// them; they are never logged or kept.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/test_hooks.hpp"

namespace micwatch {

// One process of the system's audio-process list.
struct AudioProcess {
  std::optional<std::string> bundle_id;        // never present on Linux
  std::optional<std::string> executable_name;  // read only without a bundle id
  bool running_input = false;
  bool running_output = false;
};

// The bundle id when present, else the executable name; absent without both.
std::optional<std::string> identifier_of(const AudioProcess& process);

// A meeting recognised in a window title.
struct TitleMeeting {
  std::optional<std::string> code;  // a Google Meet code, "abc-defg-hij"
  std::string service;              // "Google Meet", "Zoom" or "Webex"
  bool operator==(const TitleMeeting&) const = default;
};

struct MeetingHit {
  std::string app;
  std::string service;
  std::string key;
  bool operator==(const MeetingHit&) const = default;
};

struct PromptRequest {
  std::string service;
  std::uint64_t active_secs = 0;
  std::uint32_t attempt = 0;
  bool operator==(const PromptRequest&) const = default;
};

inline constexpr int meeting_application = 0;
inline constexpr int web_browser = 1;
inline constexpr int other_process = 2;

// meeting_application, web_browser or other_process.
int classify(std::string_view identifier);
// The display name of a meeting application's service.
std::string service_name(std::string_view identifier);
// The meeting shown in a list of window titles.
std::optional<TitleMeeting> pick_meeting_with_titles(const std::vector<std::string>& titles);

// What a tick reads of the system; each call reads it anew.
struct SystemView {
  std::function<std::vector<AudioProcess>(bool only_running_input)> snapshot;
  std::function<std::vector<std::string>()> window_titles;
};

// The live view: the audio-client list and the window titles of the platform
// layer (or their file-backed stand-ins when the test variables name files).
SystemView system_view();

// Identifiers never considered: this application, its helper and tools, and
// system services that use the microphone.
const std::vector<std::string>& default_ignore();

// The detector state; owned by the watcher thread alone. Times are
// milliseconds of the watcher clock (see `now_ms`), counted from `origin`.
struct Watcher {
  bool active = false;
  std::uint64_t started_ms = 0;
  bool absent = false;
  std::uint64_t absent_since_ms = 0;
  bool prompted = false;
  std::uint64_t last_prompt_ms = 0;
  std::optional<std::string> key;
  std::uint64_t hold_ms = 20000;
  std::uint64_t reprompt_ms = 300000;
  std::uint64_t gone_ms = 60000;
  std::uint32_t max_prompts = 1;
  std::uint32_t prompts = 0;
  bool recording_seen = false;
  std::vector<std::string> ignore = default_ignore();
  std::optional<MeetingHit> last_hit;
  std::chrono::steady_clock::time_point origin;
  // The watcher clock runs this many times faster than the process clock
  // (1 unless a test shortened the waits).
  double speed = 1.0;
  SystemView view;

  // A watcher on the live system view.
  Watcher();
  explicit Watcher(SystemView view, double speed = 1.0);

  std::uint64_t now_ms() const;
  // One detection round; `recording` tells whether a recording is running.
  std::optional<PromptRequest> tick(bool recording);
};

// ---- the watcher thread ------------------------------------------------------

// What the watcher needs from the rest of the application.
struct WatcherHooks {
  // Whether a recording is running (the UI's last report).
  std::function<bool()> recording;
  // Whether prompts are suppressed for now (microphone-permission flow).
  std::function<bool()> prompt_blocked;
  // Replaces the meeting-prompt record the prompt window reads back.
  std::function<void(const std::string& service, std::uint32_t attempt, std::uint64_t hold_secs)> set_meeting_prompt;
  // Opens the meeting-prompt window; the error text when it cannot.
  std::function<base::Status<>()> open_meeting_prompt;
  // Posts a desktop notification; failures are ignored.
  std::function<base::Status<>(const std::string& title, const std::string& body)> notify;
  // Runs the prompt task without waiting for it (the runtime's blocking pool
  // when empty: the task may wait on the notification server).
  std::function<void(std::function<void()>)> spawn_task;
  // The view the ticks read (the live system view when empty).
  std::optional<SystemView> view;
};

// Multiplies every wait of the watcher (a test switch, base/test_hooks.hpp),
// so tests can run the 30 s, 20 s and 60 s waits in a fraction of the time;
// the watcher clock runs faster by the same factor, so the logged seconds
// keep their meaning.
inline constexpr const char* time_scale_env = base::test_hooks::micwatch_time_scale_env;
double time_scale();

inline constexpr std::chrono::milliseconds idle_wait{30000};
inline constexpr std::chrono::milliseconds active_wait{5000};
inline constexpr std::uint64_t prompt_hold_secs = 30;

// One pass of the thread after its wait: settings, recording flag, tick,
// prompt. Returns the next wait (in watcher time).
std::chrono::milliseconds watch_step(Watcher& watcher, const WatcherHooks& hooks);

// The thread body: waits, steps, waits... until `stop` is requested (never,
// in the application).
void run_meeting_watcher(WatcherHooks hooks, std::stop_token stop = {});

// Starts the watcher thread and returns at once; the thread runs until the
// process ends. Fails only when the thread cannot be created.
base::Status<> spawn_meeting_watcher(WatcherHooks hooks);

// The prompt task: opens the prompt window, or, when it cannot be opened,
// logs the failure and posts a notification instead.
void prompt_task(const WatcherHooks& hooks, const std::string& service, std::uint32_t attempt);

// The notification texts of the fallback.
inline constexpr const char* notification_title = "録音しますか？";
std::string notification_body(const std::string& service, std::uint32_t attempt);

// The command `meeting_detection_supported`: whether the audio-client list
// can be read on this machine.
bool meeting_detection_supported();

}  // namespace micwatch
