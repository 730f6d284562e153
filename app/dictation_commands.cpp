// Voice dictation's commands: switching it on and off, its status and
// settings, and the desktop's keyboard and accessibility settings.
#include <utility>

#include "app/commands.hpp"
#include "dictation/activation.hpp"
#include "dictation/api.hpp"

namespace app {

void register_dictation_commands(Dispatcher& d) {
  namespace api = dictation_api;

  // Answered once the settings program's start is known; nothing waits for
  // its window.
  for (auto [name, pane] : {std::pair{"dictation_open_keyboard_settings", api::Pane::keyboard},
                            std::pair{"dictation_open_accessibility_settings", api::Pane::accessibility}}) {
    d.later(name, [pane](Reply reply) { api::open_settings(pane, [reply](base::Status<> s) { reply(s); }); });
  }
  d.async("dictation_request_accessibility", [] { return api::request_accessibility(); });
  d.async("dictation_set_active",
          [](shell::Shell& app, bool active, bool server_flag) { return api::set_active(app, active, server_flag); },
          app_handle(), arg<bool>("active"), arg<bool>("serverFlag"));
  d.async("dictation_accessibility_granted", [] { return api::accessibility_granted(); });

  d.sync("dictation_status", [] { return api::status_now(); });
  // The token must be given: a string, or null to forget it.
  d.add("dictation_set_token", Kind::sync, [](const Invocation& inv) -> Answer {
    auto value = take(arg<Json>("token"), inv);
    if (!value) return {false, Json(value.error())};
    if (!value->is_null() && !value->is_string())
      return {false, Json(argument_error(inv.call, "token", detail::type_error(*value, "a string or null")))};
    dictation::set_token(value->is_null() ? std::nullopt : std::optional<std::string>(value->get<std::string>()));
    return {true, Json(nullptr)};
  });
  d.sync("dictation_set_sound", [](bool enabled) { return api::set_sound(enabled); }, arg<bool>("enabled"));
  d.sync("dictation_set_hotkey", [](std::string hotkey) { return api::set_hotkey(hotkey); }, arg<std::string>("hotkey"));
  d.sync("dictation_set_enabled", [](shell::Shell& app, bool enabled) { return api::set_enabled(app, enabled); },
         app_handle(), arg<bool>("enabled"));
  d.sync("dictation_get_settings", [] { return api::settings_now(); });
  // The overlay's page tells its card; the answer says whether the window
  // follows it (no compositor), so the page fills the window with it.
  d.sync("dictation_overlay_card",
         [](shell::Shell& app, bool shown, double width, double height) {
           return api::fit_overlay(app, {shown, width, height});
         },
         app_handle(), arg<bool>("shown"), arg<double>("width"), arg<double>("height"));
}

}  // namespace app
