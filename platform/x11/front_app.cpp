/*
 * Finds the window in front and reads its process id, title and WM_CLASS, over a new XCB
 * connection for each call. X11Front checks DISPLAY, loads the XCB library and builds a Reader,
 * whose constructor connects and finds the root of the default screen. front() then takes
 * _NET_ACTIVE_WINDOW from the root, else climbs from the input focus to a top-level window, steps
 * down from a frame to its client child when needed, and reads the properties there. Every server
 * reply is held in a Reply, so it is freed on each early return. NoFocus answers no role for any
 * process.
 */
#include "platform/x11/front_app.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/x11/xcb_library.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace platform::x11 {

namespace {

// XCB replies are released with free(); Reply ties that release to scope.
struct Freer {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Freer>;

// One short connection per call, as the window-title reader does, on the
// XCB its caller loaded.
class Reader {
 public:
  // nullptr connects to the display DISPLAY names, and screen_number receives its default screen.
  // On any failure ok_ stays false and front() returns an empty record, while the destructor still
  // disconnects.
  explicit Reader(const XcbApi& xcb) : xcb_(xcb) {
    int screen_number = 0;
    c_ = xcb_.xcb_connect(nullptr, &screen_number);
    if (xcb_.xcb_connection_has_error(c_)) return;
    auto it = xcb_.xcb_setup_roots_iterator(xcb_.xcb_get_setup(c_));
    // With screen_number 1 the iterator moves one step; if the setup lists fewer screens, rem
    // reaches 0 and the reader stays unusable.
    for (int i = 0; it.rem && i < screen_number; ++i) xcb_.xcb_screen_next(&it);
    if (!it.rem) return;
    root_ = it.data->root;
    ok_ = true;
  }
  ~Reader() {
    if (c_) xcb_.xcb_disconnect(c_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The active window comes first, then the focused top level; when neither exists the record
  // stays empty, with no pid.
  FrontWindow front() {
    FrontWindow out;
    if (!ok_) return out;
    xcb_window_t w = active_window();
    if (w == XCB_WINDOW_NONE) w = focus_top_level();
    if (w == XCB_WINDOW_NONE) return out;
    // A reparenting window manager's frame carries no client properties; the
    // client is one of its children.
    if (!cardinal(w, atom("_NET_WM_PID")) && !has_property(w, XCB_ATOM_WM_CLASS)) {
      // Only direct children are searched, in the order the server lists them, and the first with
      // either property wins; when none has one, w stays the frame and the reads below find little
      // or nothing.
      if (auto* tree = xcb_.xcb_query_tree_reply(c_, xcb_.xcb_query_tree(c_, w), nullptr)) {
        Reply<xcb_query_tree_reply_t> owned(tree);
        const auto* kids = xcb_.xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_.xcb_query_tree_children_length(tree); ++i)
          if (cardinal(kids[i], atom("_NET_WM_PID")) || has_property(kids[i], XCB_ATOM_WM_CLASS)) {
            w = kids[i];
            break;
          }
      }
    }
    // _NET_WM_PID is an unsigned 32-bit value; 0 and anything above 0x7fffffff (negative as int32)
    // are dropped, leaving pid absent.
    if (auto pid = cardinal(w, atom("_NET_WM_PID")); pid && *pid > 0 && *pid <= 0x7fffffff)
      out.pid = static_cast<std::int32_t>(*pid);
    out.name = title(w);
    // WM_CLASS holds two NUL-terminated strings, instance then class: "gedit\0Gedit\0" gives
    // "gedit" and "Gedit". With no NUL the whole value becomes the instance and class_name stays
    // empty.
    if (auto cls = text(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
      const auto nul = cls->find('\0');
      out.instance = cls->substr(0, nul);
      if (nul != std::string::npos) {
        auto rest = cls->substr(nul + 1);
        out.class_name = rest.substr(0, rest.find('\0'));
      }
    }
    return out;
  }

 private:
  // only_if_exists is set, so an atom no client has interned comes back as NONE instead of being
  // created; the readers below treat NONE as an absent property.
  xcb_atom_t atom(const char* name) {
    Reply<xcb_intern_atom_reply_t> r(xcb_.xcb_intern_atom_reply(
        c_, xcb_.xcb_intern_atom(c_, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  // Asks for a single 32-bit unit of the given type; a missing property, a type mismatch (no value
  // is returned) or a format other than 32 gives nullopt.
  std::optional<std::uint32_t> cardinal(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type = XCB_ATOM_CARDINAL) {
    if (prop == XCB_ATOM_NONE) return std::nullopt;
    Reply<xcb_get_property_reply_t> r(
        xcb_.xcb_get_property_reply(c_, xcb_.xcb_get_property(c_, 0, w, prop, type, 0, 1), nullptr));
    if (!r || r->format != 32 || xcb_.xcb_get_property_value_length(r.get()) < 4) return std::nullopt;
    return *static_cast<const std::uint32_t*>(xcb_.xcb_get_property_value(r.get()));
  }

  // Length 0 fetches only the type, which tells whether the property exists without transferring
  // its value.
  bool has_property(xcb_window_t w, xcb_atom_t prop) {
    Reply<xcb_get_property_reply_t> r(
        xcb_.xcb_get_property_reply(c_, xcb_.xcb_get_property(c_, 0, w, prop, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
    return r && r->type != XCB_ATOM_NONE;
  }

  // The length is counted in 4-byte units, so at most 16 KiB is read and longer values come back
  // cut there. Only 8-bit data is accepted.
  std::optional<std::string> text(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    if (prop == XCB_ATOM_NONE || type == XCB_ATOM_NONE) return std::nullopt;
    Reply<xcb_get_property_reply_t> r(
        xcb_.xcb_get_property_reply(c_, xcb_.xcb_get_property(c_, 0, w, prop, type, 0, 4096), nullptr));
    if (!r || r->type == XCB_ATOM_NONE || r->format != 8) return std::nullopt;
    return std::string(static_cast<const char*>(xcb_.xcb_get_property_value(r.get())),
                       static_cast<std::size_t>(xcb_.xcb_get_property_value_length(r.get())));
  }

  // Prefers a non-empty, valid UTF-8 _NET_WM_NAME. Otherwise it uses WM_NAME, re-encoding each
  // byte as a code point of its own.
  std::string title(xcb_window_t w) {
    if (auto t = text(w, atom("_NET_WM_NAME"), atom("UTF8_STRING")); t && !t->empty() && base::utf8::is_valid(*t))
      return *t;
    auto legacy = text(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
    if (!legacy) return {};
    std::string utf8;  // WM_NAME of type STRING is Latin-1
    for (unsigned char ch : *legacy) base::utf8::append(utf8, ch);
    return utf8;
  }

  xcb_window_t active_window() {
    auto w = cardinal(root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    return w ? static_cast<xcb_window_t>(*w) : static_cast<xcb_window_t>(XCB_WINDOW_NONE);
  }

  // The child of the root window that contains the input focus.
  xcb_window_t focus_top_level() {
    Reply<xcb_get_input_focus_reply_t> f(xcb_.xcb_get_input_focus_reply(c_, xcb_.xcb_get_input_focus(c_), nullptr));
    // PointerRoot or None means the focus follows the pointer or is nowhere, so no window counts
    // as in front.
    if (!f || f->focus == XCB_WINDOW_NONE || f->focus == XCB_INPUT_FOCUS_POINTER_ROOT || f->focus == root_)
      return XCB_WINDOW_NONE;
    xcb_window_t w = f->focus;
    // Climbs parent links until the parent is the root; the 64-level bound ends a runaway climb
    // with NONE.
    for (int depth = 0; depth < 64; ++depth) {
      Reply<xcb_query_tree_reply_t> t(xcb_.xcb_query_tree_reply(c_, xcb_.xcb_query_tree(c_, w), nullptr));
      if (!t) return XCB_WINDOW_NONE;
      if (t->parent == root_ || t->parent == XCB_WINDOW_NONE) return w;
      w = t->parent;
    }
    return XCB_WINDOW_NONE;
  }

  // Borrowed from the caller's loaded library, so the Reader must not outlive it.
  const XcbApi& xcb_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  bool ok_ = false;
};

class X11Front : public FrontApp {
 public:
  // Without DISPLAY, or when XCB cannot be loaded (logged as a warning), returns an empty record
  // instead of failing.
  FrontWindow frontmost() override {
    if (!base::fs::env("DISPLAY")) return {};
    auto library = xcb_library();
    if (!library) {
      base::log::warn("front window: " + library.error());
      return {};
    }
    // The Reader lives only for this expression, so its connection closes before the record is
    // returned.
    return Reader(**library).front();
  }
};

class NoFocus : public FocusProbe {
 public:
  std::optional<std::string> focused_role(std::optional<std::int32_t>) override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<FrontApp> x11_front_app() { return std::make_unique<X11Front>(); }
std::unique_ptr<FocusProbe> no_focus_probe() { return std::make_unique<NoFocus>(); }

}  // namespace platform::x11
