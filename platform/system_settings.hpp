#pragma once
// The desktop's settings program (GNOME Settings), opened at one of its
// panes for the pages' "open the settings" buttons. The program keeps
// running as long as the user keeps its window, so nobody waits for that:
// only its first moments are watched, on a thread of its own, for an early
// end without success (outside a GNOME session it says it cannot run and
// ends at once).
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace platform::system_settings {

// Looked up in PATH.
inline constexpr const char* program = "gnome-control-center";
// The panes the application opens.
inline constexpr const char* sound_pane = "sound";
inline constexpr const char* keyboard_pane = "keyboard";
inline constexpr const char* accessibility_pane = "universal-access";

// How long a started program is watched: an end without success within this
// is a failure to open; running on, or a successful end (a second start hands
// its pane to the window already open), is an opened window.
inline constexpr std::chrono::milliseconds early_end{1000};

enum class Outcome { opened, not_started, unsuccessful };

struct Opening {
  Outcome outcome = Outcome::opened;
  std::string error;  // why the program could not be started
};

// The program and its arguments for `pane`.
std::vector<std::string> command(const std::string& pane);

// Starts the program at `pane` and answers `answered` once, from a thread of
// its own (no worker of the runtime's pools waits), at most `early_end` after
// the start. Whatever still runs then is left to run: it is reaped when it
// ends, and the application's exit does not wait for it.
void open(const std::string& pane, std::function<void(Opening)> answered);

}  // namespace platform::system_settings
