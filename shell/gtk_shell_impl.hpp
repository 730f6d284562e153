#pragma once
// Inside of the desktop back end, shared by its source files.
#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/gtk_shell.hpp"
#include "shell/tray_appindicator.hpp"

namespace shell {

struct GtkWindowRecord {
  std::string label;
  std::string url;  // the page as created ("index.html")
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::uint64_t serial = 0;  // tells a re-created window of the same label apart
  std::uint64_t sink = 0;
  // The page the view shows now: one id per load, which takes the window
  // among the live pages (shell/live_pages.hpp) from any browser tab of the
  // same label; its calls and events stop once a tab takes the window.
  std::string page;
  std::uint64_t loads = 0;
  std::optional<std::uint64_t> membership;
  Geometry last;
  // The margin cut off a transparent window on a screen without
  // compositing: the shell's geometry still counts it, the X window does not.
  int inset = 0;
  GtkShell::Impl* impl = nullptr;
};

struct GtkShell::Impl {
  explicit Impl(GtkShell& self, GtkShellOptions options);
  ~Impl();

  GtkShell& self;
  GtkShellOptions options;
  AssetScope scope;
  std::string csp;
  std::thread::id main_thread;
  WebKitWebContext* context = nullptr;
  GMainLoop* loop = nullptr;

  // Touched on the main thread only.
  std::map<std::string, std::unique_ptr<GtkWindowRecord>> windows;
  std::uint64_t next_serial = 1;
  std::unique_ptr<AppIndicatorTray> tray;

  mutable std::mutex mutex;  // guards the fields below
  IpcHandler ipc;
  bool exit_requested = false;
  int exit_code = 0;
  std::atomic<bool> stopped{false};
  // Work queued for the main thread (answers, events) holds a weak reference
  // and does nothing once the shell is gone.
  std::shared_ptr<int> alive = std::make_shared<int>(0);

  bool on_main() const { return std::this_thread::get_id() == main_thread; }
  GtkWindowRecord* find(const std::string& label) const;
  // The window-event handler's answer: true when it prevented the default.
  bool dispatch(const std::string& label, WindowEvent event) { return self.dispatch_window_event(label, event); }

  // Runs `fn` on the main thread and returns its value: directly when called
  // there, else through the main context while the caller waits. After the
  // loop has ended the value of `when_stopped` is returned instead of waiting
  // forever.
  template <class F, class S>
  auto sync(F fn, S when_stopped) const -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    if (on_main()) return fn();
    if (stopped) return R(when_stopped());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto future = task->get_future();
    invoke_on_main([task] { (*task)(); });
    return future.get();
  }
  static void invoke_on_main(std::function<void()> fn);
  static void idle_on_main(std::function<void()> fn);

  // Windows.
  void connect_signals(GtkWindowRecord& w);
  void deliver_event(const std::string& label, std::uint64_t serial, const std::string& event, const Json& payload);
  // `script`: what hands the answer to the page (reply_script in gtk_shell.cpp).
  void reply(const std::string& label, std::uint64_t serial, std::string_view script);
  void on_message(GtkWindowRecord& w, WebKitJavascriptResult* message);
  // A new document in the view: a new page, which takes its window.
  void on_page_loaded(GtkWindowRecord& w);
  void leave_live_pages(GtkWindowRecord& w);
  void evaluate(GtkWindowRecord& w, std::string_view script);
  base::Status<> destroy(const std::string& label);

  // Schemes (gtk_schemes.cpp).
  void register_schemes();
  void serve_app(WebKitURISchemeRequest* request);
  void serve_asset(WebKitURISchemeRequest* request);

  // Desktop facilities (gtk_desktop.cpp).
  GtkWindow* dialog_parent() const;
};

// The opener: `$QUELLON_OPENER` when set, else xdg-open, started with the
// target as its only argument and reaped in the background.
base::Status<> run_opener(const std::string& target);

}  // namespace shell
