#pragma once
// Blocking calls over background work: the work runs on a thread of its own
// and the caller waits for its result code until a deadline on the monotonic
// clock. Work that misses the deadline is not stopped; its late events still
// reach the queue, its code is dropped.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace cloudkit {

// The result cell of one blocking call, shared by the caller and the work.
struct IntBox {
  std::mutex lock;
  std::int32_t v = 2;
  bool signalled = false;
  std::condition_variable done;

  void store(std::int32_t code);
  void signal();
  void store_and_signal(std::int32_t code) {
    store(code);
    signal();
  }
  // The stored code when signalled within `wait_seconds` (test time scale applied).
  std::optional<std::int32_t> wait(double wait_seconds);
};

// Starts `body` as detached background work; `body` pushes its events and
// returns its code. nullopt when `wait_seconds` passed first.
std::optional<std::int32_t> run_blocking(std::function<std::int32_t()> body, double wait_seconds);

// Runs `work` on a detached thread (inline when no thread can be started).
void start_detached(std::function<void()> work);

}  // namespace cloudkit
