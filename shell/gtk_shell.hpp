#pragma once
// The desktop back end: GTK 3 windows, each holding one WebKitGTK view that
// loads our UI from the app scheme. The GTK main loop is the main thread.
// Calls from the pages arrive through the view's script-message handler
// "ipc" as {id, cmd, args}; the answer goes back by evaluating
// window.__quellon_reply(id, ok, value) in the calling view, events by
// window.__quellon_event(name, payload). The caller's window label is the
// label of the view the message came from, never a field of the message.
// No GTK type appears here, so the application does not compile against GTK.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/large_text.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/shell.hpp"
#include "shell/window_extras.hpp"

namespace shell {

// Answers one call from a page: exactly once, from any thread, with a JSON
// value or with the value already written as compact JSON text.
class IpcReply {
 public:
  using Send = std::function<void(bool ok, Json value, std::optional<base::LargeText> text)>;
  IpcReply() = default;
  explicit IpcReply(Send send) : send_(std::move(send)) {}
  void operator()(bool ok, Json value) const { send_(ok, std::move(value), std::nullopt); }
  void text(bool ok, base::LargeText json_text) const { send_(ok, nullptr, std::move(json_text)); }

 private:
  Send send_;
};
// Carries a call from the page of window `label`, whose id among the live
// pages is `page`; runs on the main thread.
using IpcHandler = std::function<void(const std::string& label, const std::string& page, const std::string& command,
                                      Json args, IpcReply reply)>;

struct UiFile {
  std::string bytes;
  std::string mime_type;
};
// The UI file for a request path ("/index.html", "/assets/…"); nothing when
// there is none.
using UiSource = std::function<std::optional<UiFile>(std::string_view path)>;

// The built-in UI files (decompressed from the embedded table).
UiSource embedded_ui_source();

struct GtkShellOptions {
  IpcHandler ipc;                                  // may also be set later (set_ipc_handler)
  UiSource ui;                                     // empty: embedded_ui_source()
  std::optional<AssetScope> asset_scope;           // empty: default_asset_scope()
  std::optional<std::string> content_security_policy;  // empty: configured_content_security_policy()
  // Where WebKit keeps the pages' storage (local storage, caches); empty:
  // "quellon/webkit" in the user's data and cache folders.
  std::optional<std::filesystem::path> web_data_dir;
  std::optional<std::filesystem::path> web_cache_dir;
  std::string application_name = "Quellon";
  // Shows notifications on the desktop; without one there are none.
  DesktopNotifier notifier;
};

// Opens the display for GTK (gtk_init_check). Call on the thread that will
// run the loop, before making a GtkShell; false when there is no display.
bool gtk_display_available();

class GtkShell : public Shell, public WindowExtras {
 public:
  // Call on the main thread after gtk_display_available() returned true.
  explicit GtkShell(GtkShellOptions options = {});
  ~GtkShell() override;

  void set_ipc_handler(IpcHandler handler);

  base::Status<> create_window(const WindowOptions& options) override;
  std::vector<WindowInfo> windows() const override;
  std::optional<WindowInfo> window(const std::string& label) const override;
  base::Status<> show_window(const std::string& label) override;
  base::Status<> hide_window(const std::string& label) override;
  base::Status<> focus_window(const std::string& label) override;
  base::Status<> set_geometry(const std::string& label, const Geometry& geometry) override;
  base::Status<> request_close(const std::string& label) override;
  base::Status<> destroy_window(const std::string& label) override;

  // A modal dialog over the main window; `ask` shows it and returns.
  base::Result<bool> message_dialog(const MessageDialog& dialog) override;
  void ask(const MessageDialog& dialog, DialogAnswer answered) override;
  base::Result<std::optional<std::vector<std::string>>> open_dialog(const FileDialog& dialog) override;
  base::Result<std::optional<std::string>> save_dialog(const FileDialog& dialog) override;
  // Through the notifier, never on the main thread: called there, it is
  // handed to a thread of its own and its failure only logged.
  base::Status<> notify(const Notification& notification) override;
  // Through `$QUELLON_OPENER` when set, else xdg-open.
  base::Status<> open_url(const std::string& url) override;
  // Opens the folder that holds `path`.
  base::Status<> reveal_item(const std::string& path) override;
  // The tray as a status-notifier item; the application menu's shortcuts on
  // the main window (there is no global menu bar here).
  base::Status<> set_tray(const TrayMenu& menu, MenuHandler handler) override;
  base::Status<> set_app_menu(const AppMenu& menu, MenuHandler handler) override;
  base::Status<> unminimize_window(const std::string& label) override;

  // The primary monitor (the first one when none is marked primary).
  std::optional<Monitor> primary_monitor() const override;
  // Transparency (an RGBA visual and a see-through view) must come before
  // the window is first shown; the shadow is the window manager's and is
  // left to it.
  base::Status<> set_window_style(const std::string& label, const WindowStyle& style) override;
  // gdk_screen_is_composited on the default screen.
  bool composited() const override;

  // Queued on the GTK main loop (always later, never inside this call).
  void post(std::function<void()> fn) override;
  int run() override;
  void request_exit(int code) override;

  // Evaluates `script` in the page of window `label`; `done` receives the
  // value as JSON, on the main thread.
  void evaluate_script(const std::string& label, const std::string& script,
                       std::function<void(base::Result<Json>)> done);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
