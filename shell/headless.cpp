/*
 * Implements the headless shell, where windows are plain records in a vector and each window call
 * finds its record by label under one mutex. A message dialog first takes a scripted answer in
 * test-hook builds. Otherwise it is sent as an event to a connected page and parked in an id-keyed
 * map. It stays there until answer_page_dialog, the page leaving, or exit resolves it through
 * finish_page_dialogs and close_page_dialog. Answer callbacks, window events and page events are
 * issued after the mutex is released, so handlers can call back into the shell. File dialogs,
 * notifications and opener calls are answered or recorded directly.
 */
#include "shell/headless.hpp"

#include <algorithm>
#include <future>

// 1 in a build configured with QUELLON_TEST_HOOKS=ON (set by CMake); the
// scripted answers and the records exist only then.
#ifndef QUELLON_TEST_HOOKS
#define QUELLON_TEST_HOOKS 0
#endif

namespace shell {

namespace {
base::Err<std::string> no_window(const std::string& label) { return base::err("window not found: " + label); }

// Any value the switch does not name, including info, falls through to "info".
const char* kind_name(MessageKind kind) {
  switch (kind) {
    case MessageKind::warning: return "warning";
    case MessageKind::error: return "error";
    case MessageKind::info: break;
  }
  return "info";
}

const char* buttons_name(MessageButtons buttons) {
  switch (buttons) {
    case MessageButtons::ok_cancel: return "ok_cancel";
    case MessageButtons::yes_no: return "yes_no";
    case MessageButtons::ok: break;
  }
  return "ok";
}

// An absent label becomes JSON null in the page payload, not an empty string.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
}  // namespace

// The caller must hold mutex_. The returned pointer is only valid until windows_ next grows or
// shrinks. Labels are unique, because create_window refuses duplicates.
WindowInfo* HeadlessShell::find(const std::string& label) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const WindowInfo& w) { return w.label == label; });
  return it == windows_.end() ? nullptr : &*it;
}

base::Status<> HeadlessShell::create_window(const WindowOptions& options) {
  std::lock_guard lock(mutex_);
  if (options.label.empty()) return base::err("a window needs a label");
  if (find(options.label)) return base::err("a window with the label `" + options.label + "` already exists");
  WindowInfo info;
  info.label = options.label;
  info.title = options.title;
  info.url = options.url;
  // New windows sit at the origin, and each side is raised to its minimum, so width 300 with
  // min_width 400 gives 400.
  info.geometry = {0, 0, std::max(options.width, options.min_width), std::max(options.height, options.min_height)};
  info.visible = options.visible;
  // A hidden window is never created focused. Focusing a new one unfocuses the rest, keeping at
  // most one window focused.
  info.focused = options.visible && options.focus;
  if (info.focused)
    for (auto& w : windows_) w.focused = false;
  windows_.push_back(std::move(info));
  return base::ok_status();
}

std::vector<WindowInfo> HeadlessShell::windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

std::optional<WindowInfo> HeadlessShell::window(const std::string& label) const {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_)
    if (w.label == label) return w;
  return std::nullopt;
}

base::Status<> HeadlessShell::show_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto* w = find(label);
  if (!w) return no_window(label);
  w->visible = true;
  return base::ok_status();
}

base::Status<> HeadlessShell::hide_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  auto* w = find(label);
  if (!w) return no_window(label);
  w->visible = false;
  w->focused = false;
  return base::ok_status();
}

base::Status<> HeadlessShell::focus_window(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (!find(label)) return no_window(label);
  // Setting every window's flag in one pass keeps focus on exactly the named window.
  for (auto& w : windows_) w.focused = w.label == label;
  return base::ok_status();
}

base::Status<> HeadlessShell::set_geometry(const std::string& label, const Geometry& geometry) {
  std::lock_guard lock(mutex_);
  auto* w = find(label);
  if (!w) return no_window(label);
  w->geometry = geometry;
  return base::ok_status();
}

base::Status<> HeadlessShell::request_close(const std::string& label) {
  // window() takes and releases the lock itself. If a handler removes the window before
  // destroy_window runs, that call reports "window not found".
  if (!window(label)) return no_window(label);
  // The handler runs without our lock held: it may hide the window itself.
  if (dispatch_window_event(label, WindowEvent::close_requested)) return base::ok_status();
  return destroy_window(label);
}

base::Status<> HeadlessShell::destroy_window(const std::string& label) {
  {
    std::lock_guard lock(mutex_);
    auto before = windows_.size();
    std::erase_if(windows_, [&](const WindowInfo& w) { return w.label == label; });
    // An unchanged size means no window had the label.
    if (windows_.size() == before) return no_window(label);
  }
  // The destroyed event is sent after the lock is released, so its handlers may use the shell
  // again.
  dispatch_window_event(label, WindowEvent::destroyed);
  return base::ok_status();
}

// The caller holds mutex_. Answers are consumed oldest first, one per dialog, and null means the
// queue is empty.
Json HeadlessShell::next_answer() {
#if QUELLON_TEST_HOOKS
  if (answers_.empty()) return nullptr;
  Json answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
#else
  // A shipped program never answers for the user.
  return nullptr;
#endif
}

void HeadlessShell::record_dialog(const std::string& kind, const std::string& title, const std::string& message,
                                  Json answer) {
#if QUELLON_TEST_HOOKS
  DialogRecord record{kind, call_records::clip(title), call_records::clip(message), std::move(answer)};
  // The byte count that the bounded record store is charged includes the answer's serialized JSON.
  const std::size_t bytes = record.title.size() + record.message.size() + record.answer.dump().size();
  dialogs_.push(std::move(record), bytes);
#else
  (void)kind, (void)title, (void)message, (void)answer;
#endif
}

void HeadlessShell::ask(const MessageDialog& dialog, DialogAnswer answered) {
  ask_dialog(dialog, std::move(answered), false);
}

base::Result<bool> HeadlessShell::message_dialog(const MessageDialog& dialog) {
  // The promise is held by shared pointer so that any copy of the callback stored for a page
  // dialog still reaches this future.
  auto given = std::make_shared<std::promise<base::Result<bool>>>();
  auto answer = given->get_future();
  ask_dialog(dialog, [given](base::Result<bool> a) { given->set_value(std::move(a)); }, on_main_thread());
  // This blocks until some path calls the callback. On the main thread, ask_page answers at once
  // with false or an error instead of waiting.
  return answer.get();
}

void HeadlessShell::ask_dialog(const MessageDialog& dialog, DialogAnswer answered, bool on_main_loop) {
  std::optional<bool> scripted;
  {
    std::lock_guard lock(mutex_);
    Json answer = next_answer();
    if (!answer.is_null()) {
      // Any non-null answer that is not a boolean counts as declined: a queued 1 gives false but
      // is recorded as 1.
      scripted = answer.is_boolean() && answer.get<bool>();
      record_dialog("message", dialog.title, dialog.message, answer);
    }
  }
  // The callback runs after the lock is released, so it may ask another dialog.
  if (scripted) return answered(*scripted);
  ask_page(dialog, std::move(answered), on_main_loop);
}

void HeadlessShell::ask_page(const MessageDialog& dialog, DialogAnswer answered, bool on_main_loop) {
  std::string window = page_main_window;
  // A named window without a connected page falls back to the main window's page.
  if (dialog.window && has_sink(*dialog.window)) window = *dialog.window;
  Json payload = Json::object();
  // The placeholder id 0 is never registered, because real ids start at 1. That lets id == 0 below
  // mean "not registered".
  payload["id"] = 0;
  payload["title"] = dialog.title;
  payload["message"] = dialog.message;
  payload["kind"] = kind_name(dialog.kind);
  payload["buttons"] = buttons_name(dialog.buttons);
  payload["okLabel"] = optional_text(dialog.ok_label);
  payload["cancelLabel"] = optional_text(dialog.cancel_label);
  std::uint64_t id = 0;
  bool nobody = false;
  {
    std::lock_guard lock(mutex_);
    // Having no page wins over the main-loop check, so a main-thread caller with no page hears
    // false rather than an error.
    nobody = !has_sink(window);
    // Nobody could answer: the caller hears "cancelled" at once.
    if (nobody) record_dialog("message", dialog.title, dialog.message, nullptr);
    if (!nobody && !on_main_loop) {
      id = next_dialog_id_++;
      payload["id"] = id;
      // The stored event carries the real id, which lets page_dialogs_waiting replay it unchanged.
      page_dialogs_[id] = PageDialog{window, payload, dialog.title, dialog.message, std::move(answered)};
    }
  }
  if (nobody) return answered(false);
  // The answer arrives as a call that the main loop hands on: waiting
  // there would wait for ever.
  if (id == 0) return answered(base::err(std::string("a dialog cannot wait for a page on the main loop")));
  // The event is sent outside the lock.
  emit_to(window, page_dialog_event, payload);
  // The page may have gone between the check and the event; its leaving
  // cancels only what was registered then, so look once more.
  if (!has_sink(window)) finish_page_dialogs([id](std::uint64_t d, const PageDialog&) { return d == id; }, false);
}

void HeadlessShell::finish_page_dialogs(const std::function<bool(std::uint64_t, const PageDialog&)>& which,
                                        bool confirmed) {
  // Matching dialogs are moved out under the lock and closed after it is released. Their callbacks
  // may re-enter the shell, and mutex_ is not recursive.
  std::vector<std::pair<std::uint64_t, PageDialog>> finished;
  {
    std::lock_guard lock(mutex_);
    for (auto it = page_dialogs_.begin(); it != page_dialogs_.end();) {
      if (!which(it->first, it->second)) {
        ++it;
        continue;
      }
      record_dialog("message", it->second.title, it->second.message, Json(confirmed));
      finished.emplace_back(it->first, std::move(it->second));
      it = page_dialogs_.erase(it);
    }
  }
  for (auto& [id, dialog] : finished) close_page_dialog(id, dialog, confirmed);
}

void HeadlessShell::close_page_dialog(std::uint64_t id, const PageDialog& dialog, bool confirmed) {
  // Without the lock: an asker may ask again from its answer.
  dialog.answered(confirmed);
  emit_to(dialog.window, page_dialog_closed_event, Json{{"id", id}});
}

base::Status<> HeadlessShell::answer_page_dialog(std::uint64_t id, const std::string& window, bool confirmed) {
  PageDialog dialog;
  {
    std::lock_guard lock(mutex_);
    auto it = page_dialogs_.find(id);
    if (it == page_dialogs_.end()) return base::err("no dialog waits for this answer");
    // A mismatched window leaves the dialog waiting for the right page.
    if (it->second.window != window) return base::err("the dialog was asked of another window");
    record_dialog("message", it->second.title, it->second.message, Json(confirmed));
    dialog = std::move(it->second);
    page_dialogs_.erase(it);
  }
  close_page_dialog(id, dialog, confirmed);
  return base::ok_status();
}

Json HeadlessShell::page_dialogs_waiting(const std::string& window) const {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  // The map is ordered by id and ids only grow, so events come out oldest first.
  for (const auto& [id, d] : page_dialogs_)
    if (d.window == window) out.push_back(d.event);
  return out;
}

void HeadlessShell::cancel_page_dialogs() {
  finish_page_dialogs([](std::uint64_t, const PageDialog&) { return true; }, false);
}

void HeadlessShell::last_sink_detached(const std::string& label) {
  // When the last page of a window leaves, its waiting dialogs are cancelled with false.
  finish_page_dialogs([&](std::uint64_t, const PageDialog& d) { return d.window == label; }, false);
}

void HeadlessShell::request_exit(int code) {
  // A dialog left open must not hold its caller past the end of the program.
  cancel_page_dialogs();
  Shell::request_exit(code);
}

base::Result<std::optional<std::vector<std::string>>> HeadlessShell::open_dialog(const FileDialog& dialog) {
  std::lock_guard lock(mutex_);
  // The lock is held for the whole call. A null answer is still recorded and ends as a cancel.
  Json answer = next_answer();
  record_dialog("open", dialog.title, "", answer);
  std::vector<std::string> paths;
  if (answer.is_string()) paths.push_back(answer.get<std::string>());
  // Non-string elements are skipped, so ["a", 3, "b"] gives a and b. Without `multiple`, only "a"
  // is kept.
  if (answer.is_array())
    for (const auto& p : answer)
      if (p.is_string()) paths.push_back(p.get<std::string>());
  // No usable path means the dialog was cancelled, which is reported as an empty optional rather
  // than an error.
  if (paths.empty()) return std::optional<std::vector<std::string>>{};
  if (!dialog.multiple) paths.resize(1);
  return std::optional<std::vector<std::string>>{std::move(paths)};
}

base::Result<std::optional<std::string>> HeadlessShell::save_dialog(const FileDialog& dialog) {
  std::lock_guard lock(mutex_);
  Json answer = next_answer();
  record_dialog("save", dialog.title, "", answer);
  // Anything but a string, including null, is a cancel.
  if (!answer.is_string()) return std::optional<std::string>{};
  return std::optional<std::string>{answer.get<std::string>()};
}

base::Status<> HeadlessShell::notify(const Notification& notification) {
  DesktopNotifier notifier;
  {
    std::lock_guard lock(mutex_);
    record_notification(notification);
    // The notifier is copied under the lock and called outside it.
    notifier = desktop_notifier_;
  }
  // With no notifier and no page, the error reads "no notification server, and no page is open to
  // show it". A failing notifier's own error replaces the first part.
  std::string why = "no notification server";
  if (notifier) {
    auto shown = notifier(notification);
    if (shown) return base::ok_status();
    why = shown.error();
  }
  if (!has_sink(page_main_window)) return base::err(why + ", and no page is open to show it");
  // This fallback reaches only the main window's page, whichever window the notification concerns.
  emit_to(page_main_window, page_notification_event, Json{{"title", notification.title}, {"body", notification.body}});
  return base::ok_status();
}

void HeadlessShell::set_desktop_notifier(DesktopNotifier notifier) {
  std::lock_guard lock(mutex_);
  desktop_notifier_ = std::move(notifier);
}

base::Status<> HeadlessShell::open_url(const std::string& url) {
  // The page opens the address itself, so this only records the call and succeeds.
  record_opener_call("open_url", url);
  return base::ok_status();
}

// Without a desktop there is no file manager to show the file in, and the
// page in a browser cannot show a local folder either: the call is refused
// rather than answered as if the folder had opened.
base::Status<> HeadlessShell::reveal_item(const std::string& path) {
  record_opener_call("reveal_item", path);
  return base::err(std::string(reveal_unavailable));
}

void HeadlessShell::record_notification(const Notification& notification) {
#if QUELLON_TEST_HOOKS
  Notification record{call_records::clip(notification.title), call_records::clip(notification.body)};
  const std::size_t bytes = record.title.size() + record.body.size();
  notifications_.push(std::move(record), bytes);
#else
  (void)notification;
#endif
}

void HeadlessShell::record_opener_call(const char* kind, const std::string& target) {
#if QUELLON_TEST_HOOKS
  // This record takes the lock itself, because open_url and reveal_item are called without it.
  std::lock_guard lock(mutex_);
  OpenerCall record{kind, call_records::clip(target)};
  const std::size_t bytes = record.target.size();
  opener_calls_.push(std::move(record), bytes);
#else
  (void)kind, (void)target;
#endif
}

void HeadlessShell::queue_dialog_answer(Json answer) {
#if QUELLON_TEST_HOOKS
  std::lock_guard lock(mutex_);
  // Answers are consumed in queue order, one per dialog of any kind.
  answers_.push_back(std::move(answer));
#else
  (void)answer;
#endif
}

std::vector<DialogRecord> HeadlessShell::dialogs() const {
  std::lock_guard lock(mutex_);
  // The caller gets a copy, taken under the lock, of the records the bounded store still holds.
  return dialogs_.all();
}

std::vector<Notification> HeadlessShell::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_.all();
}

std::vector<OpenerCall> HeadlessShell::opener_calls() const {
  std::lock_guard lock(mutex_);
  return opener_calls_.all();
}

}  // namespace shell
