#pragma once
// The tray menu and the application menu of the program: their items, what
// choosing each one does, and the tray icon image. The tray never starts or
// stops recordings itself: it tells the pages through "tray-action".
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/quit.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"
#include "shell/tray.hpp"

namespace app {

inline constexpr const char* tray_action_event = "tray-action";
inline constexpr const char* tray_tooltip = "Quellon";
inline constexpr const char* tray_icon_path = "icons/tray-icon.png";
inline constexpr const char* app_quit_id = "app_quit";

// The quit inputs at the moment a quit is chosen.
using QuitInputsSource = std::function<QuitInputs()>;

// "Slack: 設定済み" for a non-empty webhook URL (blanks count as set), else
// "Slack: 未設定".
std::string slack_status_label(const std::string& slack_webhook_url);

// The ten entries, top to bottom, with the icon and the tooltip.
shell::TrayMenu build_tray_menu(const std::string& slack_webhook_url, std::string icon_png);

// The webhook URL as loaded now; empty when the settings cannot be loaded.
std::string slack_webhook_url_at_startup();

// The icon read from `path` (relative to the current folder), or the embedded
// image when that cannot be read or is not a PNG; the error "tray icon" when
// neither is usable.
base::Result<std::string> load_tray_icon(const std::filesystem::path& path = tray_icon_path);
std::string_view embedded_tray_icon();
// A PNG signature followed by a header chunk with a non-zero size.
bool looks_like_png(std::string_view bytes);

// The tray menu handler: show, the three tray actions, settings and quit.
void handle_tray_item(shell::Shell& shell, const std::string& id, const QuitInputsSource& quit_inputs);

// The application menu: the application submenu (About, then the quit item
// with Ctrl+Q), File, Edit, View, Window and Help, with the standard items
// that mean something on this desktop.
shell::AppMenu build_app_menu(const std::string& product_name);

// The application menu handler: `app_quit` runs the quit flow from "menu".
void handle_app_menu_item(shell::Shell& shell, const std::string& id, const QuitInputsSource& quit_inputs);

// Gives the tray menu to the shell with its handler (start-up, after the
// file work), then the application menu with its handler.
base::Status<> install_tray(shell::Shell& shell, const shell::TrayMenu& menu, QuitInputsSource quit_inputs);
base::Status<> install_app_menu(shell::Shell& shell, const std::string& product_name, QuitInputsSource quit_inputs);

}  // namespace app
