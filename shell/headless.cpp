#include "shell/headless.hpp"

#include <algorithm>

#include "base/test_hooks.hpp"

namespace shell {

namespace {
base::Err<std::string> no_window(const std::string& label) { return base::err("window not found: " + label); }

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

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
}  // namespace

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
  info.geometry = {0, 0, std::max(options.width, options.min_width), std::max(options.height, options.min_height)};
  info.visible = options.visible;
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
    if (windows_.size() == before) return no_window(label);
  }
  dispatch_window_event(label, WindowEvent::destroyed);
  return base::ok_status();
}

Json HeadlessShell::next_answer() {
  // A shipped program never answers for the user.
  if (answers_.empty() || !base::test_hooks::enabled()) return nullptr;
  Json answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

base::Result<bool> HeadlessShell::message_dialog(const MessageDialog& dialog) {
  {
    std::lock_guard lock(mutex_);
    Json answer = next_answer();
    if (!answer.is_null()) {
      dialogs_.push_back({"message", dialog.title, dialog.message, answer});
      return answer.is_boolean() && answer.get<bool>();
    }
  }
  return ask_page(dialog);
}

base::Result<bool> HeadlessShell::ask_page(const MessageDialog& dialog) {
  std::string window = page_main_window;
  if (dialog.window && has_sink(*dialog.window)) window = *dialog.window;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    if (!has_sink(window)) {
      // Nobody could answer: the caller hears "cancelled" at once.
      dialogs_.push_back({"message", dialog.title, dialog.message, nullptr});
      return false;
    }
    // The answer arrives as a call that the main loop hands on: waiting
    // there would wait for ever.
    if (on_main_thread()) return base::err("a dialog cannot wait for a page on the main loop");
    id = next_dialog_id_++;
  }
  Json payload = Json::object();
  payload["id"] = id;
  payload["title"] = dialog.title;
  payload["message"] = dialog.message;
  payload["kind"] = kind_name(dialog.kind);
  payload["buttons"] = buttons_name(dialog.buttons);
  payload["okLabel"] = optional_text(dialog.ok_label);
  payload["cancelLabel"] = optional_text(dialog.cancel_label);
  {
    std::lock_guard lock(mutex_);
    page_dialogs_[id] = PageDialog{window, payload};
  }
  emit_to(window, page_dialog_event, payload);

  std::unique_lock lock(mutex_);
  // The page may have gone between the check and the event; its leaving
  // cancels only what was registered then, so look once more.
  if (!page_dialogs_.at(id).done && !has_sink(window)) page_dialogs_.at(id).done = true;
  page_answered_.wait(lock, [&] { return page_dialogs_.at(id).done; });
  const bool confirmed = page_dialogs_.at(id).confirmed;
  page_dialogs_.erase(id);
  dialogs_.push_back({"message", dialog.title, dialog.message, Json(confirmed)});
  lock.unlock();
  emit_to(window, page_dialog_closed_event, Json{{"id", id}});
  return confirmed;
}

base::Status<> HeadlessShell::answer_page_dialog(std::uint64_t id, const std::string& window, bool confirmed) {
  std::lock_guard lock(mutex_);
  auto it = page_dialogs_.find(id);
  if (it == page_dialogs_.end() || it->second.done) return base::err("no dialog waits for this answer");
  if (it->second.window != window) return base::err("the dialog was asked of another window");
  it->second.done = true;
  it->second.confirmed = confirmed;
  page_answered_.notify_all();
  return base::ok_status();
}

Json HeadlessShell::page_dialogs_waiting(const std::string& window) const {
  std::lock_guard lock(mutex_);
  Json out = Json::array();
  for (const auto& [id, d] : page_dialogs_)
    if (d.window == window && !d.done) out.push_back(d.event);
  return out;
}

void HeadlessShell::cancel_page_dialogs() {
  std::lock_guard lock(mutex_);
  for (auto& [id, d] : page_dialogs_) d.done = true;
  page_answered_.notify_all();
}

void HeadlessShell::last_sink_detached(const std::string& label) {
  std::lock_guard lock(mutex_);
  for (auto& [id, d] : page_dialogs_)
    if (d.window == label) d.done = true;
  page_answered_.notify_all();
}

void HeadlessShell::request_exit(int code) {
  // A dialog left open must not hold its caller past the end of the program.
  cancel_page_dialogs();
  Shell::request_exit(code);
}

base::Result<std::optional<std::vector<std::string>>> HeadlessShell::open_dialog(const FileDialog& dialog) {
  std::lock_guard lock(mutex_);
  Json answer = next_answer();
  dialogs_.push_back({"open", dialog.title, "", answer});
  std::vector<std::string> paths;
  if (answer.is_string()) paths.push_back(answer.get<std::string>());
  if (answer.is_array())
    for (const auto& p : answer)
      if (p.is_string()) paths.push_back(p.get<std::string>());
  if (paths.empty()) return std::optional<std::vector<std::string>>{};
  if (!dialog.multiple) paths.resize(1);
  return std::optional<std::vector<std::string>>{std::move(paths)};
}

base::Result<std::optional<std::string>> HeadlessShell::save_dialog(const FileDialog& dialog) {
  std::lock_guard lock(mutex_);
  Json answer = next_answer();
  dialogs_.push_back({"save", dialog.title, "", answer});
  if (!answer.is_string()) return std::optional<std::string>{};
  return std::optional<std::string>{answer.get<std::string>()};
}

base::Status<> HeadlessShell::notify(const Notification& notification) {
  DesktopNotifier notifier;
  {
    std::lock_guard lock(mutex_);
    notifications_.push_back(notification);
    notifier = desktop_notifier_;
  }
  std::string why = "no notification server";
  if (notifier) {
    auto shown = notifier(notification);
    if (shown) return base::ok_status();
    why = shown.error();
  }
  if (!has_sink(page_main_window)) return base::err(why + ", and no page is open to show it");
  emit_to(page_main_window, page_notification_event, Json{{"title", notification.title}, {"body", notification.body}});
  return base::ok_status();
}

void HeadlessShell::set_desktop_notifier(DesktopNotifier notifier) {
  std::lock_guard lock(mutex_);
  desktop_notifier_ = std::move(notifier);
}

base::Status<> HeadlessShell::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  opener_calls_.push_back({"open_url", url});
  return base::ok_status();
}

// Without a desktop there is no file manager to show the file in, and the
// page in a browser cannot show a local folder either: the call is refused
// rather than answered as if the folder had opened.
base::Status<> HeadlessShell::reveal_item(const std::string& path) {
  std::lock_guard lock(mutex_);
  opener_calls_.push_back({"reveal_item", path});
  return base::err(std::string(reveal_unavailable));
}

void HeadlessShell::queue_dialog_answer(Json answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

std::vector<DialogRecord> HeadlessShell::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

std::vector<Notification> HeadlessShell::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::vector<OpenerCall> HeadlessShell::opener_calls() const {
  std::lock_guard lock(mutex_);
  return opener_calls_;
}

}  // namespace shell
