#pragma once
// The headless back end: windows exist only as records (label, geometry,
// visibility). Used by the tests and on machines without a display, where the
// UI runs in a browser over the loopback bridge: message dialogs are asked of
// that page, notifications go to the session's notification server or to the
// page, and opener calls are recorded: web addresses are opened by the page
// itself (a new tab) once the command has accepted them, and revealing a
// file is refused. Builds with the test hooks also answer
// dialogs from a queue that tests fill, and keep the latest calls for the
// tests to read (shell/call_records.hpp); a release build has neither.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "shell/call_records.hpp"

namespace shell {

// What revealing a file answers here: there is no file manager to show it in.
inline constexpr std::string_view reveal_unavailable = "ファイルの場所を開けませんでした";

struct OpenerCall {
  std::string kind;  // "open_url" or "reveal_item"
  std::string target;
};

// The events and the command of dialogs asked of a page. The dialog event
// carries {id, title, message, kind, buttons, okLabel, cancelLabel}; the page
// answers with the command {id, confirmed}; the closed event {id} tells every
// page of that window that the dialog no longer waits.
inline constexpr const char* page_dialog_event = "shell-dialog";
inline constexpr const char* page_dialog_closed_event = "shell-dialog-closed";
inline constexpr const char* page_notification_event = "shell-notification";
// The window that shows what no particular window asked for.
inline constexpr const char* page_main_window = "main";

struct DialogRecord {
  std::string kind;  // "message", "open" or "save"
  std::string title;
  std::string message;
  Json answer;
};

class HeadlessShell : public Shell {
 public:
  base::Status<> create_window(const WindowOptions& options) override;
  std::vector<WindowInfo> windows() const override;
  std::optional<WindowInfo> window(const std::string& label) const override;
  base::Status<> show_window(const std::string& label) override;
  base::Status<> hide_window(const std::string& label) override;
  base::Status<> focus_window(const std::string& label) override;
  base::Status<> set_geometry(const std::string& label, const Geometry& geometry) override;
  base::Status<> request_close(const std::string& label) override;
  base::Status<> destroy_window(const std::string& label) override;

  // With the test hooks, a dialog takes the next queued answer when there is
  // one: for a message dialog a bool (true = OK/Yes), for an open dialog an
  // array of paths (or a single path), for a save dialog a path; null
  // cancels. A message dialog without one is asked of the page of the window
  // that asks (or of the main window), and answered when that page answers:
  // `ask` returns at once, `message_dialog` waits (and refuses to on the main
  // loop, which hands on the page's answer). It is cancelled when no such
  // page is connected, when the last one goes away, and when the program
  // ends. (How many a window may have open is the dialog commands' bound,
  // the same in every shell.) Open and save dialogs without an answer cancel.
  void ask(const MessageDialog& dialog, DialogAnswer answered) override;
  base::Result<bool> message_dialog(const MessageDialog& dialog) override;
  base::Result<std::optional<std::vector<std::string>>> open_dialog(const FileDialog& dialog) override;
  base::Result<std::optional<std::string>> save_dialog(const FileDialog& dialog) override;
  // Through the desktop notifier when there is one and it succeeds, else as
  // an event to the main window's page; an error when neither shows it.
  base::Status<> notify(const Notification& notification) override;
  base::Status<> open_url(const std::string& url) override;
  base::Status<> reveal_item(const std::string& path) override;

  void request_exit(int code) override;

  // The page's answer to the dialog `id`; `window` is the page's label,
  // which must be the one that was asked. An error for a dialog that does
  // not wait (never asked, answered or cancelled) or another window.
  base::Status<> answer_page_dialog(std::uint64_t id, const std::string& window, bool confirmed);
  // The dialog events of the dialogs that wait for `window`'s answer, oldest
  // first: a page that starts listening after one was sent shows it still.
  Json page_dialogs_waiting(const std::string& window) const;
  // Cancels every dialog that waits for a page.
  void cancel_page_dialogs();
  void set_desktop_notifier(DesktopNotifier notifier);

  // Ignored by a build without the test hooks, whose records stay empty.
  void queue_dialog_answer(Json answer);
  std::vector<DialogRecord> dialogs() const;
  std::vector<Notification> notifications() const;
  std::vector<OpenerCall> opener_calls() const;

 private:
  struct PageDialog {
    std::string window;
    Json event;
    std::string title;
    std::string message;
    DialogAnswer answered;
  };

  Json next_answer();
  WindowInfo* find(const std::string& label);
  // `on_main_loop`: the caller waits on the main loop, where no page's answer
  // could reach it; a dialog that would be asked of a page fails instead.
  void ask_dialog(const MessageDialog& dialog, DialogAnswer answered, bool on_main_loop);
  void ask_page(const MessageDialog& dialog, DialogAnswer answered, bool on_main_loop);
  // Ends the dialogs that `which` names with `confirmed`; each asker hears
  // its answer and the pages hear that the dialog closed.
  void finish_page_dialogs(const std::function<bool(std::uint64_t, const PageDialog&)>& which, bool confirmed);
  void close_page_dialog(std::uint64_t id, const PageDialog& dialog, bool confirmed);
  // Nothing in a build without the test hooks. The first two with the mutex held.
  void record_dialog(const std::string& kind, const std::string& title, const std::string& message, Json answer);
  void record_notification(const Notification& notification);
  void record_opener_call(const char* kind, const std::string& target);
  void last_sink_detached(const std::string& label) override;

  mutable std::mutex mutex_;
  std::vector<WindowInfo> windows_;
  std::deque<Json> answers_;
  call_records::Bounded<DialogRecord> dialogs_;
  call_records::Bounded<Notification> notifications_;
  call_records::Bounded<OpenerCall> opener_calls_;
  DesktopNotifier desktop_notifier_;
  std::uint64_t next_dialog_id_ = 1;
  std::map<std::uint64_t, PageDialog> page_dialogs_;
};

}  // namespace shell
