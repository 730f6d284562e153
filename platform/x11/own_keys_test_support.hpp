#pragma once
// What the key-tap tests read of the injected-key count.
#include <cstdint>
#include <mutex>

#include "platform/x11/own_keys.hpp"

namespace platform::x11 {

// How many announced injected key events are still expected.
inline std::uint32_t own_keys_pending() {
  auto& keys = detail::own_keys();
  std::lock_guard lock(keys.mutex);
  return keys.pending;
}

}  // namespace platform::x11
