/*
 * Collects the titles of the windows shown on an X display, or reads them from a JSON file when
 * the test hook names one; window_title_source chooses between the two. The X path checks DISPLAY,
 * loads the xcb library, and opens a fresh XcbTitles connection for each call. XcbTitles finds the
 * root window of the default screen and interns three atoms. It lists the viewable windows from
 * _NET_CLIENT_LIST, or else the viewable children of the root, and reads each window's title,
 * looking one level down inside windows that have none. Both sources drop titles that fail
 * usable_title.
 */
#include "platform/meetings/window_titles.hpp"

#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/x11/xcb_library.hpp"

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/json.hpp"
#include "base/test_hooks.hpp"
#include "base/utf8.hpp"

namespace platform::meetings {

namespace {

// A title of 512 bytes or more is dropped whole, not cut short.
constexpr std::size_t max_title_bytes = 511;

bool usable_title(const std::string& t) {
  return !t.empty() && t.size() <= max_title_bytes && base::utf8::is_valid(t);
}

// XCB rather than Xlib: replies carry their own errors, so a window that
// vanishes between listing and reading costs nothing, and no process-wide
// error handler (which the UI toolkit owns) is touched from this thread.
class XcbTitles {
 public:
  // If any step fails, ok_ stays false and titles() returns an empty list. conn_ is still kept,
  // because xcb_connect returns a connection object even on error, and that object must be passed
  // to xcb_disconnect. The screen walk stops early when there are fewer screens than
  // screen_number_.
  explicit XcbTitles(const platform::x11::XcbApi& xcb) : xcb_(xcb) {
    conn_ = xcb_.xcb_connect(nullptr, &screen_number_);
    if (xcb_.xcb_connection_has_error(conn_)) return;
    auto it = xcb_.xcb_setup_roots_iterator(xcb_.xcb_get_setup(conn_));
    for (int i = 0; it.rem && i < screen_number_; ++i) xcb_.xcb_screen_next(&it);
    if (!it.rem) return;
    root_ = it.data->root;
    client_list_ = atom("_NET_CLIENT_LIST");
    net_wm_name_ = atom("_NET_WM_NAME");
    utf8_string_ = atom("UTF8_STRING");
    ok_ = true;
  }
  ~XcbTitles() {
    if (conn_) xcb_.xcb_disconnect(conn_);
  }
  XcbTitles(const XcbTitles&) = delete;
  XcbTitles& operator=(const XcbTitles&) = delete;

  // A window with no title of its own has its viewable children searched, and the first title
  // found is used.
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    if (!ok_) return out;
    auto windows = managed_windows();
    if (windows.empty()) windows = viewable_children(root_);
    for (auto w : windows) {
      auto t = title_of(w);
      if (!t) {  // a frame of a window manager that keeps no client list
        for (auto inner : viewable_children(w))
          if ((t = title_of(inner))) break;
      }
      if (t && usable_title(*t)) out.push_back(std::move(*t));
    }
    return out;
  }

 private:
  // only_if_exists is 0, so the atom is created if it is missing. A failed request gives
  // XCB_ATOM_NONE, which makes property() return nothing for it.
  xcb_atom_t atom(const char* name) {
    auto cookie = xcb_.xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    auto* reply = xcb_.xcb_intern_atom_reply(conn_, cookie, nullptr);
    if (!reply) return XCB_ATOM_NONE;
    const auto a = reply->atom;
    std::free(reply);
    return a;
  }

  // long_length counts 4-byte units, so at most 256 KiB is read. Only 8-bit data is taken. A
  // property of another type comes back with no data, which gives an empty string that title_of
  // treats as no title.
  std::optional<std::string> property(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
    if (prop == XCB_ATOM_NONE) return std::nullopt;
    auto cookie = xcb_.xcb_get_property(conn_, 0, w, prop, type, 0, 65536);
    auto* reply = xcb_.xcb_get_property_reply(conn_, cookie, nullptr);
    if (!reply) return std::nullopt;
    std::optional<std::string> out;
    if (reply->type != XCB_ATOM_NONE && reply->format == 8) {
      const auto* data = static_cast<const char*>(xcb_.xcb_get_property_value(reply));
      out = std::string(data, static_cast<std::size_t>(xcb_.xcb_get_property_value_length(reply)));
    }
    std::free(reply);
    return out;
  }

  // _NET_WM_NAME in UTF8_STRING is preferred. Otherwise WM_NAME is read and each byte is
  // re-encoded, so 0xE9 becomes C3 A9.
  std::optional<std::string> title_of(xcb_window_t w) {
    if (utf8_string_ != XCB_ATOM_NONE)
      if (auto t = property(w, net_wm_name_, utf8_string_); t && !t->empty()) return t;
    auto legacy = property(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
    if (!legacy || legacy->empty()) return std::nullopt;
    // WM_NAME of type STRING is Latin-1.
    std::string utf8;
    for (unsigned char c : *legacy) base::utf8::append(utf8, c);
    return utf8;
  }

  // The property value length is in bytes, so dividing by 4 gives the number of 32-bit window ids.
  // Windows that are not viewable are dropped.
  std::vector<xcb_window_t> managed_windows() {
    std::vector<xcb_window_t> out;
    if (client_list_ == XCB_ATOM_NONE) return out;
    auto cookie = xcb_.xcb_get_property(conn_, 0, root_, client_list_, XCB_ATOM_WINDOW, 0, 65536);
    auto* reply = xcb_.xcb_get_property_reply(conn_, cookie, nullptr);
    if (!reply) return out;
    if (reply->format == 32) {
      const auto* ids = static_cast<const xcb_window_t*>(xcb_.xcb_get_property_value(reply));
      const int n = xcb_.xcb_get_property_value_length(reply) / 4;
      for (int i = 0; i < n; ++i)
        if (viewable(ids[i])) out.push_back(ids[i]);
    }
    std::free(reply);
    return out;
  }

  // Costs one round trip per window. A window that has vanished gives no reply and counts as not
  // viewable.
  bool viewable(xcb_window_t w) {
    auto* reply = xcb_.xcb_get_window_attributes_reply(conn_, xcb_.xcb_get_window_attributes(conn_, w), nullptr);
    if (!reply) return false;
    const bool on = reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    return on;
  }

  // Only direct children are listed, in the order the server returns them.
  std::vector<xcb_window_t> viewable_children(xcb_window_t parent) {
    std::vector<xcb_window_t> out;
    auto* reply = xcb_.xcb_query_tree_reply(conn_, xcb_.xcb_query_tree(conn_, parent), nullptr);
    if (!reply) return out;
    const auto* kids = xcb_.xcb_query_tree_children(reply);
    const int n = xcb_.xcb_query_tree_children_length(reply);
    for (int i = 0; i < n; ++i)
      if (viewable(kids[i])) out.push_back(kids[i]);
    std::free(reply);
    return out;
  }

  const platform::x11::XcbApi& xcb_;
  xcb_connection_t* conn_ = nullptr;
  int screen_number_ = 0;
  xcb_window_t root_ = XCB_WINDOW_NONE;
  xcb_atom_t client_list_ = XCB_ATOM_NONE;
  xcb_atom_t net_wm_name_ = XCB_ATOM_NONE;
  xcb_atom_t utf8_string_ = XCB_ATOM_NONE;
  bool ok_ = false;
};

class X11Titles : public WindowTitleSource {
 public:
  // Without DISPLAY, nothing is loaded; a library that fails to load is logged and gives no
  // titles.
  std::vector<std::string> window_titles() override {
    if (!base::fs::env("DISPLAY")) return {};
    auto library = platform::x11::xcb_library();
    if (!library) {
      base::log::warn("window titles: " + library.error());
      return {};
    }
    return XcbTitles(**library).titles();
  }
};

class FileTitles : public WindowTitleSource {
 public:
  explicit FileTitles(std::filesystem::path file) : file_(std::move(file)) {}
  // The file is read anew on each call. Items that are not strings, or that fail usable_title, are
  // skipped.
  std::vector<std::string> window_titles() override {
    std::vector<std::string> out;
    auto text = base::fs::read_file(file_);
    if (!text) return out;
    auto doc = base::json::parse(*text);
    if (!doc || !doc->is_array()) return out;
    for (const auto& item : *doc)
      if (item.is_string() && usable_title(item.get<std::string>())) out.push_back(item.get<std::string>());
    return out;
  }

 private:
  std::filesystem::path file_;
};

}  // namespace

std::unique_ptr<WindowTitleSource> x11_window_titles() { return std::make_unique<X11Titles>(); }

std::unique_ptr<WindowTitleSource> file_window_titles(std::filesystem::path file) {
  return std::make_unique<FileTitles>(std::move(file));
}

std::unique_ptr<WindowTitleSource> window_title_source() {
  // The test hook's file, when one is named, takes precedence over the display.
  if (auto file = base::test_hooks::window_titles_file()) return file_window_titles(*file);
  return x11_window_titles();
}

}  // namespace platform::meetings
