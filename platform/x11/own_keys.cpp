#include "platform/x11/own_keys.hpp"

#include <mutex>

namespace platform::x11 {

namespace {
std::mutex mutex;
std::uint32_t consumers = 0;
std::uint32_t pending = 0;
}  // namespace

void expect_own_keys(std::uint32_t n) {
  std::lock_guard lock(mutex);
  if (consumers > 0) pending += n;
}

bool consume_own_key() {
  std::lock_guard lock(mutex);
  if (pending == 0) return false;
  --pending;
  return true;
}

std::uint32_t own_keys_pending() {
  std::lock_guard lock(mutex);
  return pending;
}

void own_keys_consumer_started() {
  std::lock_guard lock(mutex);
  ++consumers;
}

void own_keys_consumer_stopped() {
  std::lock_guard lock(mutex);
  if (consumers > 0) --consumers;
  if (consumers == 0) pending = 0;
}

}  // namespace platform::x11
