#pragma once
// The titles of the windows on screen, for the meeting detector: a browser
// shows which meeting it carries only in its window title. The titles are
// handed to the caller and kept nowhere else.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/test_hooks.hpp"

namespace platform::meetings {

class WindowTitleSource {
 public:
  virtual ~WindowTitleSource() = default;
  // Titles of the windows on screen, in the window manager's order; empty
  // when there is no display or nothing can be read. Titles that are empty,
  // not UTF-8 or longer than 511 bytes are left out.
  virtual std::vector<std::string> window_titles() = 0;
};

// Names a JSON file that replaces the display (tests): an array of title
// strings, read anew on every call; missing or malformed reads as no titles.
inline constexpr const char* fake_window_titles_env = base::test_hooks::window_titles_env;

// X11 (the display named by DISPLAY): the managed windows listed by the
// window manager (_NET_CLIENT_LIST), or the viewable children of the root
// window when no window manager keeps that list. A window's title is its
// _NET_WM_NAME, else its WM_NAME. One short connection per call.
std::unique_ptr<WindowTitleSource> x11_window_titles();
std::unique_ptr<WindowTitleSource> file_window_titles(std::filesystem::path file);
// The file source when the test variable names a file, else X11.
std::unique_ptr<WindowTitleSource> window_title_source();

}  // namespace platform::meetings
