#pragma once
// The key tap: watches the hotkey, Escape, other keys, mouse buttons and
// Control+Super+V in every X client, through XInput2 raw events on the root
// window, on the thread "dictation-event-tap" with a display connection of
// its own. Raw events cannot be swallowed, so the tap holds passive grabs for
// what it must keep from the window in front: Escape (any modifiers) only
// while the engine's `active` flag is set, and Control+Super+V always.
// Wayland sessions without XWayland are not supported.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "dictation/keys.hpp"

namespace dictation {

// The engine's `active` flag (a take live or a gesture in progress). The tap
// grabs Escape only while it is set, so setting it wakes the tap.
class ActiveFlag {
 public:
  ActiveFlag();
  ~ActiveFlag();
  ActiveFlag(const ActiveFlag&) = delete;
  ActiveFlag& operator=(const ActiveFlag&) = delete;

  void set(bool on);
  bool get() const { return value_.load(std::memory_order_acquire); }
  // Readable after every change; the tap drains it.
  int wake_fd() const { return fd_; }

 private:
  std::atomic<bool> value_{false};
  int fd_ = -1;
};

// True from the moment a tap is listening until it is stopped.
extern std::atomic<bool> TAP_RUNNING;

// Called on the tap thread for every event; must not block.
using TapSink = std::function<void(TapEvent)>;

class TapHandle {
 public:
  struct Shared;
  TapHandle(std::shared_ptr<Shared> shared, std::thread thread);
  ~TapHandle();
  TapHandle(const TapHandle&) = delete;
  TapHandle& operator=(const TapHandle&) = delete;

  // Ends the tap: its grabs go, `TAP_RUNNING` is cleared and the thread has
  // ended when this returns. Idempotent.
  void stop();

  // Whether the Escape grab is in place (tests wait for it after flipping
  // the active flag).
  bool escape_grabbed() const;
  // The key code the Control+Super+V grab is on (0: none).
  std::uint16_t paste_last_key() const;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// The message when no tap can be had (no X display, no XInput2).
inline constexpr const char* tap_creation_failed = "キーの監視を作れませんでした (アクセシビリティの許可が要ります)";

// Why no tap could be had: the step of setting it up that failed, and what
// the system said about it (empty when it said nothing).
struct TapFailure {
  std::string step;
  std::string detail;
  // `tap_creation_failed`, then the step and the detail, for the log.
  std::string text() const;
};

// Installs the tap on a new thread and waits for it to report. The V-key
// cell holds the key code that types "v" in the current layout.
base::Result<std::unique_ptr<TapHandle>, TapFailure> spawn_event_tap(
    std::shared_ptr<SharedHotkey> hotkey, std::shared_ptr<std::atomic<std::uint16_t>> v_key_cell,
    std::shared_ptr<ActiveFlag> active, TapSink sink);

}  // namespace dictation
