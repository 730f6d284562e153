#pragma once
// The dictation hotkey and the gesture machine that turns the key tap's
// events into the engine's decisions: start a take, latch it hands-free,
// finish, cancel or abort it.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace dictation {

// What the key tap reports (one byte, in this order).
enum class TapEvent : std::uint8_t {
  HotkeyDown = 0,
  HotkeyUp = 1,
  Escape = 2,      // Escape pressed while a take or gesture is in progress
  OtherInput = 3,  // another key or a mouse button pressed while the hotkey is down
  PasteLast = 4,   // Control+Super+V, at the release of V
};

// The watched key. The stored names stay "fn" and "right_option"; on X11
// they mean the keys of one table (`hotkey_keys`): "fn" sends nothing on PC
// keyboards, so it is the right Control key; "right_option" is the right Alt
// key, also when the layout makes it AltGr. Left Alt never counts.
struct Hotkey {
  std::string name = "fn";
  // Key symbols (X keysym values) that stand for the key.
  std::vector<std::uint32_t> keysyms;
  // Whether ISO_Level3_Shift counts, and then only on the right Alt position.
  bool level3_on_right_alt = false;

  static Hotkey from_name(std::string_view name);
};

// One row of the mapping table, with the key names the settings show.
struct HotkeyKeys {
  std::string_view name;
  std::string_view linux_key;  // for the settings UI
  std::vector<std::uint32_t> keysyms;
  bool level3_on_right_alt;
};
const std::vector<HotkeyKeys>& hotkey_keys();

// The hotkey shared between its writer (settings) and the tap, which copies
// it under the read lock; a change takes effect on the next event.
struct SharedHotkey {
  explicit SharedHotkey(Hotkey h) : value(std::move(h)) {}
  Hotkey get() const {
    std::shared_lock lock(mutex);
    return value;
  }
  void set(Hotkey h) {
    std::unique_lock lock(mutex);
    value = std::move(h);
    ++version;
  }
  std::uint64_t current_version() const {
    std::shared_lock lock(mutex);
    return version;
  }
  mutable std::shared_mutex mutex;
  Hotkey value;
  std::uint64_t version = 0;
};

enum class KeyAction { Start, Latch, Finish, Cancel, Abort };

// The gesture state. Times are durations from a fixed origin (the engine
// passes each event's time minus the start of its loop).
class Keys {
 public:
  using Time = std::chrono::nanoseconds;
  // A press held this long or longer is push-to-talk; shorter latches.
  static constexpr Time hold = std::chrono::milliseconds(400);

  enum class State { Idle, Held, Latched, LatchedPressed };

  std::optional<KeyAction> feed(TapEvent event, Time at);

  State state() const { return state_; }
  // The engine drops a gesture this way (for example when a take ends by
  // itself).
  void reset() { state_ = State::Idle; }

 private:
  State state_ = State::Idle;
  Time since_{0};
  bool other_input_ = false;  // LatchedPressed: another key or click during this press
};

}  // namespace dictation
