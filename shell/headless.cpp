#include "shell/headless.hpp"

#include <algorithm>

namespace shell {

namespace {
base::Err<std::string> no_window(const std::string& label) { return base::err("window not found: " + label); }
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
  if (answers_.empty()) return nullptr;
  Json answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

base::Result<bool> HeadlessShell::message_dialog(const MessageDialog& dialog) {
  std::lock_guard lock(mutex_);
  Json answer = next_answer();
  dialogs_.push_back({"message", dialog.title, dialog.message, answer});
  return answer.is_boolean() && answer.get<bool>();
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
  std::lock_guard lock(mutex_);
  notifications_.push_back(notification);
  return base::ok_status();
}

base::Status<> HeadlessShell::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  opener_calls_.push_back({"open_url", url});
  return base::ok_status();
}

base::Status<> HeadlessShell::reveal_item(const std::string& path) {
  std::lock_guard lock(mutex_);
  opener_calls_.push_back({"reveal_item", path});
  return base::ok_status();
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
