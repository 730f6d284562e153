/*
 * Finds the key code that types "v" and injects Control+V (Control+Shift+V for terminals) through
 * the XTest extension, over a new connection for each call. Connection::open checks DISPLAY and
 * loads XCB together with XTest; keymap() copies the server's key-code-to-keysym table into a
 * KeyMap, and find() searches it. post_paste releases the modifiers that are down, sends the
 * chord, presses those modifiers again, and announces the event count to the own-key tally before
 * sending anything. It ends with a round trip to the server. is_terminal_class matches WM_CLASS
 * parts against a fixed list of terminal names.
 */
#include "platform/x11/keyboard_paste.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/xcb_library.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "platform/x11/own_keys.hpp"

namespace platform::x11 {

namespace {

struct Freer {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Freer>;

// Standard X keysyms for v, V, Control_L and Shift_L.
constexpr xcb_keysym_t keysym_v = 0x0076;
constexpr xcb_keysym_t keysym_V = 0x0056;
constexpr xcb_keysym_t keysym_control_l = 0xffe3;
constexpr xcb_keysym_t keysym_shift_l = 0xffe1;

// Row-major table: per keysyms for each key code, starting at min; column 0 is the unshifted
// symbol, column 1 the shifted one.
struct KeyMap {
  xcb_keycode_t min = 8;
  int per = 0;
  std::vector<xcb_keysym_t> syms;

  // A column past per or an index past the table gives 0 (NoSymbol). With min 8 and per 4, key 55
  // column 1 is index (55-8)*4+1 = 189.
  xcb_keysym_t at(int keycode, int column) const {
    const std::size_t i = static_cast<std::size_t>((keycode - min) * per + column);
    return column < per && i < syms.size() ? syms[i] : 0;
  }
  // The first key code whose unshifted symbol is `lower` (a one-symbol
  // entry of the upper-case letter counts as both cases).
  std::optional<xcb_keycode_t> find(xcb_keysym_t lower, xcb_keysym_t upper = 0) const {
    // per is 0 when the mapping request failed, and then nothing is found.
    if (per == 0) return std::nullopt;
    const int count = static_cast<int>(syms.size()) / per;
    // Key codes are 8-bit, so the search stops at 255.
    for (int k = min; k < min + count && k <= 255; ++k) {
      const auto first = at(k, 0);
      // X treats a lone letter keysym in column 0 as covering both cases, so an entry of just "V"
      // counts as typing "v".
      if (first == lower || (upper && first == upper && at(k, 1) == 0)) return static_cast<xcb_keycode_t>(k);
    }
    return std::nullopt;
  }
};

// A connection to the display together with the libraries it was made with.
class Connection {
 public:
  // None without a display or either library: the paste then fails as
  // without a display.
  static std::unique_ptr<Connection> open() {
    if (!base::fs::env("DISPLAY")) return nullptr;
    auto libraries = xcb_with(xcb_xtest_library());
    if (!libraries) {
      base::log::warn("synthetic paste: " + libraries.error());
      return nullptr;
    }
    // c_ is null when the connection failed; the constructor has already disconnected it.
    std::unique_ptr<Connection> conn(new Connection(libraries->xcb, libraries->extension));
    if (!conn->c_) return nullptr;
    return conn;
  }
  ~Connection() {
    if (c_) xcb_.xcb_disconnect(c_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  xcb_connection_t* get() const { return c_; }
  const XcbApi& xcb() const { return xcb_; }
  const XcbXtestApi& xtest() const { return xtest_; }

  // Fetches every key code from min to max in one request; with min at least 8 the count is at
  // most 248, which fits the 8-bit count field. On failure per stays 0.
  KeyMap keymap() const {
    KeyMap m;
    const xcb_setup_t* setup = xcb_.xcb_get_setup(c_);
    m.min = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> r(xcb_.xcb_get_keyboard_mapping_reply(
        c_, xcb_.xcb_get_keyboard_mapping(c_, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr));
    if (!r) return m;
    m.per = r->keysyms_per_keycode;
    const auto* syms = xcb_.xcb_get_keyboard_mapping_keysyms(r.get());
    m.syms.assign(syms, syms + xcb_.xcb_get_keyboard_mapping_keysyms_length(r.get()));
    return m;
  }

 private:
  Connection(const XcbApi& xcb, const XcbXtestApi& xtest) : xcb_(xcb), xtest_(xtest) {
    // Even a failed connection object has to be disconnected to be freed.
    c_ = xcb_.xcb_connect(nullptr, nullptr);
    if (xcb_.xcb_connection_has_error(c_)) {
      xcb_.xcb_disconnect(c_);
      c_ = nullptr;
    }
  }

  const XcbApi& xcb_;
  const XcbXtestApi& xtest_;
  xcb_connection_t* c_ = nullptr;
};

class XTestPaste : public KeyboardPaste {
 public:
  // A new connection for each call, so a changed keyboard map is seen on the next call.
  std::uint16_t keycode_for_v() override {
    auto c = Connection::open();
    if (!c) return default_v_key;
    return c->keymap().find(keysym_v, keysym_V).value_or(default_v_key);
  }

  bool post_paste(std::uint16_t v_key, bool terminal) override {
    auto conn = Connection::open();
    if (!conn) return false;
    xcb_connection_t* c = conn->get();
    const XcbApi& xcb = conn->xcb();
    // Asked by name: the extension's descriptor is data of its library,
    // which would tie the program to loading that library at start-up.
    Reply<xcb_query_extension_reply_t> ext(xcb.xcb_query_extension_reply(c, xcb.xcb_query_extension(c, 5, "XTEST"), nullptr));
    // Without XTest the call returns before anything is announced or sent.
    if (!ext || !ext->present) return false;
    const KeyMap map = conn->keymap();

    // Modifier keys the user holds now; XTest cannot send a key with "only
    // Control" while they stay down, so they are let go first.
    std::vector<xcb_keycode_t> held;
    // Both replies may be missing: without the key state nothing counts as held, and without the
    // modifier map the Control and Shift fallbacks stay 0.
    Reply<xcb_query_keymap_reply_t> keys(xcb.xcb_query_keymap_reply(c, xcb.xcb_query_keymap(c), nullptr));
    Reply<xcb_get_modifier_mapping_reply_t> mods(
        xcb.xcb_get_modifier_mapping_reply(c, xcb.xcb_get_modifier_mapping(c), nullptr));
    xcb_keycode_t control = 0, shift = 0;
    if (mods) {
      const auto* codes = xcb.xcb_get_modifier_mapping_keycodes(mods.get());
      const int per = mods->keycodes_per_modifier;
      // The modifier map has 8 rows (Shift, Lock, Control, Mod1 to Mod5) of per key codes each,
      // with 0 in unused slots. Row 0 supplies the first Shift key and row 2 the first Control
      // key. Any mapped key whose bit is set in the 32-byte key vector is held, and is listed
      // once; key 64 is bit 0 of byte 8.
      for (int i = 0; i < 8 * per; ++i) {
        const xcb_keycode_t k = codes[i];
        if (!k) continue;
        if (i / per == 0 && !shift) shift = k;
        if (i / per == 2 && !control) control = k;
        const bool down = keys && (keys->keys[k / 8] >> (k % 8)) & 1;
        if (down && std::find(held.begin(), held.end(), k) == held.end()) held.push_back(k);
      }
    }
    // A key code that types Control_L or Shift_L in the keymap wins; the modifier map's first key
    // is the fallback.
    control = map.find(keysym_control_l).value_or(control);
    shift = map.find(keysym_shift_l).value_or(shift);
    // Without Control, or without Shift for a terminal, nothing is announced or sent.
    if (!control || (terminal && !shift)) return false;

    struct Key {
      std::uint8_t type;
      xcb_keycode_t code;
    };
    // Held modifiers go up first, so the state at the V press is Control (plus Shift) alone. With
    // Alt held and no terminal this makes 6 events: Alt up, Control down, V down, V up, Control
    // up, Alt down; a terminal makes 8.
    std::vector<Key> events;
    for (auto k : held) events.push_back({XCB_KEY_RELEASE, k});
    events.push_back({XCB_KEY_PRESS, control});
    if (terminal) events.push_back({XCB_KEY_PRESS, shift});
    events.push_back({XCB_KEY_PRESS, static_cast<xcb_keycode_t>(v_key)});
    events.push_back({XCB_KEY_RELEASE, static_cast<xcb_keycode_t>(v_key)});
    if (terminal) events.push_back({XCB_KEY_RELEASE, shift});
    events.push_back({XCB_KEY_RELEASE, control});
    // The user still holds these; the server should think so too.
    for (auto k : held) events.push_back({XCB_KEY_PRESS, k});

    // Announced before the first event is sent, so a tap that sees the keys at once finds them
    // already counted; the count includes the re-presses.
    expect_own_keys(static_cast<std::uint32_t>(events.size()));
    for (const auto& e : events)
      conn->xtest().xcb_test_fake_input(c, e.type, e.code, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    // A round trip, so the events are in before the connection closes.
    Reply<xcb_get_input_focus_reply_t> done(xcb.xcb_get_input_focus_reply(c, xcb.xcb_get_input_focus(c), nullptr));
    // False here only means the round trip got no reply.
    return done != nullptr;
  }
};

// Lowers byte by byte through std::tolower on unsigned values.
std::string lower(std::string s) {
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace

std::unique_ptr<KeyboardPaste> xtest_keyboard_paste() { return std::make_unique<XTestPaste>(); }

// Exact matches after lowering: "XTerm" matches, "xterminal-notes" does not. Empty parts are
// skipped, so an empty WM_CLASS never matches.
bool is_terminal_class(const std::string& instance, const std::string& class_name) {
  static const char* const terminals[] = {
      "xterm",         "uxterm",        "urxvt",          "rxvt",           "gnome-terminal",
      "gnome-terminal-server", "konsole", "xfce4-terminal", "mate-terminal", "lxterminal",
      "qterminal",     "tilix",         "terminator",     "kitty",          "alacritty",
      "st",            "st-256color",   "foot",           "footclient",     "wezterm",
      "org.wezfurlong.wezterm", "sakura", "termite",        "guake",          "tilda",
      "terminology",   "eterm",         "kgx",            "org.gnome.console", "ptyxis",
      "cool-retro-term", "hyper",       "contour",        "blackbox",       "deepin-terminal"};
  for (const auto& name : {lower(instance), lower(class_name)}) {
    if (name.empty()) continue;
    for (const char* t : terminals)
      if (name == t) return true;
  }
  return false;
}

}  // namespace platform::x11
