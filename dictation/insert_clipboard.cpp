#include "dictation/insert_clipboard.hpp"

#include <mutex>
#include <utility>

#include "base/clock.hpp"

namespace dictation::clipboard {

namespace {

using namespace std::chrono_literals;
using platform::clipboard::Clipboard;

// Lock order: EXITING first, then PENDING. EXITING is held across every
// clipboard write here, so the exit path cannot interleave with one.
std::mutex exiting_mutex;
bool EXITING = false;

struct Pending {
  Saved saved;
  std::chrono::steady_clock::time_point since;
};
std::mutex pending_mutex;
std::optional<Pending> PENDING;

std::mutex backend_mutex;
std::shared_ptr<Clipboard> backend;
bool backend_tried = false;

std::shared_ptr<Clipboard> board() {
  std::lock_guard lock(backend_mutex);
  if (!backend && !backend_tried) {
    backend_tried = true;
    std::string why;
    backend = platform::clipboard::x11_clipboard(why);
  }
  return backend;
}

// Without opening one: at exit, a clipboard never used holds nothing of ours.
std::shared_ptr<Clipboard> opened() {
  std::lock_guard lock(backend_mutex);
  return backend;
}

void restore_on(Clipboard& c, Saved saved) {
  if (c.change_count() != saved.change_count) return;  // newer content stays
  (void)c.write(std::move(saved.items));
}

}  // namespace

bool holding() {
  std::lock_guard lock(pending_mutex);
  return PENDING.has_value();
}

bool copy_plain(const std::string& text) {
  std::lock_guard exiting(exiting_mutex);
  if (EXITING) return false;
  auto c = board();
  if (!c) return false;
  (void)c->write(platform::clipboard::text_content(text));
  return true;
}

std::optional<Hold> put_and_hold(const std::string& text) {
  std::lock_guard exiting(exiting_mutex);
  if (EXITING) return std::nullopt;
  auto c = board();
  if (!c) return std::nullopt;
  Saved saved;
  saved.items = c->read_all();
  auto content = platform::clipboard::text_content(text);
  content.push_back({transient_marker, "", "", 8});
  content.push_back({generated_marker, "", "", 8});
  saved.change_count = c->write(std::move(content));
  const Hold hold = saved.change_count;
  std::lock_guard pending(pending_mutex);
  PENDING = Pending{std::move(saved), base::clock().steady_now()};  // an older hold is dropped
  return hold;
}

void restore_held(Hold hold) {
  std::lock_guard exiting(exiting_mutex);
  std::optional<Pending> taken;
  {
    std::lock_guard pending(pending_mutex);
    if (PENDING && PENDING->saved.change_count == hold) {
      taken = std::move(PENDING);
      PENDING.reset();
    }
  }
  if (taken) restore(std::move(taken->saved));
}

void restore(Saved saved) {
  auto c = board();
  if (c) restore_on(*c, std::move(saved));
}

void restore_held_on_exit(std::chrono::milliseconds wait) {
  std::optional<Pending> taken;
  {
    std::lock_guard exiting(exiting_mutex);
    EXITING = true;
    std::lock_guard pending(pending_mutex);
    taken = std::move(PENDING);
    PENDING.reset();
  }
  auto c = opened();
  if (!c) return;
  if (taken) {
    const auto age = base::clock().steady_now() - taken->since;
    if (age < wait) base::clock().sleep_for(wait - age);
    restore_on(*c, std::move(taken->saved));
  }
  // Our content would vanish with us; a clipboard manager, when one runs,
  // keeps it. It gets a short while of its own.
  (void)c->hand_over(500ms);
}

}  // namespace dictation::clipboard
