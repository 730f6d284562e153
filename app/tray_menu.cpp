/*
 * Builds the tray and application menus handed to the shell, and turns the item ids the shell
 * reports back into actions. install_tray and install_app_menu pass a menu plus a lambda that
 * holds the shell by reference and the QuitInputsSource by copy, so each click reaches
 * handle_tray_item or handle_app_menu_item. The recording entries only emit the tray-action event
 * with a string payload and leave the work to the pages. The quit entries ask the source for
 * QuitInputs at the moment of the click and run the quit flow tagged with where it came from. The
 * tray icon comes from a file when it passes a minimal PNG header check, else from the embedded
 * image.
 */
#include "app/tray_menu.hpp"

#include <cstring>

#include "base/fs.hpp"
#include "store/settings.hpp"

namespace app {

namespace {

// Show a window that exists, restoring it first when asked; failures of the
// single operations are ignored, as the window may be gone meanwhile.
void bring_main_forward(shell::Shell& shell, bool unminimize) {
  // Without a main window the call does nothing at all: the unminimize, show and focus steps below
  // are all skipped.
  if (!shell.window("main")) return;
  // Unminimizing comes before show and focus, so a minimised window is restored before it is
  // raised; "settings" passes false and skips this step.
  if (unminimize) (void)shell.unminimize_window("main");
  (void)shell.show_window("main");
  (void)shell.focus_window("main");
}

}  // namespace

// Only emptiness is tested, so a URL made only of spaces is labelled as set.
std::string slack_status_label(const std::string& slack_webhook_url) {
  return slack_webhook_url.empty() ? "Slack: 未設定" : "Slack: 設定済み";
}

shell::TrayMenu build_tray_menu(const std::string& slack_webhook_url, std::string icon_png) {
  using shell::tray_item;
  using shell::tray_separator;
  shell::TrayMenu menu;
  // Ten entries in a fixed order; stop_recording and status_slack are built disabled (third
  // argument false), so the Slack line only reports the state.
  menu.items = {
      tray_item("show", "Quellonを開く"),
      tray_separator(),
      tray_item("new_meeting_system", "🖥 オンライン会議を録音"),
      tray_item("new_meeting_mic", "🎤 対面の打ち合わせを録音"),
      tray_item("stop_recording", "⏹ 録音を停止", false),
      tray_separator(),
      tray_item("status_slack", slack_status_label(slack_webhook_url), false),
      tray_separator(),
      tray_item("settings", "設定..."),
      tray_item("quit", "終了"),
  };
  menu.tooltip = tray_tooltip;
  menu.icon_png = std::move(icon_png);
  menu.icon_is_template = true;
  return menu;
}

std::string slack_webhook_url_at_startup() {
  // Any load failure, including a malformed settings file, yields an empty URL and therefore the
  // unset label.
  auto settings = store::load_settings();
  return settings ? settings->slack_webhook_url : std::string();
}

bool looks_like_png(std::string_view bytes) {
  static constexpr char signature[] = "\x89PNG\r\n\x1a\n";
  // The minimum of 8 + 8 + 13 bytes covers the signature, the first chunk's length and type fields
  // and the 13 bytes of header data, so every indexed read below stays in range.
  if (bytes.size() < 8 + 8 + 13 || bytes.substr(0, 8) != std::string_view(signature, 8)) return false;
  if (bytes.substr(12, 4) != "IHDR") return false;
  // Reads a big-endian 32-bit value; each byte goes through uint8_t first so that a char above
  // 0x7F is not sign-extended into the high bits.
  auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
  };
  // The header chunk length must be exactly 13, and the width at offset 16 and height at offset 20
  // must both be non-zero; CRCs and later chunks are not checked.
  return be32(8) == 13 && be32(16) != 0 && be32(20) != 0;
}

base::Result<std::string> load_tray_icon(const std::filesystem::path& path) {
  // An unreadable file and a file that fails looks_like_png both fall through to the embedded
  // image.
  if (auto file = base::fs::read_file(path); file && looks_like_png(*file)) return std::move(*file);
  std::string embedded(embedded_tray_icon());
  // The embedded image is checked as well, so a damaged copy becomes an error instead of being
  // handed to the shell.
  if (!looks_like_png(embedded)) return base::err("tray icon");
  return embedded;
}

// Any id not matched below, including an unknown one, does nothing.
void handle_tray_item(shell::Shell& shell, const std::string& id, const QuitInputsSource& quit_inputs) {
  if (id == "show") {
    bring_main_forward(shell, true);
  } else if (id == "new_meeting_system") {
    shell.emit(tray_action_event, "start_system");
  } else if (id == "new_meeting_mic") {
    shell.emit(tray_action_event, "start_mic");
  } else if (id == "stop_recording") {
    shell.emit(tray_action_event, "stop");
  } else if (id == "settings") {
    // The event goes out before the window is brought forward, so listeners still see a hidden
    // main window as hidden; the window is not unminimised here.
    shell.emit(tray_action_event, "settings");
    bring_main_forward(shell, false);
  } else if (id == "quit") {
    (void)run_quit_flow(shell, "tray", quit_inputs ? quit_inputs() : QuitInputs{});
  }
}

shell::AppMenu build_app_menu(const std::string& product_name) {
  using shell::menu_item;
  using R = shell::MenuRole;
  shell::AppMenu menu;
  // Services, Hide and Hide Others have no counterpart on this desktop.
  menu.submenus = {
      {product_name,
       {menu_item(R::about), menu_item(R::separator),
        shell::custom_menu_item(app_quit_id, "Quellon を終了", "<Primary>q")}},
      {"File", {menu_item(R::close_window)}},
      {"Edit",
       {menu_item(R::undo), menu_item(R::redo), menu_item(R::separator), menu_item(R::cut), menu_item(R::copy),
        menu_item(R::paste), menu_item(R::select_all)}},
      {"View", {menu_item(R::full_screen)}},
      {"Window",
       {menu_item(R::minimize), menu_item(R::maximize), menu_item(R::separator), menu_item(R::close_window)}},
      {"Help", {}},
  };
  return menu;
}

void handle_app_menu_item(shell::Shell& shell, const std::string& id, const QuitInputsSource& quit_inputs) {
  // Every other id is ignored; an empty QuitInputsSource falls back to default QuitInputs.
  if (id == app_quit_id) (void)run_quit_flow(shell, "menu", quit_inputs ? quit_inputs() : QuitInputs{});
}

base::Status<> install_tray(shell::Shell& shell, const shell::TrayMenu& menu, QuitInputsSource quit_inputs) {
  // The handler copies quit_inputs but holds the shell by reference, so the shell must outlive the
  // installed tray.
  return shell.set_tray(menu, [&shell, quit_inputs](const std::string& id) { handle_tray_item(shell, id, quit_inputs); });
}

base::Status<> install_app_menu(shell::Shell& shell, const std::string& product_name, QuitInputsSource quit_inputs) {
  return shell.set_app_menu(build_app_menu(product_name), [&shell, quit_inputs](const std::string& id) {
    handle_app_menu_item(shell, id, quit_inputs);
  });
}

}  // namespace app
