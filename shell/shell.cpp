/*
 * Holds the parts of Shell shared by every front end: event fan-out to page sinks and backend
 * listeners, the run loop with its ready and exit events, exit and restart requests, window-event
 * and menu dispatch, and a check of addresses before they are opened. Sinks and listeners are kept
 * under events_mutex_, with ids from one counter. Handlers and the exit and restart flags are kept
 * under handlers_mutex_, menus under menus_mutex_. Dispatch copies the callback under its lock and
 * calls it after releasing it. A label that loses its last sink reaches last_sink_detached, which
 * ignores it here.
 */
#include "shell/shell.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace shell {

// A hidden, fixed-size, undecorated window kept above others. The caller shows it when needed.
WindowOptions borderless_window(std::string label, std::string title, unsigned width, unsigned height) {
  WindowOptions o;
  o.label = std::move(label);
  o.title = std::move(title);
  o.width = width;
  o.height = height;
  o.visible = false;
  o.resizable = false;
  o.decorations = false;
  o.always_on_top = true;
  return o;
}

// Any scale that is NaN, infinite, zero or negative becomes 1.0, so callers can divide or multiply
// by the result.
double usable_scale(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 1.0; }

namespace {
constexpr std::string_view address_refused = "このアドレスは開けません (開けるのは http, https, mailto のみです)";
}  // namespace

base::Status<> check_openable_address(std::string_view url) {
  const auto refused = base::err(std::string(address_refused));
  // A blank or a control character could be read differently by the opener
  // than it is checked here.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return refused;
  // No colon, or a colon first, leaves no scheme to check.
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return refused;
  std::string scheme;
  for (unsigned char c : url.substr(0, colon)) {
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return refused;
    scheme.push_back(static_cast<char>(std::tolower(c)));
  }
  const std::string_view rest = url.substr(colon + 1);
  if (scheme == "mailto") return rest.empty() ? refused : base::ok_status();
  if (scheme != "http" && scheme != "https") return refused;
  // "//" and a host before the path, query or fragment.
  if (rest.substr(0, 2) != "//") return refused;
  // When none of "/?#" follows, find_first_of gives npos, and substr clamps the length to the end
  // of the text.
  std::string_view host = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  // rfind takes the last '@', so a user part that itself holds '@' is dropped whole.
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.empty() || host.front() == ':') return refused;
  return base::ok_status();
}

Shell::Shell() = default;
Shell::~Shell() = default;

void Shell::emit(const std::string& event, const Json& payload) { deliver(std::nullopt, event, payload); }

void Shell::emit_to(const std::string& label, const std::string& event, const Json& payload) {
  deliver(label, event, payload);
}

void Shell::deliver(const std::optional<std::string>& label, const std::string& event, const Json& payload) {
  // Copies are taken under the lock and called outside it, so a sink or a
  // listener may emit or unsubscribe without deadlocking.
  std::vector<EventSink> sinks;
  std::vector<Listener> listeners;
  {
    std::lock_guard lock(events_mutex_);
    // A nullopt label is a broadcast to every sink. Listeners match on the event name only,
    // whatever the label.
    for (const auto& s : sinks_)
      if (!label || s.label == *label) sinks.push_back(s.sink);
    for (const auto& l : listeners_)
      if (l.event == event) listeners.push_back(l.listener);
  }
  // Sinks are called before listeners, each in the order it was added.
  for (auto& s : sinks) s(event, payload);
  for (auto& l : listeners) l(event, payload);
}

std::uint64_t Shell::listen(const std::string& event, Listener listener) {
  std::lock_guard lock(events_mutex_);
  auto id = next_id_++;
  listeners_.push_back({id, event, std::move(listener)});
  return id;
}

void Shell::unlisten(std::uint64_t id) {
  std::lock_guard lock(events_mutex_);
  std::erase_if(listeners_, [&](const ListenerEntry& l) { return l.id == id; });
}

// Several sinks may share a label. Sinks and listeners draw ids from one counter, so no sink id
// equals a listener id.
std::uint64_t Shell::attach_sink(const std::string& label, EventSink sink) {
  std::lock_guard lock(events_mutex_);
  auto id = next_id_++;
  sinks_.push_back({id, label, std::move(sink)});
  return id;
}

// An unknown id returns without effect. The hook is called only when the removed sink was the last
// one of its label, and only after the lock is released.
void Shell::detach_sink(std::uint64_t id) {
  std::optional<std::string> gone;
  {
    std::lock_guard lock(events_mutex_);
    auto it = std::find_if(sinks_.begin(), sinks_.end(), [&](const Sink& s) { return s.id == id; });
    if (it == sinks_.end()) return;
    std::string label = it->label;
    sinks_.erase(it);
    if (std::none_of(sinks_.begin(), sinks_.end(), [&](const Sink& s) { return s.label == label; }))
      gone = std::move(label);
  }
  if (gone) last_sink_detached(*gone);
}

bool Shell::has_sink(const std::string& label) const {
  std::lock_guard lock(events_mutex_);
  return std::any_of(sinks_.begin(), sinks_.end(), [&](const Sink& s) { return s.label == label; });
}

void Shell::last_sink_detached(const std::string&) {}

void Shell::post(std::function<void()> fn) { loop_.post(std::move(fn)); }

// The handler is read once here, so one set after run starts is not used for this run. ready is
// posted rather than called so that it runs inside the loop. exit is called on this thread after
// the loop has returned.
int Shell::run() {
  RunEventHandler handler;
  {
    std::lock_guard lock(handlers_mutex_);
    handler = run_handler_;
  }
  if (handler) loop_.post([handler] { handler(RunEvent::ready); });
  int code = loop_.run();
  if (handler) handler(RunEvent::exit);
  return code;
}

// Only the first request takes the listener out of its slot and runs it, so it is heard once.
// Every request, later ones too, still asks the loop to quit with its own code.
void Shell::request_exit(int code) {
  std::function<void()> first;
  {
    std::lock_guard lock(handlers_mutex_);
    if (!exit_requested_) {
      exit_requested_ = true;
      first = std::move(exit_requested_handler_);
    }
  }
  if (first) first();
  loop_.quit(code);
}

// Before any exit request, the handler replaces whatever handler was set before.
void Shell::on_exit_requested(std::function<void()> handler) {
  {
    std::lock_guard lock(handlers_mutex_);
    if (!exit_requested_) {
      exit_requested_handler_ = std::move(handler);
      return;
    }
  }
  // Asked for before anyone listened: what must stop stops now.
  handler();
}

// restart_ is set before the exit request, so code woken by the exit already sees
// restart_requested() true.
void Shell::request_restart() {
  {
    std::lock_guard lock(handlers_mutex_);
    restart_ = true;
  }
  request_exit(0);
}

bool Shell::restart_requested() const {
  std::lock_guard lock(handlers_mutex_);
  return restart_;
}

bool Shell::on_main_thread() const { return loop_.on_loop_thread(); }

void Shell::on_window_event(WindowEventHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  window_handler_ = std::move(handler);
}

void Shell::on_run_event(RunEventHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  run_handler_ = std::move(handler);
}

// Returns whether the handler asked to prevent the event's default action. With no handler it
// returns false, so the action goes ahead.
bool Shell::dispatch_window_event(const std::string& label, WindowEvent event) {
  WindowEventHandler handler;
  {
    std::lock_guard lock(handlers_mutex_);
    handler = window_handler_;
  }
  bool prevent = false;
  if (handler) handler(label, event, prevent);
  return prevent;
}

}  // namespace shell

namespace shell {

base::Status<> Shell::unminimize_window(const std::string&) { return base::ok_status(); }

// Here the answer comes from message_dialog on the calling thread before ask returns.
void Shell::ask(const MessageDialog& dialog, DialogAnswer answered) { answered(message_dialog(dialog)); }

base::Status<> Shell::set_tray(const TrayMenu& menu, MenuHandler handler) {
  std::lock_guard lock(menus_mutex_);
  tray_ = menu;
  tray_handler_ = std::move(handler);
  return base::ok_status();
}

base::Status<> Shell::set_app_menu(const AppMenu& menu, MenuHandler handler) {
  std::lock_guard lock(menus_mutex_);
  app_menu_ = menu;
  app_menu_handler_ = std::move(handler);
  return base::ok_status();
}

std::optional<TrayMenu> Shell::tray() const {
  std::lock_guard lock(menus_mutex_);
  return tray_;
}

// Returns false without calling anything when no tray or handler is set, or the item is not
// enabled. Separators never match. If several items share the id, the last one decides.
bool Shell::activate_tray_item(const std::string& id) {
  MenuHandler handler;
  {
    std::lock_guard lock(menus_mutex_);
    if (!tray_ || !tray_handler_) return false;
    bool choosable = false;
    for (const auto& item : tray_->items)
      if (!item.separator && item.id == id) choosable = item.enabled;
    if (!choosable) return false;
    handler = tray_handler_;
  }
  // Called outside the lock: the handler may read the menus itself.
  handler(id);
  return true;
}

// Only custom-role items in any submenu can match the id. Returns whether the handler was called.
bool Shell::activate_menu_item(const std::string& id) {
  MenuHandler handler;
  {
    std::lock_guard lock(menus_mutex_);
    if (!app_menu_ || !app_menu_handler_) return false;
    bool found = false;
    for (const auto& sub : app_menu_->submenus)
      for (const auto& item : sub.items)
        if (item.role == MenuRole::custom && item.id == id) found = true;
    if (!found) return false;
    handler = app_menu_handler_;
  }
  handler(id);
  return true;
}

}  // namespace shell
