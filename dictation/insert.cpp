/*
 * Puts a finished text into the front application through the clipboard and a synthetic paste.
 * `insert` checks the front window and the focused role and looks up the V key code. It then puts
 * the text on the clipboard under a hold, posts the paste, and after `hold_time` gives the user's
 * content back. When the window changed, the focus is no field, or no paste could be posted, the
 * text is only copied. The desktop parts come from one process-wide `Desktop`, built from X11 on
 * first use unless `use_desktop` installs another, and overlay feedback passes through the hooks'
 * take and closed checks.
 */
#include "dictation/insert.hpp"

#include <array>
#include <future>
#include <string_view>
#include <utility>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "dictation/insert_clipboard.hpp"

namespace dictation {

namespace {

using namespace std::chrono_literals;

// How long the pasted text stays on the clipboard before the user's content returns, so the
// application can still fetch it after the key arrives.
constexpr auto hold_time = 1500ms;
// Upper bound on how long `current_v_key` waits for the main thread before the cached code serves.
constexpr auto main_thread_wait = 300ms;

// Guards `installed`, which stays empty until the first `the_desktop` or `use_desktop`.
std::mutex desktop_mutex;
std::optional<Desktop> installed;

// Returns a copy whose shared pointers keep its parts alive, so a `use_desktop` during an
// insertion does not swap parts under it.
Desktop the_desktop() {
  std::lock_guard lock(desktop_mutex);
  if (!installed) {
    installed = Desktop{std::shared_ptr<platform::x11::FrontApp>(platform::x11::x11_front_app()),
                        std::shared_ptr<platform::x11::FocusProbe>(platform::x11::no_focus_probe()),
                        std::shared_ptr<platform::x11::KeyboardPaste>(platform::x11::xtest_keyboard_paste())};
  }
  return *installed;
}

// True only when both pids are known and differ: then 100, now 200 gives true; an absent pid on
// either side gives false, so a take without a front process never counts as moved.
bool moved(const std::optional<FrontApp>& then, const platform::x11::FrontWindow& now) {
  return then && then->pid && now.pid && *then->pid != *now.pid;
}

}  // namespace

void use_desktop(Desktop desktop) {
  std::lock_guard lock(desktop_mutex);
  installed = std::move(desktop);
}

// Exact, case-sensitive match against the table: "axbutton" and "" are not listed, and an absent
// role gives false, so the paste still happens.
bool Focus::clearly_not_a_field() const {
  static constexpr std::array<std::string_view, 13> roles = {
      "AXRow",     "AXList",     "AXMenu",     "AXTable",     "AXImage",       "AXButton",      "AXSlider",
      "AXOutline", "AXMenuItem", "AXCheckBox", "AXScrollBar", "AXRadioButton", "AXPopUpButton"};
  if (!role) return false;
  for (auto r : roles)
    if (*role == r) return true;
  return false;
}

namespace front {
// Keeps only the name and pid of the X11 window; instance and class are dropped.
FrontApp frontmost() {
  auto w = the_desktop().front->frontmost();
  return {std::move(w.name), w.pid};
}
}  // namespace front

namespace desktop {
Focus focused_element(std::optional<std::int32_t> pid) { return {the_desktop().focus->focused_role(pid)}; }
std::uint16_t keycode_for_v() { return the_desktop().keys->keycode_for_v(); }
}  // namespace desktop

Inserter::Inserter(InsertHooks hooks, std::shared_ptr<std::atomic<std::uint16_t>> v_key_cell)
    : hooks_(std::move(hooks)), v_key_(std::move(v_key_cell)) {
  // Without a shared cell the inserter makes its own, seeded with the default code, so `v_key_` is
  // never null afterwards.
  if (!v_key_) v_key_ = std::make_shared<std::atomic<std::uint16_t>>(platform::x11::default_v_key);
}

std::optional<std::string> Inserter::last_text() const {
  std::lock_guard lock(last_mutex_);
  return last_text_;
}

// Drops feedback once closed. A take's feedback needs `current()` to equal it (take 4 under
// current 5 is silent), and paste-last feedback needs no take in progress.
void Inserter::feedback(std::optional<std::uint64_t> take, const std::string& state, base::json::Ordered extra) {
  if (hooks_.closed && hooks_.closed()) return;
  if (take) {
    if (hooks_.current && hooks_.current() != *take) return;  // a newer take owns the overlay
  } else if (hooks_.active && hooks_.active()) {
    return;  // paste-last does not speak over a take in progress
  }
  if (hooks_.overlay) hooks_.overlay(state, std::move(extra));
}

void Inserter::insert(const std::string& text, const std::optional<FrontApp>& front,
                      std::optional<std::uint64_t> take, bool cut) {
  auto closed = [this] { return hooks_.closed && hooks_.closed(); };
  if (closed()) return;
  // One insertion at a time, each through its hold, so a second paste never
  // saves the first one's text in place of the user's content.
  std::lock_guard paste(paste_lock_);
  // Checked again after the lock, since waiting out another insertion's hold can take about 1.5 s,
  // during which the engine may close.
  if (closed()) return;
  {
    std::lock_guard lock(last_mutex_);
    // Stored before any branch that only copies, so paste-last repeats a text even when it was
    // merely copied.
    last_text_ = text;
  }
  const Desktop d = the_desktop();
  // Copy-only path with no hold: "moved" appears only when true and "cut" always, e.g.
  // {"moved":true,"cut":true}.
  auto copy = [&](bool was_moved) {
    (void)clipboard::copy_plain(text);
    base::json::Ordered extra = base::json::Ordered::object();
    if (was_moved) extra["moved"] = true;
    extra["cut"] = cut;
    feedback(take, "copied", std::move(extra));
  };

  if (moved(front, d.front->frontmost())) return copy(true);
  if (Focus{d.focus->focused_role(front ? front->pid : std::nullopt)}.clearly_not_a_field()) return copy(false);
  const std::uint16_t v_key = current_v_key();
  // The user may have switched windows while the key code was looked up.
  const auto now = d.front->frontmost();
  if (moved(front, now)) return copy(true);

  auto hold = clipboard::put_and_hold(text);
  if (!hold) return;  // exiting: nothing pasted, nothing shown
  // The front window's instance and class decide whether `post_paste` is told it targets a
  // terminal.
  if (!d.keys->post_paste(v_key, platform::x11::is_terminal_class(now.instance, now.class_name))) {
    // No paste went out: the text stays on the clipboard and is said to be
    // there, never "inserted".
    clipboard::restore_held(*hold);
    return copy(false);
  }
  base::json::Ordered extra = base::json::Ordered::object();
  extra["cut"] = cut;
  // Sent before the hold's sleep, so the overlay changes as soon as the key is posted.
  feedback(take, "inserted", std::move(extra));
  base::clock().sleep_for(hold_time);
  // Still under the paste lock: the next insertion cannot save this text as the user's content. A
  // restore only happens while the clipboard is unchanged since the hold.
  clipboard::restore_held(*hold);
}

void Inserter::paste_last() {
  auto text = last_text();
  if (!text) return;
  // The job holds a shared pointer to the inserter so it outlives this call; with no front app and
  // no take, the text is never "moved", and feedback is shown only while idle.
  auto job = [self = shared_from_this(), text = std::move(*text)] {
    self->insert(text, std::nullopt, std::nullopt, false);
  };
  if (hooks_.spawn)
    hooks_.spawn(std::move(job));
  else
    base::runtime().spawn_blocking(std::move(job));
}

std::uint16_t Inserter::current_v_key() {
  if (!hooks_.run_on_main) {
    v_key_->store(desktop::keycode_for_v());
    return v_key_->load();
  }
  // The promise is shared with the posted function so it can still be set after this call has
  // stopped waiting and returned.
  auto promise = std::make_shared<std::promise<std::uint16_t>>();
  auto answer = promise->get_future();
  const bool posted = hooks_.run_on_main([promise] {
    try {
      promise->set_value(desktop::keycode_for_v());
    } catch (...) {
    }
  });
  // Unanswered in time: the code last known serves.
  if (posted && answer.wait_for(main_thread_wait) == std::future_status::ready) v_key_->store(answer.get());
  return v_key_->load();
}

}  // namespace dictation
