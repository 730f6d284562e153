#include "dictation/activation.hpp"

#include <fmt/format.h>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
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
// A tap that could not be made is tried again after `tap_retry_first`, then
// after twice as long as the time before, up to `tap_retry_longest`.
constexpr auto tap_retry_first = 2s;
constexpr auto tap_retry_longest = 30s;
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

struct CloseDisplay {
  void operator()(Display* display) const {
    if (auto library = platform::x11::x11_library()) (*library)->XCloseDisplay(display);
  }
};
// A connection to the X display, closed when it goes.
using Connection = std::unique_ptr<Display, CloseDisplay>;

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

// The connection on which the display was found to let us watch keys, or
// none when it does not. Only core requests: the extension libraries keep
// per-display records in process-wide lists that connections opened and
// closed on several threads at once (the status, the wait thread, the tap)
// would race over. The tap checks the XInput version itself when it opens.
std::optional<Connection> real_trust_check() {
  auto library = platform::x11::x11_library();
  if (!library) {
    base::log::warn("[dictation] " + library.error());
    return std::nullopt;
  }
  const auto& x11 = **library;
  Connection display(x11.XOpenDisplay(nullptr));
  if (!display) return std::nullopt;
  int opcode = 0, event = 0, error = 0;
  if (!x11.XQueryExtension(display.get(), "XInputExtension", &opcode, &event, &error) ||
      !x11.XQueryExtension(display.get(), "XTEST", &opcode, &event, &error))
    return std::nullopt;
  return display;
}

// The trust check, keeping the connection it was made on (none under a
// test's probe).
std::optional<Connection> trusted_connection() {
#if QUELLON_TEST_HOOKS
  std::function<bool()> probe;
  {
    std::lock_guard lock(hooks.mutex);
    probe = hooks.trust_probe;
  }
  if (probe) return probe() ? std::optional<Connection>(Connection()) : std::nullopt;
#endif
  return real_trust_check();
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

// Waits `d` (scaled) unless `stop` is requested first; false when it was.
bool pause(const std::stop_token& stop, std::chrono::nanoseconds d) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_for(lock, stop, scaled(d), [] { return false; });
  return !stop.stop_requested();
}

// Says that a tap could not be made without a line for every attempt: the
// first failure, one whose step differs from the last one's, and the 2nd,
// 4th, 8th... in a row.
class TapFailureLog {
 public:
  void failed(const TapFailure& failure, std::chrono::nanoseconds next_try) {
    ++failures_;
    const bool changed = failure.step != last_step_;
    last_step_ = failure.step;
    if (!changed && (failures_ & (failures_ - 1)) != 0) return;
    base::log::warn(fmt::format("[dictation] {} ({} 回目、{} 秒後に再試行します)", failure.text(), failures_,
                                std::chrono::duration_cast<std::chrono::seconds>(next_try).count()));
  }
  void listening() const {
    if (failures_) base::log::info(fmt::format("[dictation] キーの監視を作れました ({} 回失敗した後)", failures_));
  }

 private:
  std::uint64_t failures_ = 0;
  std::string last_step_;
};

// Waits until the desktop lets us watch keys, then installs the tap for
// `generation`, trying again while it cannot be made; ends when `stop` is
// requested.
void wait_and_tap(std::shared_ptr<SharedHotkey> hotkey, std::shared_ptr<std::atomic<std::uint16_t>> v_key_cell,
                  std::shared_ptr<ActiveFlag> active, std::shared_ptr<CmdChannel> commands,
                  std::uint64_t generation, std::stop_token stop) {
  pthread_setname_np(pthread_self(), "dictation-wait");
  TapFailureLog failures;
  std::chrono::nanoseconds retry = tap_retry_first;
  std::unique_ptr<TapHandle> made;
  for (;;) {
    // The check's connection stays open until the tap has its own. An X
    // server resets when its last client leaves (Xorg and Xvfb unless told
    // -noreset; an XWayland started on demand may end instead) and drops
    // the connections still being set up then. Where this program is the
    // only client, that was the tap's whenever the check's connection
    // closed just before it connected, or another thread's short one (the
    // window in front, the status) closed while it did.
    std::optional<Connection> checked;
    while (!(checked = trusted_connection()))
      if (!pause(stop, trust_poll)) return;
    if (stop.stop_requested()) return;
    auto tap = spawn_event_tap(hotkey, v_key_cell, active, [commands](TapEvent e) {
      commands->send(Cmd::key(e, std::chrono::steady_clock::now()));
    });
    checked.reset();
    if (tap) {
      made = std::move(*tap);
      break;
    }
    failures.failed(tap.error(), retry);
    if (!pause(stop, retry)) return;
    retry = std::min<std::chrono::nanoseconds>(retry * 2, tap_retry_longest);
  }
  failures.listening();
#if QUELLON_TEST_HOOKS
  installed_taps.fetch_add(1);
#endif
  std::unique_ptr<TapHandle> stale;
  {
    std::lock_guard lock(RUNNING.mutex);
    if (RUNNING.value && RUNNING.value->generation == generation)
      RUNNING.value->tap = std::move(made);
    else
      stale = std::move(made);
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

bool accessibility_trusted() { return trusted_connection().has_value(); }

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

  std::stop_source stop;
  {
    std::lock_guard lock(RUNNING.mutex);
    // Another activation finished first: it is the one that runs.
    if (RUNNING.value) return;
    RUNNING.value = Running{engine, commands, shared_hotkey, generation, nullptr, stop};
  }

  base::runtime().spawn_thread([engine, commands] { engine.run(commands); });
  base::runtime().spawn_thread(
      [shared_hotkey, v_key_cell, active = engine.active(), commands, generation, stop = stop.get_token()] {
        wait_and_tap(shared_hotkey, v_key_cell, active, commands, generation, stop);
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
  running->stop.request_stop();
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
