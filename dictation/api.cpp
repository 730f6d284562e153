/*
 * Connects the web UI to dictation. The three dictation settings are read from the store with
 * defaults, written back through store::update_settings, and then pushed into the running
 * dictation. set_active is the switch: unless the settings load, both flags are true and the
 * stored setting is on, it stops dictation and closes the overlay. Otherwise it builds the overlay
 * window before activating with the stored hotkey and sound. Without a compositor the overlay
 * stays hidden until fit_overlay sizes and shows it to match the card the page reports.
 */
#include "dictation/api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "base/log.hpp"
#include "base/text.hpp"
#include "dictation/activation.hpp"
#include "dictation/app_handle.hpp"
#include "dictation/event_tap.hpp"
#include "platform/system_settings.hpp"
#include "store/settings.hpp"

namespace dictation_api {

namespace {

// Gap in logical points between the overlay window's bottom edge and the primary monitor's bottom
// edge.
constexpr double bottom_margin = 64;
// Used whenever the shell offers no window extras or no primary monitor, as with a headless shell.
constexpr Point no_monitor_position{200, 600};

}  // namespace

void to_json(Json& j, const DictationStatus& s) {
  j = Json::object();
  j["supported"] = s.supported;
  j["active"] = s.active;
  j["accessibility"] = s.accessibility;
  j["listeningForKey"] = s.listening_for_key;
  j["globeKeyBusy"] = s.globe_key_busy;
}

void to_json(Json& j, const DictationSettings& s) {
  j = Json::object();
  j["enabled"] = s.enabled;
  j["hotkey"] = s.hotkey;
  j["sound"] = s.sound;
}

// The match is exact and case-sensitive: "Right_Option", "right_option " and "" all become "fn".
std::string normalise_hotkey(const std::string& name) { return name == "right_option" ? name : "fn"; }

DictationSettings settings_now() {
  DictationSettings out;
  auto settings = store::load_settings();
  // An unreadable or absent settings file yields the struct's defaults: off, "fn", sound on.
  if (!settings) return out;
  out.enabled = settings->dictation_enabled.value_or(false);
  out.hotkey = normalise_hotkey(settings->dictation_hotkey.value_or(""));
  out.sound = settings->dictation_sound.value_or(true);
  return out;
}

DictationStatus status_now() {
  DictationStatus s;
  s.active = dictation::is_active();
  // Returning here while inactive means the trust probe is never called and accessibility stays
  // "unknown".
  if (!s.active) return s;
  s.accessibility = dictation::accessibility_trusted() ? "granted" : "needed";
  s.listening_for_key = dictation::TAP_RUNNING.load();
  // Only the "fn" hotkey can collide with the Globe key; settings_now reloads the store for this.
  s.globe_key_busy = settings_now().hotkey == "fn" && globe_key_busy();
  return s;
}

void stop_now(shell::Shell& shell) {
  // Dictation is stopped even when no overlay window exists; the close request's result is
  // ignored.
  dictation::deactivate();
  if (shell.window(overlay_label)) (void)shell.request_close(overlay_label);
}

// ---- the overlay window -------------------------------------------------------------

Point overlay_position(const std::optional<shell::Monitor>& primary) {
  if (!primary) return no_monitor_position;
  // Monitor values are divided by the scale to get logical points. For example, 3840×2160 at scale
  // 2 gives 1920×1080, so x = (1920 − 440) / 2 = 740 and y = 1080 − 120 − 64 = 896.
  const double s = shell::usable_scale(primary->scale_factor);
  return {primary->x / s + (primary->width / s - overlay_width) / 2,
          primary->y / s + primary->height / s - overlay_height - bottom_margin};
}

shell::WindowOptions overlay_options() {
  auto o = shell::borderless_window(overlay_label, overlay_title, overlay_width, overlay_height);
  // Shown without taking the keyboard from the application in front.
  o.focus = false;
  return o;
}

// Without a compositor the window is the card, which the page fills edge to
// edge; the backdrop is the light card's colour, shown only before the page
// has drawn.
shell::WindowStyle overlay_style() {
  return {.transparent = true,
          .backdrop = 0xffffff,
          .shadow = false,
          .all_workspaces = true,
          .click_through = true,
          .takes_focus = false};
}

base::Status<> ensure_overlay(shell::Shell& shell) {
  // An existing window is returned untouched, so a window moved since it was built keeps its
  // place.
  if (shell.window(overlay_label)) return base::ok_status();
  const auto options = overlay_options();
  auto created = shell.create_window(options);
  // Another switch-on made it in the meantime: that one is used.
  if (!created) return shell.window(overlay_label) ? base::ok_status() : created;
  std::optional<shell::Monitor> primary;
  bool composited = true;
  // Without extras the window is not styled, primary stays empty (fallback position) and
  // composited stays true, so the window is shown.
  if (auto* extras = shell::window_extras(shell)) {
    (void)extras->set_window_style(overlay_label, overlay_style());
    primary = extras->primary_monitor();
    composited = extras->composited();
  }
  const Point p = overlay_position(primary);
  // The shell places windows in logical points.
  (void)shell.set_geometry(overlay_label, {static_cast<int>(std::trunc(p.x)), static_cast<int>(std::trunc(p.y)),
                                           overlay_width, overlay_height});
  // Where nothing composites, the window stays hidden until fit_overlay shows it sized to the
  // card.
  if (composited) (void)shell.show_window(overlay_label);
  return base::ok_status();
}

shell::Geometry overlay_card_geometry(Point window, const OverlayCard& card) {
  // lround rounds to the nearest whole point, and the clamp keeps each side at least 1 and at most
  // the window's. For example, a width of −5 becomes 1 and 900 becomes 440.
  const auto within = [](double v, unsigned most) {
    return static_cast<unsigned>(std::clamp(std::lround(v), 1L, static_cast<long>(most)));
  };
  const unsigned width = within(card.width, overlay_width);
  const unsigned height = within(card.height, overlay_height - overlay_card_bottom);
  // The unsigned halving truncates. For example, a 183-point card gives (440 − 183) / 2 = 128, so
  // x = 740 + 128 = 868, and a 44-point card gives y = 896 + 106 − 44 = 958.
  return {static_cast<int>(std::trunc(window.x)) + static_cast<int>((overlay_width - width) / 2),
          static_cast<int>(std::trunc(window.y)) + static_cast<int>(overlay_height - overlay_card_bottom - height),
          width, height};
}

bool fit_overlay(shell::Shell& shell, const OverlayCard& card) {
  auto* extras = shell::window_extras(shell);
  // False tells the page the window keeps its own size, either because no extras exist or because
  // the screen composites.
  if (!extras || extras->composited()) return false;
  // Switched off meanwhile: nothing to fit.
  if (!shell.window(overlay_label)) return true;
  if (!card.shown) {
    (void)shell.hide_window(overlay_label);
    return true;
  }
  (void)shell.set_geometry(overlay_label, overlay_card_geometry(overlay_position(extras->primary_monitor()), card));
  (void)shell.show_window(overlay_label);
  return true;
}

base::Result<DictationStatus> set_active(shell::Shell& shell, bool active, bool server_flag) {
  auto settings = store::load_settings();
  // Any one of these, an unreadable settings file, active false, server_flag false, or the setting
  // off or unset, takes the stop path and reports the inactive status.
  if (!settings || !active || !server_flag || !settings->dictation_enabled.value_or(false)) {
    stop_now(shell);
    return status_now();
  }
  // The overlay is made before activation, so a failure returns the overlay message with dictation
  // still off.
  if (auto built = ensure_overlay(shell); !built) {
    base::log::warn(fmt::format("[dictation] 表示の窓を作れなかった: {}", built.error()));
    return base::err(std::string(overlay_failed));
  }
  const auto now = settings_now();
  dictation::activate(dictation::shell_app(shell), now.hotkey, now.sound);
  return status_now();
}

// ---- the setting commands ---------------------------------------------------------

base::Status<> set_enabled(shell::Shell& shell, bool enabled) {
  auto written = store::update_settings([&](store::AppSettings& s) { s.dictation_enabled = enabled; });
  if (!written) return written;
  // Enabling only stores the setting; dictation starts only through set_active.
  if (!enabled) stop_now(shell);
  return base::ok_status();
}

base::Status<> set_hotkey(const std::string& hotkey) {
  const std::string name = normalise_hotkey(hotkey);
  // The normalised name is stored, so the file only ever holds "fn" or "right_option"; running
  // dictation is updated only after the write succeeds.
  auto written = store::update_settings([&](store::AppSettings& s) { s.dictation_hotkey = name; });
  if (!written) return written;
  dictation::set_hotkey(name);
  return base::ok_status();
}

base::Status<> set_sound(bool enabled) {
  auto written = store::update_settings([&](store::AppSettings& s) { s.dictation_sound = enabled; });
  if (!written) return written;
  // As with the hotkey, running dictation changes only after the store accepted the value.
  dictation::set_sound(enabled);
  return base::ok_status();
}

// ---- accessibility and the desktop's settings --------------------------------------

bool accessibility_granted() { return dictation::is_active() && dictation::accessibility_trusted(); }

bool request_accessibility() {
  // The settings check comes first, so the trust probe is not called while dictation is disabled.
  if (!settings_now().enabled) return false;
  return dictation::accessibility_trusted();
}

void open_settings(Pane pane, std::function<void(base::Status<>)> answered) {
  namespace settings = platform::system_settings;
  settings::open(pane == Pane::keyboard ? settings::keyboard_pane : settings::accessibility_pane,
                 [answered = std::move(answered)](settings::Opening opening) {
                   // Every outcome other than opened is reported as settings_open_failed.
                   if (opening.outcome != settings::Outcome::opened)
                     return answered(base::err(std::string(settings_open_failed)));
                   answered(base::ok_status());
                 });
}

bool globe_key_busy_from(bool started, std::optional<int> exit_code, const std::string& output) {
  // Not started, no exit code (for example, killed) or a nonzero exit all count as busy.
  if (!started || !exit_code || *exit_code != 0) return true;
  // Trimmed output must be exactly "0": "  0 \t\n" is free, while "" or "2\n" is busy.
  return base::text::trim_white_space(output) != "0";
}

// Always false here, so status_now reports globeKeyBusy false whatever the hotkey.
bool globe_key_busy() { return false; }

}  // namespace dictation_api
