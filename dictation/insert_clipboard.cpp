#include "dictation/insert_clipboard.hpp"

#include <fmt/format.h>
#include <poll.h>

#include <filesystem>
#include <mutex>
#include <utility>

#include "base/app_location.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"
#include "base/process.hpp"

#ifndef QUELLON_BUILD_BIN_DIR
#error "QUELLON_BUILD_BIN_DIR must name the build's program folder"
#endif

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
  // keeps it. It gets a short while of its own. Without one, our keeper
  // program serves it until another program takes the clipboard.
  if (c->hand_over(500ms)) return;
  auto content = c->owned_content();
  if (!content.empty()) keep_after_exit(content);
}

bool keep_after_exit(const platform::clipboard::Content& content) {
  std::optional<std::filesystem::path> keeper;
  for (const auto& candidate : base::app_location::beside_program(keeper_program, QUELLON_BUILD_BIN_DIR)) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) {
      keeper = candidate;
      break;
    }
  }
  if (!keeper) {
    base::log::warn(fmt::format("[dictation] {} が見つからないため、終了後のクリップボードは保たれない", keeper_program));
    return false;
  }
  base::SpawnOptions options;
  options.in = base::Stdio::pipe;
  options.out = base::Stdio::pipe;
  options.err = base::Stdio::null;
  auto child = base::spawn({keeper->string()}, options);
  if (!child) {
    base::log::warn(fmt::format("[dictation] クリップボードを預けられなかった: {}", child.error()));
    return false;
  }
  const bool sent = child->write_stdin(platform::clipboard::encode_content(content)).ok();
  child->close_stdin();
  // The first process leaves at once; the keeper it started says "ok" once
  // it owns the clipboard.
  std::string said;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while (sent && said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{child->stdout_fd(), POLLIN, 0};
    (void)::poll(&p, 1, 100);
    if (!child->read_available(child->stdout_fd(), said)) break;
  }
  (void)child->wait_for(1s);
  if (said != "ok\n") {
    base::log::warn("[dictation] クリップボードを預けられなかった");
    return false;
  }
  return true;
}

}  // namespace dictation::clipboard
