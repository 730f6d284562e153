#include "shell/live_pages.hpp"

namespace shell {

std::optional<std::uint64_t> LivePages::join(const std::string& window, const std::string& page, bool take,
                                             Replaced replaced) {
  std::vector<Replaced> told;
  std::optional<std::uint64_t> handle;
  {
    std::lock_guard lock(mutex_);
    // A window no page took yet is its first page's, however it came: its
    // hello that took may have been lost with its first connection.
    if (!take && !live_.contains(window)) live_[window] = page;
    if (take) {
      live_[window] = page;
      for (auto it = members_.begin(); it != members_.end();) {
        if (it->second.window == window && it->second.page != page) {
          told.push_back(std::move(it->second.replaced));
          it = members_.erase(it);
        } else {
          ++it;
        }
      }
    }
    auto now = live_.find(window);
    if (now != live_.end() && now->second == page) {
      handle = next_++;
      members_.emplace(*handle, Member{window, page, std::move(replaced)});
    }
  }
  // Outside the lock: a connection told may ask the table again.
  for (auto& tell : told)
    if (tell) tell();
  return handle;
}

void LivePages::leave(std::uint64_t handle) {
  std::lock_guard lock(mutex_);
  members_.erase(handle);
}

bool LivePages::live(const std::string& window, const std::string& page) const {
  std::lock_guard lock(mutex_);
  auto it = live_.find(window);
  return it != live_.end() && it->second == page;
}

}  // namespace shell
