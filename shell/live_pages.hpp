#pragma once
// Which page of each window is its live one. A window's page keeps its own
// copy of what it shows and writes it back whole (the main window's page is
// the only writer of the meeting list), so two pages of one window at once
// would each overwrite the other's work: a browser tab opened twice, or a tab
// beside the desktop window of the same label. Each load of a page names
// itself with an id of its own; the newest load that takes the window makes
// it live, and every connection of the page it replaces is told to end.
// The bridge's sockets and the desktop shell's views both answer to the same
// table, which the shell keeps.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace shell {

// The close code and reason with which the bridge ends a socket of a page
// that another page replaced (or refuses one that asks to come back after
// it was replaced), and the text its calls are refused with.
inline constexpr std::uint16_t page_replaced_close_code = 4001;
inline constexpr const char* page_replaced_text = "replaced by another page";

class LivePages {
 public:
  using Replaced = std::function<void()>;

  // With `take`, `page` becomes the live page of `window` first, and the
  // connections of the page it replaces are told (each `replaced` once, on
  // this thread, after the table let go of its lock). Then, while `page` is
  // the window's live page, the connection joins it: its `replaced` is kept
  // until another page takes the window or it leaves. Nothing when `page` is
  // not the live page: another page took the window. (A window that no
  // page took yet becomes the first page's however it joins.)
  std::optional<std::uint64_t> join(const std::string& window, const std::string& page, bool take,
                                    Replaced replaced);
  // The connection ended; its page stays live (it may come back).
  void leave(std::uint64_t handle);
  bool live(const std::string& window, const std::string& page) const;

 private:
  struct Member {
    std::string window;
    std::string page;
    Replaced replaced;
  };
  mutable std::mutex mutex_;
  std::map<std::string, std::string> live_;  // window -> page
  std::map<std::uint64_t, Member> members_;
  std::uint64_t next_ = 1;
};

}  // namespace shell
