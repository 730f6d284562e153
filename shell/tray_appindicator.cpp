/*
 * Shows the tray model as an application indicator and binds the application menu's shortcuts on a
 * GTK window. create writes the icon PNG into a folder, points the indicator at that folder and
 * icon name, and attaches a GTK menu. Each text item of that menu owns a heap Choice, which is
 * freed together with its signal connection. bind_menu_accelerators turns each shortcut that the
 * view does not handle into a closure owning a Shortcut, and on_shortcut acts on it by role. Impl
 * holds the indicator reference and the menu, and releases both when the tray is destroyed.
 */
#include "shell/tray_appindicator.hpp"

#include <libayatana-appindicator/app-indicator.h>

#include "base/fs.hpp"

namespace shell {

namespace {

constexpr const char* indicator_id = "quellon";
// This must match the stem of the PNG that create writes, since the indicator looks the icon up by
// this name inside icon_dir.
constexpr const char* icon_name = "quellon-tray";

struct Choice {
  std::string id;
  MenuHandler on_choose;
};

// The handler is the std::function copied into the Choice when the menu was built. Handlers set
// later do not reach items that already exist.
void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* choice = static_cast<Choice*>(data);
  if (choice->on_choose) choice->on_choose(choice->id);
}

// This is the destroy notify of the signal connection, so each Choice lives exactly as long as its
// connection.
void free_choice(gpointer data, GClosure*) { delete static_cast<Choice*>(data); }

GtkWidget* build_menu(const TrayMenu& menu, const MenuHandler& on_choose) {
  GtkWidget* gtk_menu = gtk_menu_new();
  for (const auto& item : menu.items) {
    GtkWidget* widget =
        item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.label.c_str());
    // Separators get neither sensitivity nor a handler. A disabled item is shown insensitive, so
    // it cannot be activated.
    if (!item.separator) {
      gtk_widget_set_sensitive(widget, item.enabled);
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate), new Choice{item.id, on_choose},
                            free_choice, GConnectFlags(0));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), widget);
  }
  gtk_widget_show_all(gtk_menu);
  return gtk_menu;
}

struct Shortcut {
  GtkWindow* window;
  Accelerator accelerator;
  MenuHandler on_choose;
};

// Returns false while the window has no GdkWindow yet. Full screen is then always entered rather
// than left.
bool window_state(GtkWindow* window, GdkWindowState flag) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & flag);
}

// Returning TRUE consumes the key press. Roles with no window action here return FALSE and leave
// the key unhandled.
gboolean on_shortcut(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  auto* s = static_cast<Shortcut*>(data);
  switch (s->accelerator.role) {
    case MenuRole::custom:
      if (s->on_choose) s->on_choose(s->accelerator.id);
      return TRUE;
    case MenuRole::close_window: gtk_window_close(s->window); return TRUE;
    case MenuRole::minimize: gtk_window_iconify(s->window); return TRUE;
    case MenuRole::maximize:
      if (gtk_window_is_maximized(s->window))
        gtk_window_unmaximize(s->window);
      else
        gtk_window_maximize(s->window);
      return TRUE;
    case MenuRole::full_screen:
      if (window_state(s->window, GDK_WINDOW_STATE_FULLSCREEN))
        gtk_window_unfullscreen(s->window);
      else
        gtk_window_fullscreen(s->window);
      return TRUE;
    default: return FALSE;
  }
}

void free_shortcut(gpointer data, GClosure*) { delete static_cast<Shortcut*>(data); }

}  // namespace

struct AppIndicatorTray::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // The menu was ref-sunk in create, so destroying it here ends the widget that Impl owns.
  ~Impl() {
    if (indicator) g_object_unref(indicator);
    if (menu) gtk_widget_destroy(menu);
  }
};

AppIndicatorTray::~AppIndicatorTray() = default;

base::Result<std::unique_ptr<AppIndicatorTray>> AppIndicatorTray::create(const TrayMenu& menu, MenuHandler on_choose,
                                                                          const std::filesystem::path& icon_dir) {
  // Both failures return before any GTK object exists, so there is nothing to undo.
  if (auto made = base::fs::create_dirs(icon_dir); !made) return base::err(made.error());
  auto icon_file = icon_dir / (std::string(icon_name) + ".png");
  if (auto written = base::fs::write_file(icon_file, menu.icon_png); !written) return base::err(written.error());

  std::unique_ptr<AppIndicatorTray> tray(new AppIndicatorTray());
  tray->impl_ = std::make_unique<Impl>();
  tray->impl_->indicator =
      app_indicator_new_with_path(indicator_id, icon_name, APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                  icon_dir.c_str());
  // Returning here drops tray. Its Impl has a null indicator and a null menu, so the destructor
  // releases nothing.
  if (!tray->impl_->indicator) return base::err("the tray icon could not be created");
  // The indicator protocol has no tooltip of its own; the title is what
  // hosts show on hover.
  app_indicator_set_title(tray->impl_->indicator, menu.tooltip.c_str());
  app_indicator_set_icon_full(tray->impl_->indicator, icon_name, menu.tooltip.c_str());
  tray->impl_->menu = build_menu(menu, on_choose);
  // Takes the floating reference of the new menu, so Impl owns the menu independently of the
  // indicator.
  g_object_ref_sink(tray->impl_->menu);
  app_indicator_set_menu(tray->impl_->indicator, GTK_MENU(tray->impl_->menu));
  app_indicator_set_status(tray->impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

void bind_menu_accelerators(GtkWindow* window, const AppMenu& menu, MenuHandler on_choose) {
  GtkAccelGroup* group = gtk_accel_group_new();
  for (const auto& accelerator : accelerators(menu)) {
    // The editing roles are skipped, so text fields in the focused web view keep those keys.
    if (handled_by_view(accelerator.role)) continue;
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accelerator.keys.c_str(), &key, &mods);
    // An accelerator string that GTK cannot parse leaves key at 0 and is dropped without an error.
    if (key == 0) continue;
    GClosure* closure = g_cclosure_new(G_CALLBACK(on_shortcut), new Shortcut{window, accelerator, on_choose},
                                       free_shortcut);
    gtk_accel_group_connect(group, key, mods, GTK_ACCEL_VISIBLE, closure);
  }
  gtk_window_add_accel_group(window, group);
  // The window keeps its own reference to the group. Dropping this one leaves the group, its
  // closures and their Shortcut data alive as long as the window holds it.
  g_object_unref(group);
}

}  // namespace shell
