#pragma once
// The application's small borderless windows besides "main": the mini
// recording bar shown while a recording runs and the meeting prompt the
// meeting detector opens; the record the prompt page reads; bringing the main
// window forward; the desktop notification when a meeting's processing ends.
//
// Window operations are messages to the shell: these functions send them and
// ignore failures of show, focus, move and close (the windows are helpers; a
// lost focus is no reason to fail a recording).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"
#include "shell/window_extras.hpp"

namespace app {

inline constexpr const char* main_window_label = "main";
inline constexpr const char* mini_recording_label = "mini-recording";
inline constexpr const char* meeting_prompt_label = "meeting-prompt";

inline constexpr unsigned mini_recording_width = 432;
inline constexpr unsigned mini_recording_height = 104;
inline constexpr unsigned meeting_prompt_width = 520;
inline constexpr unsigned meeting_prompt_height = 108;

// How long a meeting prompt may stay before the backend closes it itself.
inline constexpr std::chrono::seconds meeting_prompt_close_after{40};

// ---- what the prompt page reads -------------------------------------------------

struct MeetingPromptInfo {
  std::string service;         // display name of the meeting service seen
  std::uint32_t attempt = 1;   // number of this prompt within one meeting, from 1
  std::uint64_t hold_secs = 0; // how long the page keeps itself open
};

// {"service", "attempt", "holdSecs"} in that order.
void to_json(base::json::Ordered& j, const MeetingPromptInfo& info);

// The last record the detector set; empty until the first detection and
// never emptied again.
struct MeetingPromptSlot {
  std::mutex mutex;
  std::optional<MeetingPromptInfo> info;
};
extern MeetingPromptSlot MEETING_PROMPT;
// Increased by one for every prompt window built; a closing task acts only
// while its own number is still the latest.
extern std::atomic<std::uint64_t> MEETING_PROMPT_GENERATION;

// The detector's side: replaces the record.
void set_meeting_prompt(MeetingPromptInfo info);

// ---- placement (logical points) ---------------------------------------------------

struct Point {
  double x = 0;
  double y = 0;
};

// The mini bar's place: inside the main window's bottom-right corner, 24
// points from its right and bottom edges. `outer` is the main window's outer
// frame in physical pixels, `scale` its scale factor.
Point mini_recording_position(const shell::Geometry& outer, double scale);

// The prompt's place: top-right of the primary monitor, 16 points from its
// right edge and 40 from its top.
Point meeting_prompt_position(const shell::Monitor& primary);

// A logical point as whole physical pixels (each coordinate truncated).
shell::Geometry to_physical(Point logical, double scale, unsigned width, unsigned height);

// The options both windows are built with.
shell::WindowOptions mini_recording_options();
shell::WindowOptions meeting_prompt_options();
shell::WindowStyle mini_recording_style();
shell::WindowStyle meeting_prompt_style();

// ---- operations ----------------------------------------------------------------

// Brings "main" forward (shown and focused, which also unminimises it);
// nothing when it does not exist.
void show_main_window(shell::Shell& shell);

// Opens the mini bar, or moves an existing one to the main window's current
// corner; shows and focuses it. Fails only when the window cannot be built.
base::Status<> open_mini_recording(shell::Shell& shell);

// Asks the mini bar to close when it exists.
void close_mini_recording(shell::Shell& shell);

// Runs `task` once `delay` has passed; the default runs it on the
// application's runtime. Tests pass their own to step time by hand.
using Scheduler = std::function<void(std::chrono::steady_clock::duration delay, std::function<void()> task)>;
Scheduler runtime_scheduler();

// Replaces any open prompt with a new one and arranges its close after
// `meeting_prompt_close_after` unless a later prompt has been opened by then.
// The shell must outlive that task (the application's shell lives for the run).
base::Status<> open_meeting_prompt(shell::Shell& shell, const Scheduler& schedule = runtime_scheduler());

// The closing task's body for prompt number `generation`.
void close_meeting_prompt_if_current(shell::Shell& shell, std::uint64_t generation);

// A copy of the last record, or nullopt when none was ever set.
std::optional<MeetingPromptInfo> get_meeting_prompt();

// Opening a prompt by hand is a development aid this build does not carry.
inline constexpr const char* dev_build_only = "dev ビルド専用です";
base::Status<> dev_meeting_prompt();

// ---- end-of-processing notification ----------------------------------------------

struct FinishNotice {
  std::string heading;
  std::string body;
};

// Heading and body for a meeting that ended with `kind` ("done",
// "summary_failed", anything else a failure).
FinishNotice finish_notice(const std::string& title, const std::string& kind, std::uint32_t action_items);

// Shows the notice unless the user switched these off or is looking at the
// main window already.
base::Status<> notify_meeting_finished(shell::Shell& shell, const std::string& title, const std::string& kind,
                                       std::uint32_t action_items);

}  // namespace app
