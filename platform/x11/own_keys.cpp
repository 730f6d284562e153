/*
 * Keeps the process-wide tally of announced injected keys behind one mutex, in a static created on
 * first use. Announcements count only while a consumer is registered, and when the last consumer
 * stops, whatever remains is cleared.
 */
#include "platform/x11/own_keys.hpp"

namespace platform::x11 {

namespace detail {
OwnKeys& own_keys() {
  static OwnKeys state;
  return state;
}
}  // namespace detail

void expect_own_keys(std::uint32_t n) {
  auto& keys = detail::own_keys();
  std::lock_guard lock(keys.mutex);
  if (keys.consumers > 0) keys.pending += n;
}

bool consume_own_key() {
  auto& keys = detail::own_keys();
  std::lock_guard lock(keys.mutex);
  if (keys.pending == 0) return false;
  --keys.pending;
  return true;
}

void own_keys_consumer_started() {
  auto& keys = detail::own_keys();
  std::lock_guard lock(keys.mutex);
  ++keys.consumers;
}

void own_keys_consumer_stopped() {
  auto& keys = detail::own_keys();
  std::lock_guard lock(keys.mutex);
  if (keys.consumers > 0) --keys.consumers;
  if (keys.consumers == 0) keys.pending = 0;
}

}  // namespace platform::x11
