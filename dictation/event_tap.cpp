#include "dictation/event_tap.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XKBstr.h>
#include <X11/keysym.h>
#include <X11/Xutil.h>

#include "platform/x11/own_keys.hpp"
#include "platform/x11/x11_library.hpp"

namespace dictation {

std::atomic<bool> TAP_RUNNING{false};

namespace {

// Xlib and its input extension, both loaded.
struct TapLibraries {
  const platform::x11::X11Api& x11;
  const platform::x11::XiApi& xi;
};

// Both libraries, or why the tap cannot run, naming the one that did not
// load.
base::Result<TapLibraries> tap_libraries() {
  auto x11 = platform::x11::x11_library();
  if (!x11) return base::err(x11.error());
  auto xi = platform::x11::xi_library();
  if (!xi) return base::err(xi.error());
  return TapLibraries{**x11, **xi};
}

void drain(int fd) {
  std::uint64_t n;
  while (::read(fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
  }
}

void poke(int fd) {
  const std::uint64_t one = 1;
  // A full counter still leaves the descriptor readable.
  [[maybe_unused]] auto r = ::write(fd, &one, sizeof one);
}

}  // namespace

ActiveFlag::ActiveFlag() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ActiveFlag::~ActiveFlag() {
  if (fd_ >= 0) ::close(fd_);
}

void ActiveFlag::set(bool on) {
  if (value_.exchange(on, std::memory_order_acq_rel) != on && fd_ >= 0) poke(fd_);
}

struct TapHandle::Shared {
  Shared() : stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Shared() {
    if (stop_fd >= 0) ::close(stop_fd);
  }
  std::atomic<bool> stop{false};
  int stop_fd;
  std::atomic<bool> escape_grabbed{false};
  std::atomic<std::uint16_t> paste_last_key{0};
};

TapHandle::TapHandle(std::shared_ptr<Shared> shared, std::thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread)) {}

TapHandle::~TapHandle() { stop(); }

void TapHandle::stop() {
  shared_->stop.store(true, std::memory_order_release);
  TAP_RUNNING.store(false, std::memory_order_release);
  poke(shared_->stop_fd);
  if (thread_.joinable()) thread_.join();
}

bool TapHandle::escape_grabbed() const { return shared_->escape_grabbed.load(std::memory_order_acquire); }
std::uint16_t TapHandle::paste_last_key() const { return shared_->paste_last_key.load(std::memory_order_acquire); }

namespace {

// Everything the tap thread owns. Only that thread touches it.
class Tap {
 public:
  Tap(const TapLibraries& libraries, std::shared_ptr<TapHandle::Shared> shared,
      std::shared_ptr<SharedHotkey> hotkey, std::shared_ptr<std::atomic<std::uint16_t>> v_key,
      std::shared_ptr<ActiveFlag> active, TapSink sink)
      : x11_(libraries.x11),
        xi_(libraries.xi),
        shared_(std::move(shared)),
        hotkey_(std::move(hotkey)),
        v_key_(std::move(v_key)),
        active_(std::move(active)),
        sink_(std::move(sink)) {}

  ~Tap() {
    if (display_) {
      set_escape_grab(false);
      set_paste_grab(0);
      x11_.XCloseDisplay(display_);
    }
  }

  // Nothing when the tap is set up, else the step that failed.
  std::optional<TapFailure> open() {
    const char* name = std::getenv("DISPLAY");
    errno = 0;
    display_ = x11_.XOpenDisplay(nullptr);
    if (!display_) {
      // Xlib gives no reason; the last system error is the connection's.
      const int cause = errno;
      return TapFailure{fmt::format("XOpenDisplay(\"{}\")", name ? name : ""), cause ? std::strerror(cause) : ""};
    }
    int event, error;
    if (!x11_.XQueryExtension(display_, "XInputExtension", &xi_opcode_, &event, &error))
      return TapFailure{"XQueryExtension(\"XInputExtension\")", "the server has no XInput"};
    // Raw events reach every client that selects them, grabs or not, from
    // version 2.1 on.
    int major = 2, minor = 2;
    if (const int status = xi_.XIQueryVersion(display_, &major, &minor); status != Success)
      return TapFailure{"XIQueryVersion", fmt::format("status {}", status)};
    if (major == 2 && minor < 1)
      return TapFailure{"XIQueryVersion", fmt::format("the server has XInput {}.{}, 2.1 is needed", major, minor)};
    root_ = DefaultRootWindow(display_);

    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    XISetMask(bits.data(), XI_RawKeyPress);
    XISetMask(bits.data(), XI_RawKeyRelease);
    XISetMask(bits.data(), XI_RawButtonPress);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
    if (const int status = xi_.XISelectEvents(display_, root_, &mask, 1); status != Success)
      return TapFailure{"XISelectEvents", fmt::format("status {}", status)};

    read_keymap();
    refresh_hotkey();
    set_paste_grab(v_key_->load(std::memory_order_acquire));
    set_escape_grab(active_->get());
    x11_.XSync(display_, False);
    return std::nullopt;
  }

  // Runs until stopped.
  void run() {
    const int x_fd = ConnectionNumber(display_);
    while (!shared_->stop.load(std::memory_order_acquire)) {
      while (x11_.XPending(display_) > 0 && !shared_->stop.load(std::memory_order_acquire)) {
        XEvent ev;
        x11_.XNextEvent(display_, &ev);
        handle(ev);
      }
      if (shared_->stop.load(std::memory_order_acquire)) break;
      // The V key code can change with the layout; it has no notification
      // of its own, so it is looked at on every wake-up and at least once
      // a second.
      set_paste_grab(v_key_->load(std::memory_order_acquire));
      x11_.XFlush(display_);
      pollfd fds[3] = {{x_fd, POLLIN, 0}, {shared_->stop_fd, POLLIN, 0}, {active_->wake_fd(), POLLIN, 0}};
      const int n = ::poll(fds, active_->wake_fd() >= 0 ? 3 : 2, 1000);
      if (n < 0 && errno != EINTR) break;
      if (fds[0].revents & (POLLERR | POLLHUP)) break;
      if (active_->wake_fd() >= 0 && (fds[2].revents & POLLIN)) drain(active_->wake_fd());
      set_escape_grab(active_->get());
    }
  }

 private:
  void send(TapEvent e) {
    if (sink_) sink_(e);
  }

  void read_keymap() {
    keysym_.fill(NoSymbol);
    for (int kc = 8; kc < 256; ++kc)
      keysym_[static_cast<std::size_t>(kc)] =
          static_cast<std::uint32_t>(x11_.XkbKeycodeToKeysym(display_, static_cast<KeyCode>(kc), 0, 0));
    escape_key_ = 0;
    for (int kc = 8; kc < 256 && !escape_key_; ++kc)
      if (keysym_[static_cast<std::size_t>(kc)] == XK_Escape) escape_key_ = kc;
    // The right Alt position, by its XKB key name.
    right_alt_key_ = 0;
    if (XkbDescPtr desc = x11_.XkbGetMap(display_, 0, XkbUseCoreKbd)) {
      if (x11_.XkbGetNames(display_, XkbKeyNamesMask, desc) == Success && desc->names && desc->names->keys) {
        for (int kc = desc->min_key_code; kc <= desc->max_key_code; ++kc)
          if (std::strncmp(desc->names->keys[kc].name, "RALT", XkbKeyNameLength) == 0) right_alt_key_ = kc;
      }
      x11_.XkbFreeKeyboard(desc, 0, True);
    }
    auto mod = [&](KeySym s) { return x11_.XkbKeysymToModifiers(display_, s); };
    control_mask_ = ControlMask;
    super_mask_ = mod(XK_Super_L);
    if (!super_mask_) super_mask_ = Mod4Mask;
    optional_masks_.clear();
    for (unsigned m : {static_cast<unsigned>(ShiftMask), static_cast<unsigned>(LockMask), mod(XK_Alt_L),
                       mod(XK_Num_Lock), mod(XK_ISO_Level3_Shift)}) {
      if (!m || (m & (control_mask_ | super_mask_))) continue;
      bool seen = false;
      for (unsigned o : optional_masks_) seen = seen || o == m;
      if (!seen) optional_masks_.push_back(m);
    }
  }

  void refresh_hotkey() {
    const auto version = hotkey_->current_version();
    if (hotkey_version_ && *hotkey_version_ == version) return;
    const Hotkey h = hotkey_->get();
    hotkey_version_ = version;
    hotkey_keys_.fill(false);
    for (int kc = 8; kc < 256; ++kc) {
      const auto sym = keysym_[static_cast<std::size_t>(kc)];
      bool is = false;
      for (auto s : h.keysyms) is = is || s == sym;
      if (h.level3_on_right_alt && kc == right_alt_key_ && sym == XK_ISO_Level3_Shift) is = true;
      hotkey_keys_[static_cast<std::size_t>(kc)] = is;
    }
  }

  // While one of our grabs is active the server sends raw events to us only
  // through the grab, so its mask asks for them as well as for the grabbed
  // key's own events.
  static void grab_mask(unsigned char* bits) {
    XISetMask(bits, XI_KeyPress);
    XISetMask(bits, XI_KeyRelease);
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonPress);
  }

  std::vector<XIGrabModifiers> paste_modifiers() const {
    std::vector<XIGrabModifiers> out;
    const std::size_t n = optional_masks_.size();
    for (std::size_t subset = 0; subset < (std::size_t{1} << n); ++subset) {
      unsigned m = control_mask_ | super_mask_;
      for (std::size_t i = 0; i < n; ++i)
        if (subset & (std::size_t{1} << i)) m |= optional_masks_[i];
      out.push_back(XIGrabModifiers{static_cast<int>(m), 0});
    }
    return out;
  }

  void set_paste_grab(std::uint16_t key) {
    if (key < 8 || key > 255) key = 0;
    if (key == paste_key_) return;
    std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
    grab_mask(bits.data());
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
    auto mods = paste_modifiers();
    if (paste_key_) xi_.XIUngrabKeycode(display_, XIAllMasterDevices, paste_key_, root_, static_cast<int>(mods.size()), mods.data());
    paste_key_ = key;
    if (key)
      xi_.XIGrabKeycode(display_, XIAllMasterDevices, key, root_, XIGrabModeAsync, XIGrabModeAsync, False, &mask,
                    static_cast<int>(mods.size()), mods.data());
    x11_.XSync(display_, False);
    shared_->paste_last_key.store(key, std::memory_order_release);
  }

  void set_escape_grab(bool on) {
    if (on == escape_grabbed_ || !escape_key_) return;
    XIGrabModifiers any{static_cast<int>(XIAnyModifier), 0};
    if (on) {
      std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
      grab_mask(bits.data());
      XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
      xi_.XIGrabKeycode(display_, XIAllMasterDevices, escape_key_, root_, XIGrabModeAsync, XIGrabModeAsync, False, &mask,
                    1, &any);
    } else {
      xi_.XIUngrabKeycode(display_, XIAllMasterDevices, escape_key_, root_, 1, &any);
    }
    x11_.XSync(display_, False);
    escape_grabbed_ = on;
    shared_->escape_grabbed.store(on, std::memory_order_release);
  }

  void handle(XEvent& ev) {
    if (ev.type == MappingNotify) {
      x11_.XRefreshKeyboardMapping(&ev.xmapping);
      read_keymap();
      hotkey_version_.reset();
      return;
    }
    if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != xi_opcode_) return;
    if (!x11_.XGetEventData(display_, &ev.xcookie)) return;
    switch (ev.xcookie.evtype) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease:
        raw_key(static_cast<XIRawEvent*>(ev.xcookie.data)->detail, ev.xcookie.evtype == XI_RawKeyPress);
        break;
      case XI_RawButtonPress:
        raw_button(static_cast<XIRawEvent*>(ev.xcookie.data)->detail);
        break;
      case XI_KeyPress:
      case XI_KeyRelease:
        grabbed_key(*static_cast<XIDeviceEvent*>(ev.xcookie.data), ev.xcookie.evtype == XI_KeyPress);
        break;
      default:
        break;
    }
    x11_.XFreeEventData(display_, &ev.xcookie);
  }

  void raw_button(int button) {
    // 4 to 7 are the wheel's steps, not presses of a button.
    if (button >= 4 && button <= 7) return;
    if (hotkey_held_) send(TapEvent::OtherInput);
  }

  void raw_key(int keycode, bool press) {
    if (keycode < 8 || keycode > 255) return;
    const auto kc = static_cast<std::size_t>(keycode);
    // A press of a key that is already down is the key repeating.
    const bool repeat = press && down_[kc];
    down_[kc] = press;
    // Our own synthetic paste: counted in, let through unseen.
    if (platform::x11::consume_own_key()) return;
    refresh_hotkey();
    if (hotkey_keys_[kc]) {
      if (press == hotkey_held_) return;
      hotkey_held_ = press;
      send(press ? TapEvent::HotkeyDown : TapEvent::HotkeyUp);
      return;
    }
    if (!press || repeat) return;
    // Modifier keys only change the modifier state.
    if (IsModifierKey(keysym_[kc])) return;
    // Under the Escape grab the grabbed press itself reports.
    if (keycode == escape_key_ && escape_grabbed_) return;
    if (hotkey_held_) send(TapEvent::OtherInput);
  }

  // Events that reach this connection only through its own grabs: these are
  // the ones kept from the window in front.
  void grabbed_key(const XIDeviceEvent& e, bool press) {
    const bool repeat = (e.flags & XIKeyRepeat) != 0;
    if (e.detail == escape_key_) {
      if (press) {
        if (!repeat && !esc_swallowed_) send(TapEvent::Escape);
        esc_swallowed_ = true;
      } else {
        esc_swallowed_ = false;
      }
      return;
    }
    // Paste-last reports at the release: until then the grab holds the
    // keyboard, and a synthetic paste sent meanwhile would come back to the
    // grab instead of reaching the window in front.
    if (!press && e.detail == paste_key_ && paste_key_) send(TapEvent::PasteLast);
  }

  const platform::x11::X11Api& x11_;
  const platform::x11::XiApi& xi_;
  std::shared_ptr<TapHandle::Shared> shared_;
  std::shared_ptr<SharedHotkey> hotkey_;
  std::shared_ptr<std::atomic<std::uint16_t>> v_key_;
  std::shared_ptr<ActiveFlag> active_;
  TapSink sink_;

  Display* display_ = nullptr;
  Window root_ = 0;
  int xi_opcode_ = 0;
  std::array<std::uint32_t, 256> keysym_{};
  std::array<bool, 256> down_{};
  std::array<bool, 256> hotkey_keys_{};
  std::optional<std::uint64_t> hotkey_version_;
  int escape_key_ = 0;
  int right_alt_key_ = 0;
  unsigned control_mask_ = 0;
  unsigned super_mask_ = 0;
  std::vector<unsigned> optional_masks_;
  int paste_key_ = 0;
  bool escape_grabbed_ = false;
  bool hotkey_held_ = false;
  bool esc_swallowed_ = false;
};

}  // namespace

std::string TapFailure::text() const {
  std::string out = fmt::format("{}: {}", tap_creation_failed, step);
  if (!detail.empty()) out += ": " + detail;
  return out;
}

base::Result<std::unique_ptr<TapHandle>, TapFailure> spawn_event_tap(
    std::shared_ptr<SharedHotkey> hotkey, std::shared_ptr<std::atomic<std::uint16_t>> v_key_cell,
    std::shared_ptr<ActiveFlag> active, TapSink sink) {
  auto shared = std::make_shared<TapHandle::Shared>();
  if (shared->stop_fd < 0) return base::err(TapFailure{"eventfd", std::strerror(errno)});
  // Nothing once the tap listens, else why it does not.
  auto report = std::make_shared<std::promise<std::optional<TapFailure>>>();
  auto reported = report->get_future();
  std::thread thread;
  try {
    thread = std::thread([shared, hotkey = std::move(hotkey), v_key_cell = std::move(v_key_cell),
                          active = std::move(active), sink = std::move(sink), report]() mutable {
      // Thread names are limited to 15 bytes.
      pthread_setname_np(pthread_self(), std::string("dictation-event-tap").substr(0, 15).c_str());
      auto libraries = tap_libraries();
      if (!libraries) {
        report->set_value(TapFailure{"loading the X libraries", libraries.error()});
        return;
      }
      Tap tap(*libraries, shared, std::move(hotkey), std::move(v_key_cell), std::move(active), std::move(sink));
      if (auto failed = tap.open()) {
        report->set_value(std::move(failed));
        return;
      }
      // Our own keys are counted only while this thread is there to
      // consume them; when it ends, what is still expected is forgotten.
      platform::x11::own_keys_consumer_started();
      struct Consuming {
        ~Consuming() { platform::x11::own_keys_consumer_stopped(); }
      } consuming;
      TAP_RUNNING.store(true, std::memory_order_release);
      report->set_value(std::nullopt);
      tap.run();
    });
  } catch (const std::system_error& e) {
    return base::err(TapFailure{"starting its thread", e.what()});
  }
  if (auto failure = reported.get()) {
    thread.join();
    return base::err(std::move(*failure));
  }
  return std::make_unique<TapHandle>(std::move(shared), std::move(thread));
}

}  // namespace dictation
