#include "app/permissions.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace app::permissions {

namespace {

const std::vector<std::string_view> app_windows = {main_window, meeting_prompt, mini_recording};
const std::vector<std::string_view> all_windows = {main_window, meeting_prompt, mini_recording, dictation_overlay};

bool contains(const std::vector<std::string_view>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The program's commands that only some windows may use. The transcriptions
// the program carries end in the meetings, which the main window's page
// alone keeps: another window that claimed an outcome would take it from
// the meeting it belongs to.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> program_grants = {
    {"list_transcriptions", {main_window}},
    {"claim_transcription", {main_window}},
    {"release_transcription", {main_window}},
};

}  // namespace

const std::vector<Grant>& shell_grants() {
  // The dictation overlay only listens; the recording bar may hide itself and
  // the meeting prompt close itself. Nothing else moves, shows, hides or
  // closes windows from a page: the backend's own commands do that.
  static const std::vector<Grant> grants = {
      {"app", {"bundle_type", "identifier", "name", "shell_version", "version", "register_listener", "remove_listener"}, app_windows},
      {"autostart", {"enable", "disable", "is_enabled"}, app_windows},
      {"deep-link", {"get_current"}, app_windows},
      {"dialog", {"ask", "confirm", "message", "open", "save"}, app_windows},
      {"event", {"emit", "emit_to"}, app_windows},
      {"event", {"listen", "unlisten"}, all_windows},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}, app_windows},
      {"menu", {}, app_windows},
      {"notification", {}, app_windows},
      {"opener", {"open_url", "reveal_item_in_dir"}, app_windows},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}, app_windows},
      {"process", {"restart"}, app_windows},
      {"resources", {"close"}, app_windows},
      {"tray", {}, app_windows},
      {"updater", {"check", "download", "install", "download_and_install"}, app_windows},
      {"webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}, app_windows},
      {"window",
       {"available_monitors", "current_monitor", "primary_monitor", "cursor_position", "get_all_windows",
        "inner_position", "outer_position", "inner_size", "outer_size", "scale_factor", "theme", "title",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
        "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
        "monitor_from_point", "start_dragging", "toggle_maximize"},
       app_windows},
      {"window", {"hide"}, {mini_recording}},
      {"window", {"close"}, {meeting_prompt}},
  };
  return grants;
}

bool known_label(std::string_view label) { return contains(all_windows, label); }

bool is_shell_command(std::string_view command) { return command.rfind("plugin:", 0) == 0; }

bool may_invoke(std::string_view label, std::string_view command) {
  if (!known_label(label)) return false;
  if (!is_shell_command(command)) {
    for (const auto& [name, windows] : program_grants)
      if (name == command) return contains(windows, label);
    return true;
  }
  auto rest = command.substr(7);
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  auto plugin = rest.substr(0, bar);
  auto name = rest.substr(bar + 1);
  for (const auto& g : shell_grants())
    if (g.plugin == plugin && (g.commands.empty() || contains(g.commands, name)) && contains(g.windows, label))
      return true;
  return false;
}

bool is_shell_event(std::string_view event) { return event.rfind("shell-", 0) == 0; }

bool may_emit(std::string_view label, std::string_view event, bool to_one_window) {
  // The shell's own events (its dialogs and notices shown by the page) come
  // only from the backend: a page that could send them could show the
  // application's own modal or toast with any text.
  if (is_shell_event(event)) return false;
  return may_invoke(label, to_one_window ? "plugin:event|emit_to" : "plugin:event|emit");
}

std::optional<bool> may_emit_by_call(std::string_view label, std::string_view command, const std::string* event) {
  bool to_one = command == "plugin:event|emit_to";
  if (!to_one && command != "plugin:event|emit") return std::nullopt;
  // A call without an event name is the handler's to reject as an argument error.
  if (!event) return may_invoke(label, command);
  return may_emit(label, *event, to_one);
}

bool may_listen(std::string_view label, std::string_view) { return may_invoke(label, "plugin:event|listen"); }

}  // namespace app::permissions
