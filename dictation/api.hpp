#pragma once
// The dictation surface the web UI talks to: switching dictation on and off
// with its overlay window, the status the settings view shows, the three
// dictation settings and the commands that change them, and opening the
// desktop's keyboard and accessibility settings.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"
#include "shell/window_extras.hpp"

namespace dictation_api {

using Json = base::json::Ordered;

inline constexpr const char* overlay_label = "dictation-overlay";
inline constexpr const char* overlay_title = "音声入力";
inline constexpr unsigned overlay_width = 440;
inline constexpr unsigned overlay_height = 120;
// The page's card sits centred this many points above the window's bottom.
inline constexpr unsigned overlay_card_bottom = 14;

inline constexpr const char* overlay_failed = "音声入力の表示を作れませんでした。";
inline constexpr const char* settings_open_failed = "システムの設定を開けませんでした。";

struct DictationStatus {
  bool supported = true;
  bool active = false;
  std::string accessibility = "unknown";  // "granted", "needed", "unknown"
  bool listening_for_key = false;
  bool globe_key_busy = false;
};
// {"supported", "active", "accessibility", "listeningForKey", "globeKeyBusy"}.
void to_json(Json& j, const DictationStatus& s);

struct DictationSettings {
  bool enabled = false;
  std::string hotkey = "fn";
  bool sound = true;
};
// {"enabled", "hotkey", "sound"}.
void to_json(Json& j, const DictationSettings& s);

// "right_option" stays; every other name is "fn".
std::string normalise_hotkey(const std::string& name);

DictationStatus status_now();
// The stored settings mapped to their values; the defaults when they
// cannot be read.
DictationSettings settings_now();
// Stops dictation and closes the overlay window.
void stop_now(shell::Shell& shell);

// Switches dictation on (both flags true and the setting on) or off; the
// status afterwards, or the overlay message when its window cannot be made.
base::Result<DictationStatus> set_active(shell::Shell& shell, bool active, bool server_flag);

// Where the overlay goes, in logical points: centred on the primary monitor
// with its bottom edge 64 points above the monitor's bottom; (200, 600)
// without a monitor.
struct Point {
  double x = 0;
  double y = 0;
};
Point overlay_position(const std::optional<shell::Monitor>& primary);
shell::WindowOptions overlay_options();
shell::WindowStyle overlay_style();
// Reuses an existing overlay window, else builds, styles, places and shows one.
// Without a compositor it is left hidden: the page shows it with its card.
base::Status<> ensure_overlay(shell::Shell& shell);

// The card the overlay's page draws, in CSS pixels (logical points).
struct OverlayCard {
  bool shown = false;
  double width = 0;
  double height = 0;
};
// Where the card is on the screen when the overlay window is at `window`:
// centred, `overlay_card_bottom` above the window's bottom edge, its size
// kept within the window's.
shell::Geometry overlay_card_geometry(Point window, const OverlayCard& card);
// The page tells its card. Without a compositor the window is the card
// alone (anything the page left transparent would be black): it is sized
// and placed to the card and shown, or hidden with it. True when the window
// follows the card, so the page fills it with the card edge to edge; false
// where the screen composites and nothing changes.
bool fit_overlay(shell::Shell& shell, const OverlayCard& card);

// ---- the setting commands ---------------------------------------------------------

base::Status<> set_enabled(shell::Shell& shell, bool enabled);
base::Status<> set_hotkey(const std::string& hotkey);
base::Status<> set_sound(bool enabled);

// ---- accessibility and the desktop's settings --------------------------------------

// True only while dictation runs and the desktop lets us watch keys.
bool accessibility_granted();
// False without asking while dictation is off in the settings; else whether
// the desktop lets us watch keys (X11 has no prompt to show).
bool request_accessibility();

enum class Pane { keyboard, accessibility };
// Opens the desktop's settings at `pane` and answers once, from a thread of
// its own: a failure when the settings program could not be started or ended
// without success at once. The window may stay open as long as the user
// keeps it; nobody waits for that.
void open_settings(Pane pane, std::function<void(base::Status<>)> answered);

// Whether the Globe key is taken by the system, from the settings query's
// outcome: free only when it ran, exited 0 and printed exactly "0" (white
// space around it ignored). X11 has no such setting: `globe_key_busy` is
// always false there.
bool globe_key_busy_from(bool started, std::optional<int> exit_code, const std::string& output);
bool globe_key_busy();

}  // namespace dictation_api
