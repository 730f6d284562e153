/*
 * Runs a blocking body on a detached thread and waits for its code through an IntBox that both
 * sides share. Because the box is shared, a body that finishes after the waiter gave up still
 * writes to live memory. Its late result is simply dropped, and the timed-out caller gets nullopt.
 */
#include "cloudkit_library/bridge.hpp"

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "cloudkit_library/test_hooks.hpp"

namespace cloudkit {

void IntBox::store(std::int32_t code) {
  std::lock_guard guard(lock);
  v = code;
}

void IntBox::signal() {
  {
    std::lock_guard guard(lock);
    signalled = true;
  }
  // Waiters are notified after the lock is released.
  done.notify_all();
}

std::optional<std::int32_t> IntBox::wait(double wait_seconds) {
  const auto deadline = std::chrono::steady_clock::now() + scaled(wait_seconds);
  std::unique_lock guard(lock);
  // The predicate on signalled guards against spurious wakeups, so a return means a result was
  // delivered.
  if (!done.wait_until(guard, deadline, [&] { return signalled; })) return std::nullopt;
  return v;
}

void start_detached(std::function<void()> work) {
  // An escaping exception would end the whole application; the work's caller
  // then simply sees no answer.
  auto guarded = [work = std::move(work)] {
    try {
      work();
    } catch (...) {
    }
  };
  // If no thread can be created, the work runs on the caller's own thread and blocks it.
  try {
    std::thread(guarded).detach();
  } catch (const std::system_error&) {
    guarded();
  }
}

std::optional<std::int32_t> run_blocking(std::function<std::int32_t()> body, double wait_seconds) {
  auto box = std::make_shared<IntBox>();
  start_detached([box, body = std::move(body)] { box->store_and_signal(body()); });
  return box->wait(wait_seconds);
}

}  // namespace cloudkit
