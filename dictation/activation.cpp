#include "dictation/activation.hpp"

#include <fmt/format.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/service_config.hpp"
#include "dictation/insert.hpp"
#include "dictation/timing.hpp"

// 1 in a build configured with QUELLON_TEST_HOOKS=ON (set by CMake): only
// that build lets the tests replace the trust check and the engine's parts
// (the functions activation_test_support.hpp declares for them).
#ifndef QUELLON_TEST_HOOKS
#define QUELLON_TEST_HOOKS 0
#endif

// Xlib last: its macros (Status, None) clash with our names.
#include "platform/x11/x11_library.hpp"

namespace dictation {

using namespace std::chrono_literals;

RunningSlot& RUNNING = *new RunningSlot;
TokenSlot& TOKEN = *new TokenSlot;
std::atomic<std::uint64_t> GENERATION{0};

namespace {

// How long activation waits for the main thread to look the V key up; a
// main thread that is busy or gone leaves the default code.
constexpr auto key_lookup_wait = 2s;
// The wait thread looks again this often while the desktop refuses us.
constexpr auto trust_poll = 2s;
// The keep-fresh task's period.
constexpr auto keep_fresh_period = 20s;

#if QUELLON_TEST_HOOKS
// The tests' replacements; kept for the life of the process like the slots
// above.
struct Hooks {
  std::mutex mutex;
  std::function<bool()> trust_probe;
  std::function<EngineParts()> engine_parts;
};
Hooks& hooks = *new Hooks;
std::atomic<std::uint64_t> installed_taps{0};
#endif

EngineParts base_parts() {
#if QUELLON_TEST_HOOKS
  std::function<EngineParts()> make;
  {
    std::lock_guard lock(hooks.mutex);
    make = hooks.engine_parts;
  }
  if (make) return make();
#endif
  return EngineParts{};
}

// Only core requests: the extension libraries keep per-display records in
// process-wide lists that connections opened and closed on several threads
// at once (the status, the wait thread, the tap) would race over. The tap
// checks the XInput version itself when it opens.
bool real_trust_check() {
  auto library = platform::x11::x11_library();
  if (!library) {
    base::log::warn("[dictation] " + library.error());
    return false;
  }
  const auto& x11 = **library;
  Display* display = x11.XOpenDisplay(nullptr);
  if (!display) return false;
  int opcode = 0, event = 0, error = 0;
  const bool ok = x11.XQueryExtension(display, "XInputExtension", &opcode, &event, &error) &&
                  x11.XQueryExtension(display, "XTEST", &opcode, &event, &error);
  x11.XCloseDisplay(display);
  return ok;
}

// The code that types "v", looked up on the main thread as the keyboard
// layout belongs to it.
std::uint16_t v_key_from_main(AppHandle& app) {
  auto promise = std::make_shared<std::promise<std::uint16_t>>();
  auto answer = promise->get_future();
  const bool queued = app.run_on_main([promise] {
    try {
      promise->set_value(desktop::keycode_for_v());
    } catch (...) {
    }
  });
  if (!queued || answer.wait_for(key_lookup_wait) != std::future_status::ready) return platform::x11::default_v_key;
  try {
    return answer.get();
  } catch (...) {
    // The job was dropped without answering.
    return platform::x11::default_v_key;
  }
}

void stop_tap(std::unique_ptr<TapHandle> tap) {
  if (tap) tap->stop();
}

// Waits until the desktop lets us watch keys, then installs the tap for
// `generation`; ends when that generation is no longer the running one.
void wait_and_tap(std::shared_ptr<SharedHotkey> hotkey, std::shared_ptr<std::atomic<std::uint16_t>> v_key_cell,
                  std::shared_ptr<ActiveFlag> active, std::shared_ptr<CmdChannel> commands,
                  std::uint64_t generation) {
  while (!accessibility_trusted()) {
    std::this_thread::sleep_for(scaled(trust_poll));
    if (running_generation() != generation) return;
  }
  // Switched off (or off and on) before this thread first looked.
  if (running_generation() != generation) return;
  auto tap = spawn_event_tap(std::move(hotkey), std::move(v_key_cell), std::move(active),
                             [commands](TapEvent e) { commands->send(Cmd::key(e, std::chrono::steady_clock::now())); });
  if (!tap) {
    base::log::warn(fmt::format("[dictation] {}", tap.error()));
    return;
  }
#if QUELLON_TEST_HOOKS
  installed_taps.fetch_add(1);
#endif
  std::unique_ptr<TapHandle> stale;
  {
    std::lock_guard lock(RUNNING.mutex);
    if (RUNNING.value && RUNNING.value->generation == generation)
      RUNNING.value->tap = std::move(*tap);
    else
      stale = std::move(*tap);
  }
  if (!stale) return;
  // Stopping a tap clears `TAP_RUNNING`, which speaks for the tap of the
  // newer dictation too when it has one already.
  stop_tap(std::move(stale));
  std::lock_guard lock(RUNNING.mutex);
  if (RUNNING.value && RUNNING.value->tap) TAP_RUNNING.store(true);
}

void keep_fresh(backend::Client client, std::uint64_t generation) {
  if (client.has_token()) (void)client.prefetch();
  for (;;) {
    std::this_thread::sleep_for(scaled(keep_fresh_period));
    if (running_generation() != generation) return;
    client.refresh_if_recent();
  }
}

}  // namespace

bool accessibility_trusted() {
#if QUELLON_TEST_HOOKS
  std::function<bool()> probe;
  {
    std::lock_guard lock(hooks.mutex);
    probe = hooks.trust_probe;
  }
  if (probe) return probe();
#endif
  return real_trust_check();
}

#if QUELLON_TEST_HOOKS
void use_trust_probe(std::function<bool()> probe) {
  std::lock_guard lock(hooks.mutex);
  hooks.trust_probe = std::move(probe);
}

void use_engine_parts(std::function<EngineParts()> make) {
  std::lock_guard lock(hooks.mutex);
  hooks.engine_parts = std::move(make);
}

std::uint64_t taps_installed() { return installed_taps.load(); }
#endif

void activate(std::shared_ptr<AppHandle> app, const std::string& hotkey, bool sound) {
  if (is_active()) {
    set_hotkey(hotkey);
    set_sound(sound);
    return;
  }
  const std::uint16_t v_key = v_key_from_main(*app);
  const std::uint64_t generation = GENERATION.fetch_add(1) + 1;
  auto commands = std::make_shared<CmdChannel>();

  backend::Client client(base::service_config::backend_url());
  {
    std::lock_guard lock(TOKEN.mutex);
    client.set_token(TOKEN.value);
  }
  auto v_key_cell = std::make_shared<std::atomic<std::uint16_t>>(v_key);
  EngineParts parts = base_parts();
  parts.v_key_cell = v_key_cell;
  parts.commands = commands;
  Engine engine(std::move(app), client, std::move(parts));
  engine.set_sound(sound);
  auto shared_hotkey = std::make_shared<SharedHotkey>(Hotkey::from_name(hotkey));

  {
    std::lock_guard lock(RUNNING.mutex);
    // Another activation finished first: it is the one that runs.
    if (RUNNING.value) return;
    RUNNING.value = Running{engine, commands, shared_hotkey, generation, nullptr};
  }

  base::runtime().spawn_thread([engine, commands] { engine.run(commands); });
  base::runtime().spawn_thread([shared_hotkey, v_key_cell, active = engine.active(), commands, generation] {
    wait_and_tap(shared_hotkey, v_key_cell, active, commands, generation);
  });
  base::runtime().spawn_thread([client, generation] { keep_fresh(client, generation); });
  base::log::info("[dictation] 音声入力を有効にした");
}

void deactivate() {
  std::optional<Running> running;
  {
    std::lock_guard lock(RUNNING.mutex);
    running = std::move(RUNNING.value);
    RUNNING.value.reset();
  }
  if (!running) return;
  stop_tap(std::move(running->tap));
  running->engine.close();
  running->engine.client().set_token(std::nullopt);
  running->commands->send(Cmd::of(Cmd::Kind::Shutdown));
  running->engine.mic()->force_close();
  base::log::info("[dictation] 音声入力を止めた");
}

void set_hotkey(const std::string& name) {
  std::lock_guard lock(RUNNING.mutex);
  if (RUNNING.value) RUNNING.value->hotkey->set(Hotkey::from_name(name));
}

void set_sound(bool on) {
  std::lock_guard lock(RUNNING.mutex);
  if (RUNNING.value) RUNNING.value->engine.set_sound(on);
}

void set_token(std::optional<std::string> token) {
  {
    std::lock_guard lock(TOKEN.mutex);
    TOKEN.value = token;
  }
  std::optional<backend::Client> client;
  {
    std::lock_guard lock(RUNNING.mutex);
    if (!RUNNING.value) return;
    RUNNING.value->engine.client().set_token(std::move(token));
    client = RUNNING.value->engine.client();
  }
  base::runtime().spawn_thread([client = std::move(*client)] { client.refresh_if_recent(); });
}

void cancel_for_recording() {
  std::shared_ptr<CmdChannel> commands;
  std::shared_ptr<mic::WarmMic> mic;
  {
    std::lock_guard lock(RUNNING.mutex);
    if (!RUNNING.value) return;
    commands = RUNNING.value->commands;
    mic = RUNNING.value->engine.mic();
  }
  mic->force_close();
  commands->send(Cmd::of(Cmd::Kind::CancelForRecording));
}

bool is_active() {
  std::lock_guard lock(RUNNING.mutex);
  return RUNNING.value.has_value();
}

std::optional<std::uint64_t> running_generation() {
  std::lock_guard lock(RUNNING.mutex);
  if (!RUNNING.value) return std::nullopt;
  return RUNNING.value->generation;
}

}  // namespace dictation
