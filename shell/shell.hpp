#pragma once
// The application shell: windows by label, the event bus between the backend
// and the windows' pages, managed state, dialogs, notifications, the opener,
// and the main loop with its run and window events. One interface, several
// back ends; the common parts (events, state, main loop, hooks) live here,
// a back end supplies the windows and the desktop facilities.
#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "shell/live_pages.hpp"
#include "shell/tray.hpp"

namespace shell {

using Json = base::json::Ordered;

struct Geometry {
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
};

struct WindowOptions {
  std::string label;
  std::string url = "index.html";
  std::string title;
  unsigned width = 800;
  unsigned height = 600;
  unsigned min_width = 0;
  unsigned min_height = 0;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool focus = true;
};

// The small windows' options (the recording bar, the meeting prompt, the
// dictation overlay): borderless, fixed in size, on top, and built hidden so
// that their style and place are set before the first frame; callers show
// them right after.
WindowOptions borderless_window(std::string label, std::string title, unsigned width, unsigned height);

// A monitor's scale factor; one that cannot be used (zero, negative, not
// finite) counts as 1.
double usable_scale(double scale);

// Whether an address may be handed to the desktop's opener: only web and mail
// addresses (http and https with a host, mailto). Anything else — file:, smb:,
// a path to a .desktop file, another program's scheme — would let whoever
// wrote the address (a synced record, a backend answer) start programs or
// open local files; the error says it is refused.
base::Status<> check_openable_address(std::string_view url);

struct WindowInfo {
  std::string label;
  std::string title;
  std::string url;
  Geometry geometry;
  bool visible = false;
  bool focused = false;
};

enum class MessageKind { info, warning, error };
enum class MessageButtons { ok, ok_cancel, yes_no };

struct MessageDialog {
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::info;
  MessageButtons buttons = MessageButtons::ok;
  // Own texts for the OK and Cancel buttons; the toolkit's labels when absent.
  std::optional<std::string> ok_label;
  std::optional<std::string> cancel_label;
  // The window that asks; back ends that show dialogs in a page show it
  // there (the main window when absent or not open).
  std::optional<std::string> window;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct FileDialog {
  std::string title;
  std::vector<FileFilter> filters;
  std::optional<std::string> default_path;
  bool directory = false;
  bool multiple = false;
};

struct Notification {
  std::string title;
  std::string body;
};

// Shows a notification on the desktop; an error when it cannot. It may wait
// on the desktop's notification service: call it off the main loop.
using DesktopNotifier = std::function<base::Status<>(const Notification&)>;

// Receives a message dialog's answer (what message_dialog returns), once.
using DialogAnswer = std::function<void(base::Result<bool>)>;

enum class WindowEvent { close_requested, focused, blurred, moved, resized, destroyed };
enum class RunEvent { ready, reopen, exit };

// Where a page receives events: the back end's delivery into one webview, or
// a loopback bridge connection that serves a page of that label.
using EventSink = std::function<void(const std::string& event, const Json& payload)>;
using Listener = std::function<void(const std::string& event, const Json& payload)>;

class Shell {
 public:
  Shell();
  virtual ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // ---- windows (back end) -------------------------------------------------
  virtual base::Status<> create_window(const WindowOptions& options) = 0;
  virtual std::vector<WindowInfo> windows() const = 0;
  virtual std::optional<WindowInfo> window(const std::string& label) const = 0;
  virtual base::Status<> show_window(const std::string& label) = 0;
  virtual base::Status<> hide_window(const std::string& label) = 0;
  virtual base::Status<> focus_window(const std::string& label) = 0;
  virtual base::Status<> set_geometry(const std::string& label, const Geometry& geometry) = 0;
  // Asks to close: the window-event handler may prevent it.
  virtual base::Status<> request_close(const std::string& label) = 0;
  // Closes without asking.
  virtual base::Status<> destroy_window(const std::string& label) = 0;
  // Restores a minimised window; back ends without minimising have nothing to do.
  virtual base::Status<> unminimize_window(const std::string& label);

  // ---- dialogs, notifications, opener (back end) --------------------------
  // True for OK/Yes, false for Cancel/No or when dismissed.
  virtual base::Result<bool> message_dialog(const MessageDialog& dialog) = 0;
  // The same dialog without holding the calling thread while it is open:
  // returns at once and hands the answer to `answered` when it is given, on
  // whichever thread gives it (also within this call). Here it waits in
  // message_dialog; back ends whose dialogs stay open for a while override it.
  virtual void ask(const MessageDialog& dialog, DialogAnswer answered);
  // Chosen paths; nullopt when cancelled.
  virtual base::Result<std::optional<std::vector<std::string>>> open_dialog(const FileDialog& dialog) = 0;
  virtual base::Result<std::optional<std::string>> save_dialog(const FileDialog& dialog) = 0;
  virtual base::Status<> notify(const Notification& notification) = 0;
  virtual base::Status<> open_url(const std::string& url) = 0;
  virtual base::Status<> reveal_item(const std::string& path) = 0;

  // ---- tray and application menu (model common; a back end shows it) ------
  // Keep the model and the handler that receives chosen ids. A back end that
  // shows them calls the base version too, so the model stays readable.
  virtual base::Status<> set_tray(const TrayMenu& menu, MenuHandler handler);
  virtual base::Status<> set_app_menu(const AppMenu& menu, MenuHandler handler);
  std::optional<TrayMenu> tray() const;
  // A choice of the user: calls the handler, in the caller's thread, when the
  // item exists and can be chosen (not a separator, not disabled). Returns
  // whether the handler ran.
  bool activate_tray_item(const std::string& id);
  bool activate_menu_item(const std::string& id);

  // ---- events (common) ----------------------------------------------------
  // To every window and every backend listener.
  void emit(const std::string& event, const Json& payload);
  // To the windows labelled `label` and every backend listener.
  void emit_to(const std::string& label, const std::string& event, const Json& payload);
  std::uint64_t listen(const std::string& event, Listener listener);
  void unlisten(std::uint64_t id);
  std::uint64_t attach_sink(const std::string& label, EventSink sink);
  void detach_sink(std::uint64_t id);
  // Whether a page of that label receives events now.
  bool has_sink(const std::string& label) const;
  // The live page of each window, for every way a page reaches the program.
  LivePages& pages() { return pages_; }

  // ---- managed state (common) ---------------------------------------------
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    state_.emplace(std::type_index(typeid(T)), std::move(value));
  }
  // The value registered for T; nullptr when none was.
  template <class T>
  std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  // ---- main loop and lifecycle (common; a back end may override) ----------
  virtual void post(std::function<void()> fn);
  // Runs the loop: the run-event handler gets `ready` first, `exit` last.
  // Returns the exit code.
  virtual int run();
  // Ends the loop; the exit run event runs on the loop's thread.
  virtual void request_exit(int code);
  // Ends the loop like request_exit and then starts the executable again.
  void request_restart();
  bool restart_requested() const;
  bool on_main_thread() const;

  using WindowEventHandler = std::function<void(const std::string& label, WindowEvent event, bool& prevent)>;
  using RunEventHandler = std::function<void(RunEvent event)>;
  void on_window_event(WindowEventHandler handler);
  void on_run_event(RunEventHandler handler);
  // Runs once, on the thread that asks first, when an exit (or a restart) is
  // requested: before the loop has ended and before the exit run event, so
  // what must stop at once (taking work for a later time) stops there. Set
  // after an exit was requested, it runs at once.
  void on_exit_requested(std::function<void()> handler);

 protected:
  // Back ends report window events through this; returns whether the
  // handler prevented the default course.
  bool dispatch_window_event(const std::string& label, WindowEvent event);
  // Called, without the events lock, after the last sink of `label` is gone.
  virtual void last_sink_detached(const std::string& label);
  void deliver(const std::optional<std::string>& label, const std::string& event, const Json& payload);
  base::MainLoop& loop() { return loop_; }

 private:
  base::MainLoop loop_;
  mutable std::mutex state_mutex_;
  std::map<std::type_index, std::any> state_;

  struct Sink {
    std::uint64_t id;
    std::string label;
    EventSink sink;
  };
  struct ListenerEntry {
    std::uint64_t id;
    std::string event;
    Listener listener;
  };
  mutable std::mutex events_mutex_;
  std::uint64_t next_id_ = 1;
  std::vector<Sink> sinks_;
  std::vector<ListenerEntry> listeners_;
  LivePages pages_;

  mutable std::mutex menus_mutex_;
  std::optional<TrayMenu> tray_;
  MenuHandler tray_handler_;
  std::optional<AppMenu> app_menu_;
  MenuHandler app_menu_handler_;

  mutable std::mutex handlers_mutex_;
  WindowEventHandler window_handler_;
  RunEventHandler run_handler_;
  std::function<void()> exit_requested_handler_;
  bool exit_requested_ = false;
  bool restart_ = false;
};

}  // namespace shell
