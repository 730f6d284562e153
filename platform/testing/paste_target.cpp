/*
 * Creates an X window that acts as a paste target: it records every key event it receives and, on
 * Ctrl with the key found for "v", asks the CLIPBOARD owner for UTF8_STRING text and records what
 * arrives. The constructor connects, interns atoms, finds the key, creates and maps the window,
 * then starts a thread running State::run, which drains events into handle. State is shared by
 * that thread and the object's methods; its vectors and settle counters are guarded by its mutex,
 * and changes are signalled through the condition variable that wait_pasted and settle wait on.
 */
#include "platform/testing/paste_target.hpp"

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <xcb/xcb.h>

namespace platform::testing {

namespace {
// only_if_exists is 0, so a missing atom is created; a failed reply yields XCB_ATOM_NONE.
xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return a;
}
}  // namespace

struct PasteTarget::State {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  xcb_window_t win = 0;
  xcb_atom_t clipboard = 0, utf8 = 0, prop = 0, active = 0, settle = 0;
  std::uint8_t v_key = 0;
  std::thread thread;
  std::atomic<bool> stop{false};
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<std::string> pasted;
  std::vector<Key> keys;
  std::uint32_t settle_asked = 0;
  std::uint32_t settled = 0;

  void run() {
    const int fd = xcb_get_file_descriptor(c);
    while (!stop) {
      // Drains every queued event before sleeping, since poll on the socket does not see events
      // xcb has already read into its queue.
      while (auto* ev = xcb_poll_for_event(c)) {
        handle(ev);
        std::free(ev);
      }
      // A broken connection ends the thread; anyone waiting then runs into their timeout.
      if (xcb_connection_has_error(c)) return;
      // The 50 ms poll bounds how long the loop takes to notice stop.
      pollfd p{fd, POLLIN, 0};
      (void)::poll(&p, 1, 50);
    }
  }

  void handle(xcb_generic_event_t* ev) {
    // Clears the bit that marks events sent by SendEvent, so the message from settle() matches
    // XCB_CLIENT_MESSAGE.
    const auto type = ev->response_type & 0x7f;
    if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
      auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
      {
        std::lock_guard lock(mutex);
        keys.push_back({type == XCB_KEY_PRESS, k->detail, k->state});
      }
      changed.notify_all();
      // Requests conversion into this window's PASTE_TARGET property, stamped with the key event's
      // time; the answer comes back as a SelectionNotify, handled below.
      if (type == XCB_KEY_PRESS && k->detail == v_key && (k->state & XCB_MOD_MASK_CONTROL)) {
        xcb_convert_selection(c, win, clipboard, utf8, prop, k->time);
        xcb_flush(c);
      }
    } else if (type == XCB_CLIENT_MESSAGE && reinterpret_cast<xcb_client_message_event_t*>(ev)->type == settle) {
      {
        std::lock_guard lock(mutex);
        // Stores the serial of the latest settle message; settle() waits until this reaches its
        // own serial.
        settled = reinterpret_cast<xcb_client_message_event_t*>(ev)->data.data32[0];
      }
      changed.notify_all();
    } else if (type == XCB_SELECTION_NOTIFY) {
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
      std::string text;
      // A property of NONE means the conversion was refused; an empty string is still recorded, so
      // each answered request yields one entry.
      if (n->property != XCB_ATOM_NONE) {
        // delete is 1, so the property is removed once read; the length counts 4-byte units,
        // allowing up to 4 MiB.
        auto* r = xcb_get_property_reply(c, xcb_get_property(c, 1, win, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
                                         nullptr);
        if (r) {
          text.assign(static_cast<const char*>(xcb_get_property_value(r)),
                      static_cast<std::size_t>(xcb_get_property_value_length(r)));
          std::free(r);
        }
      }
      {
        std::lock_guard lock(mutex);
        pasted.push_back(text);
      }
      changed.notify_all();
    }
  }
};

PasteTarget::PasteTarget(const std::string& title, std::int32_t pid, const std::string& wm_class)
    : state_(std::make_shared<State>()) {
  auto& s = *state_;
  int screen_number = 0;
  // A null display name uses the DISPLAY environment variable and reports which screen it names.
  s.c = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(s.c)) {
    xcb_disconnect(s.c);
    throw std::runtime_error("no X display for the paste target");
  }
  auto it = xcb_setup_roots_iterator(xcb_get_setup(s.c));
  // Steps the iterator to the screen the display name chose.
  for (int i = 0; it.rem && i < screen_number; ++i) xcb_screen_next(&it);
  const xcb_screen_t* screen = it.data;
  s.root = screen->root;
  s.clipboard = intern(s.c, "CLIPBOARD");
  s.utf8 = intern(s.c, "UTF8_STRING");
  s.prop = intern(s.c, "PASTE_TARGET");
  s.active = intern(s.c, "_NET_ACTIVE_WINDOW");
  s.settle = intern(s.c, "PASTE_TARGET_SETTLE");

  // The key code of "v", as an application finds it.
  const xcb_setup_t* setup = xcb_get_setup(s.c);
  // For keycodes 8 through 255, count is 248, the number of rows requested below.
  const int count = setup->max_keycode - setup->min_keycode + 1;
  if (auto* m = xcb_get_keyboard_mapping_reply(
          s.c, xcb_get_keyboard_mapping(s.c, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr)) {
    const auto* syms = xcb_get_keyboard_mapping_keysyms(m);
    // Looks only at the first keysym in each keycode's row and stops at the first match; v_key
    // stays 0 when none matches.
    for (int k = 0; k < count && !s.v_key; ++k)
      if (syms[k * m->keysyms_per_keycode] == 0x76) s.v_key = static_cast<std::uint8_t>(setup->min_keycode + k);
    std::free(m);
  }

  s.win = xcb_generate_id(s.c);
  // Values follow the mask's bit order: background pixel, override-redirect on, then the event
  // mask.
  const std::uint32_t values[] = {screen->white_pixel, 1,
                                  XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_PROPERTY_CHANGE};
  // Override-redirect keeps a window manager from managing the window, so activate sets focus and
  // the active-window property itself.
  xcb_create_window(s.c, XCB_COPY_FROM_PARENT, s.win, s.root, 10, 10, 300, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_change_property(s.c, XCB_PROP_MODE_REPLACE, s.win, intern(s.c, "_NET_WM_NAME"), s.utf8, 8,
                      static_cast<std::uint32_t>(title.size()), title.data());
  const auto wm_pid = static_cast<std::uint32_t>(pid);
  xcb_change_property(s.c, XCB_PROP_MODE_REPLACE, s.win, intern(s.c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                      &wm_pid);
  // WM_CLASS holds an instance name and a class name, each null-terminated; both are wm_class
  // here.
  const std::string cls = wm_class + '\0' + wm_class + '\0';
  xcb_change_property(s.c, XCB_PROP_MODE_REPLACE, s.win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(cls.size()), cls.data());
  xcb_map_window(s.c, s.win);
  // A round trip: once its reply arrives, the server has processed the map request.
  std::free(xcb_get_input_focus_reply(s.c, xcb_get_input_focus(s.c), nullptr));  // mapped before focus
  // The thread holds its own shared_ptr to State.
  s.thread = std::thread([st = state_] { st->run(); });
}

PasteTarget::~PasteTarget() {
  // run sees stop within one poll timeout; the connection is closed only after the thread has
  // joined, since that thread reads from it.
  state_->stop = true;
  if (state_->thread.joinable()) state_->thread.join();
  xcb_disconnect(state_->c);
}

unsigned long PasteTarget::window() const { return state_->win; }

void PasteTarget::activate() {
  auto& s = *state_;
  // Sets _NET_ACTIVE_WINDOW on the root itself and focuses the window; the round trip returns only
  // after the server has handled both requests.
  xcb_change_property(s.c, XCB_PROP_MODE_REPLACE, s.root, s.active, XCB_ATOM_WINDOW, 32, 1, &s.win);
  xcb_set_input_focus(s.c, XCB_INPUT_FOCUS_PARENT, s.win, XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(s.c, xcb_get_input_focus(s.c), nullptr));
}

std::vector<std::string> PasteTarget::pasted() const {
  std::lock_guard lock(state_->mutex);
  return state_->pasted;
}

std::vector<PasteTarget::Key> PasteTarget::keys() const {
  std::lock_guard lock(state_->mutex);
  return state_->keys;
}

bool PasteTarget::wait_pasted(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // Returns false when fewer than n pastes have arrived within timeout.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->pasted.size() >= n; });
}

bool PasteTarget::settle(std::chrono::milliseconds timeout) const {
  auto& s = *state_;
  std::uint32_t serial = 0;
  {
    std::lock_guard lock(s.mutex);
    // Each call takes a new serial under the lock, so concurrent callers each wait for their own.
    serial = ++s.settle_asked;
  }
  // Sent to our own window with no mask: only this connection gets it, after
  // every event the server delivered to it before.
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = s.win;
  message.type = s.settle;
  message.data.data32[0] = serial;
  xcb_send_event(s.c, 0, s.win, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  xcb_flush(s.c);
  std::unique_lock lock(s.mutex);
  // The message trails every earlier event on this connection, so settled reaching serial means
  // run has handled all of them.
  return s.changed.wait_for(lock, timeout, [&] { return s.settled >= serial; });
}

}  // namespace platform::testing
