/*
 * Builds the tray and application-menu model values and derives, from a menu, the shortcuts that a
 * window binds. Standard roles carry their toolkit shortcut from standard_accelerator.
 * handled_by_view marks the editing roles, which the GTK binder skips. accelerators walks the
 * submenus in order and keeps only items whose keys are not empty.
 */
#include "shell/tray.hpp"

namespace shell {

TrayItem tray_item(std::string id, std::string label, bool enabled) {
  return {std::move(id), std::move(label), enabled, false};
}

// A separator has an empty id and label. It stays enabled, so only its separator flag marks it.
TrayItem tray_separator() { return {"", "", true, true}; }

// Id and label stay empty. A role with no standard shortcut gets "", so accelerators leaves it
// out.
MenuItem menu_item(MenuRole role) { return {role, "", "", standard_accelerator(role)}; }

MenuItem custom_menu_item(std::string id, std::string label, std::string accelerator) {
  return {MenuRole::custom, std::move(id), std::move(label), std::move(accelerator)};
}

std::string standard_accelerator(MenuRole role) {
  switch (role) {
    case MenuRole::close_window: return "<Primary>w";
    case MenuRole::undo: return "<Primary>z";
    case MenuRole::redo: return "<Primary><Shift>z";
    case MenuRole::cut: return "<Primary>x";
    case MenuRole::copy: return "<Primary>c";
    case MenuRole::paste: return "<Primary>v";
    case MenuRole::select_all: return "<Primary>a";
    case MenuRole::full_screen: return "F11";
    // This covers custom, separator, about, minimize and maximize. They get no shortcut unless a
    // caller sets one on the item.
    default: return "";
  }
}

bool handled_by_view(MenuRole role) {
  switch (role) {
    case MenuRole::undo:
    case MenuRole::redo:
    case MenuRole::cut:
    case MenuRole::copy:
    case MenuRole::paste:
    case MenuRole::select_all: return true;
    default: return false;
  }
}

std::vector<Accelerator> accelerators(const AppMenu& menu) {
  std::vector<Accelerator> out;
  for (const auto& sub : menu.submenus)
    for (const auto& item : sub.items)
      if (!item.accelerator.empty()) out.push_back({item.accelerator, item.role, item.id});
  return out;
}

}  // namespace shell
