#include "platform/x11/own_keys.hpp"

namespace platform::x11 {

namespace {
std::atomic<std::uint32_t> pending{0};
}

void expect_own_keys(std::uint32_t n) { pending.fetch_add(n); }

bool consume_own_key() {
  std::uint32_t now = pending.load();
  while (now > 0)
    if (pending.compare_exchange_weak(now, now - 1)) return true;
  return false;
}

std::uint32_t own_keys_pending() { return pending.load(); }

}  // namespace platform::x11
