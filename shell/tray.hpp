#pragma once
// The status-bar icon with its menu, and the application menu, as plain data.
// The application builds both once at start-up; a back end shows them (the
// headless back end only keeps them, so tests can choose items) and reports
// the id of a chosen item to the handler given with the model.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// One entry of the tray menu: a text item or a separator.
struct TrayItem {
  std::string id;  // empty for a separator
  std::string label;
  bool enabled = true;
  bool separator = false;
};

struct TrayMenu {
  std::vector<TrayItem> items;
  std::string tooltip;
  // The icon as PNG bytes; drawn by the desktop from its alpha channel where
  // the desktop supports template icons.
  std::string icon_png;
  bool icon_is_template = true;
};

TrayItem tray_item(std::string id, std::string label, bool enabled = true);
TrayItem tray_separator();

// Receives the id of the chosen item.
using MenuHandler = std::function<void(const std::string& id)>;

// What an application-menu item does. `custom` items reach the program's
// handler by id; every other role is a standard item with the toolkit's own
// label, shortcut and action.
enum class MenuRole {
  custom,
  separator,
  about,
  close_window,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  full_screen,
  minimize,
  maximize,
};

struct MenuItem {
  MenuRole role = MenuRole::custom;
  std::string id;     // custom items only
  std::string label;  // custom items only; standard items use the toolkit's
  // GTK accelerator syntax ("<Primary>q"); empty for none. Standard items
  // carry their standard shortcut here.
  std::string accelerator;
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
};

struct AppMenu {
  std::vector<Submenu> submenus;
};

MenuItem menu_item(MenuRole role);
MenuItem custom_menu_item(std::string id, std::string label, std::string accelerator = "");

// The toolkit's standard shortcut of a standard role ("" when it has none).
std::string standard_accelerator(MenuRole role);

// Roles whose shortcut the focused web view already handles itself (the
// editing commands): binding them at window level would take the keys away
// from text fields.
bool handled_by_view(MenuRole role);

// A keyboard shortcut of the main window, taken from the application menu.
struct Accelerator {
  std::string keys;  // GTK accelerator syntax
  MenuRole role = MenuRole::custom;
  std::string id;  // custom items only
};

// Every item with a shortcut, in menu order.
std::vector<Accelerator> accelerators(const AppMenu& menu);

}  // namespace shell
