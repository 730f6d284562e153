#pragma once
// Test support: a window that stands for the application a text is pasted
// into. It records every key event it receives and, on Control+V (with or
// without Shift), fetches the clipboard's text as an application would.
// It runs on a thread of its own with its own X connection.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

class PasteTarget {
 public:
  struct Key {
    bool press = false;
    std::uint8_t keycode = 0;
    std::uint16_t state = 0;  // modifier mask at the time
  };

  // A mapped window on DISPLAY with the given title, _NET_WM_PID and
  // WM_CLASS (instance and class); throws std::runtime_error without a
  // display.
  PasteTarget(const std::string& title, std::int32_t pid, const std::string& wm_class = "pastetarget");
  ~PasteTarget();
  PasteTarget(const PasteTarget&) = delete;
  PasteTarget& operator=(const PasteTarget&) = delete;

  unsigned long window() const;
  // Gives the window the input focus and makes it the active window
  // (_NET_ACTIVE_WINDOW), as a window manager would.
  void activate();

  std::vector<std::string> pasted() const;
  std::vector<Key> keys() const;
  // Waits until `n` texts were pasted; false at the time-out.
  bool wait_pasted(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until the window has seen every event the X server delivered to it
  // before this call (a key sent by a request the server has answered, say):
  // what keys() holds then is all that came. False at the time-out.
  bool settle(std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::testing
