// The tray and the application menu of the desktop back end.
#include <unistd.h>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "shell/gtk_shell_impl.hpp"

namespace shell {
namespace {

// The indicator reads its icon from a file: it goes into a folder only the
// user can read, never into the current folder.
std::filesystem::path tray_icon_dir() {
  auto runtime = base::fs::env("XDG_RUNTIME_DIR");
  if (runtime && !runtime->empty()) return std::filesystem::path(*runtime) / "quellon" / "tray";
  return std::filesystem::temp_directory_path() / fmt::format("quellon-{}", ::getuid()) / "tray";
}

base::Status<> loop_ended() { return base::err("the window loop has ended"); }

}  // namespace

base::Status<> GtkShell::set_tray(const TrayMenu& menu, MenuHandler handler) {
  if (auto kept = Shell::set_tray(menu, std::move(handler)); !kept) return kept;
  return impl_->sync(
      [this, &menu]() -> base::Status<> {
        // Chosen items go through the kept model, so a disabled item or a
        // separator never reaches the handler.
        auto choose = [this](const std::string& id) {
          Impl::idle_on_main([this, alive = std::weak_ptr<int>(impl_->alive), id] {
            if (alive.lock()) activate_tray_item(id);
          });
        };
        const auto dir = tray_icon_dir();
        if (auto made = base::fs::create_dirs(dir); !made) return made;
        auto tray = AppIndicatorTray::create(menu, choose, dir);
        if (!tray) return base::err(tray.error());
        impl_->tray = std::move(*tray);
        return base::ok_status();
      },
      loop_ended);
}

base::Status<> GtkShell::set_app_menu(const AppMenu& menu, MenuHandler handler) {
  if (auto kept = Shell::set_app_menu(menu, std::move(handler)); !kept) return kept;
  return impl_->sync(
      [this, &menu]() -> base::Status<> {
        GtkWindowRecord* main = impl_->find("main");
        if (!main) return base::err("window `main` does not exist");
        bind_menu_accelerators(GTK_WINDOW(main->window), menu, [this](const std::string& id) {
          (void)activate_menu_item(id);
        });
        return base::ok_status();
      },
      loop_ended);
}

base::Status<> GtkShell::unminimize_window(const std::string& label) {
  return impl_->sync(
      [this, &label]() -> base::Status<> {
        GtkWindowRecord* w = impl_->find(label);
        if (!w) return base::err(fmt::format("window `{}` does not exist", label));
        gtk_window_deiconify(GTK_WINDOW(w->window));
        return base::ok_status();
      },
      loop_ended);
}

}  // namespace shell
