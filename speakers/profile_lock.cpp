/*
 * Holds the single process-wide mutex for profile updates and waits for it within a bound: one
 * immediate try, then a retry after each poll sleep until the deadline, returning an unowned lock
 * on timeout.
 */
#include "speakers/profile_lock.hpp"

#include "base/clock.hpp"
#include "base/test_hooks.hpp"

namespace speakers {

namespace {
std::mutex SPEAKER_PROFILES_WRITE;
}  // namespace

std::unique_lock<std::mutex> take_profile_write_lock() {
  const base::Clock& clock = base::clock();
  // A test running the whole program may shrink the wait.
  const auto deadline = clock.steady_now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 profile_lock_wait * base::test_hooks::speakers_time_scale());
  std::unique_lock lock(SPEAKER_PROFILES_WRITE, std::try_to_lock);
  while (!lock.owns_lock()) {
    if (clock.steady_now() >= deadline) break;
    clock.sleep_for(profile_lock_poll);
    lock.try_lock();
  }
  return lock;
}

}  // namespace speakers
