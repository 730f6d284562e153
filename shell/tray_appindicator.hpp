#pragma once
// The tray and the main window's shortcuts on a GTK desktop: the tray menu as
// a StatusNotifierItem (libayatana-appindicator), and the application menu's
// shortcuts bound on a window. Desktops without a status-notifier host show
// no icon; the menu model stays in the shell either way. Everything here runs
// on the GTK main thread, after gtk_init.
#include <filesystem>
#include <memory>

#include <gtk/gtk.h>

#include "base/result.hpp"
#include "shell/tray.hpp"

namespace shell {

class AppIndicatorTray {
 public:
  ~AppIndicatorTray();
  AppIndicatorTray(const AppIndicatorTray&) = delete;
  AppIndicatorTray& operator=(const AppIndicatorTray&) = delete;

  // Builds the menu and the indicator. The icon is written as a PNG file
  // into `icon_dir` (a private folder), where the indicator looks it up.
  // `on_choose` receives the id of an activated item.
  static base::Result<std::unique_ptr<AppIndicatorTray>> create(const TrayMenu& menu, MenuHandler on_choose,
                                                                const std::filesystem::path& icon_dir);

 private:
  AppIndicatorTray() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Binds the shortcuts of `menu` on `window`: custom items call `on_choose`
// with their id (Ctrl+Q for the quit item); close, minimise, maximise and full
// screen act on the window; the editing shortcuts are left to the focused web
// view, which handles them itself.
void bind_menu_accelerators(GtkWindow* window, const AppMenu& menu, MenuHandler on_choose);

}  // namespace shell
