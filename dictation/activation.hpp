#pragma once
// Voice dictation switched on and off for the whole process: what a running
// dictation is made of (the engine on a thread of its own, its command
// channel, the hotkey, the key tap once the desktop lets us watch keys), the
// user's token that outlives activations, and the generation number by which
// the threads of an earlier activation notice that they are stale and end.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "dictation/app_handle.hpp"
#include "dictation/engine.hpp"
#include "dictation/event_tap.hpp"
#include "dictation/keys.hpp"

namespace dictation {

struct Running {
  Engine engine;
  std::shared_ptr<CmdChannel> commands;
  std::shared_ptr<SharedHotkey> hotkey;
  std::uint64_t generation = 0;
  std::unique_ptr<TapHandle> tap;  // empty until the key tap is installed
  // Requested when the dictation is taken apart: ends the wait for the tap.
  std::stop_source stop;
};

struct RunningSlot {
  std::mutex mutex;
  std::optional<Running> value;
};
struct TokenSlot {
  std::mutex mutex;
  std::optional<std::string> value;
};

// Lock order: `TOKEN` is never held while `RUNNING` is taken. Both live
// until the process is gone: threads of a dictation still running at exit
// may reach them after static destruction has begun.
extern RunningSlot& RUNNING;
extern TokenSlot& TOKEN;
extern std::atomic<std::uint64_t> GENERATION;

// Builds a running dictation, or re-applies hotkey and sound to the running
// one. Waits for the main thread (the V key's code), so it must not be
// called there.
void activate(std::shared_ptr<AppHandle> app, const std::string& hotkey, bool sound);
// Takes the running dictation apart; nothing when inactive.
void deactivate();
void set_hotkey(const std::string& name);
void set_sound(bool on);
// Stores the user's token (none clears it) and hands it to the running
// backend client.
void set_token(std::optional<std::string> token);
// A meeting recording is starting: the microphone is closed at once and a
// take in progress is cancelled; dictation stays on.
void cancel_for_recording();
bool is_active();
std::optional<std::uint64_t> running_generation();

// Whether this process may watch and send keys on the desktop: the X
// display is reachable and has the XInput and XTest extensions. There is
// nothing to ask the user for on X11.
bool accessibility_trusted();

}  // namespace dictation
