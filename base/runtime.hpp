#pragma once
// The async runtime: a task pool for asynchronous work, a separate pool for
// blocking work (directory scans, child processes, file copies), timers, and
// channels; plus the main-loop queue through which work reaches the thread
// that runs the UI event loop. Asio stays inside runtime.cpp.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace base {

// The queue the main thread drains. A shell back end either runs it
// (`run`) or forwards `post` into its own event loop.
class MainLoop {
 public:
  MainLoop() = default;
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Queues `fn` for the loop's thread; safe from any thread.
  void post(std::function<void()> fn);
  // Runs queued functions on the calling thread until `quit`; returns the
  // exit code given to `quit`. Functions queued after `quit` are dropped.
  int run();
  // Runs what is queued now and returns (for tests that drive the loop).
  void run_pending();
  void quit(int code);
  bool on_loop_thread() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
  int code_ = 0;
  std::thread::id owner_;
};

// Handle of a timer; dropping it does not cancel the timer.
class Timer {
 public:
  Timer() = default;
  void cancel();
  bool cancelled() const;

 private:
  friend class Runtime;
 public:
  struct State;

 private:
  std::shared_ptr<State> state_;
};

struct RuntimeOptions {
  unsigned task_threads = 0;      // 0: one per core, at least 2
  unsigned blocking_threads = 8;  // blocking work queues beyond this
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // waits for running work; queued work still runs
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A detached task on the task pool.
  void spawn(std::function<void()> task);
  // Blocking work on the blocking pool.
  void spawn_blocking(std::function<void()> work);
  // Blocking work whose result the caller awaits.
  template <class F>
  auto blocking(F work) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    spawn_blocking([promise, work = std::move(work)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          work();
          promise->set_value();
        } else {
          promise->set_value(work());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return future;
  }

  // Runs `fn` as a task once `delay` has passed (unless cancelled).
  Timer after(std::chrono::steady_clock::duration delay, std::function<void()> fn);
  // Runs `fn` as a task every `period`, the first time after one period.
  Timer every(std::chrono::steady_clock::duration period, std::function<void()> fn);

  // Stops the timers and waits for the pools to drain.
  void shutdown();

 private:
  Timer start_timer(std::chrono::steady_clock::duration delay, bool repeat, std::function<void()> fn);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process-wide runtime of the application, created on first use.
Runtime& runtime();

// An unbounded multi-producer, multi-consumer channel.
template <class T>
class Channel {
 public:
  // False once the channel is closed (the value is dropped).
  bool send(T value) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(value));
    }
    ready_.notify_one();
    return true;
  }
  // Waits for a value; nullopt when the channel is closed and empty.
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || closed_; });
    return take(lock);
  }
  std::optional<T> recv_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
    return take(lock);
  }
  std::optional<T> try_recv() {
    std::unique_lock lock(mutex_);
    return take(lock);
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A latest-value channel: readers see only the newest value; each change
// bumps a version so a reader can wait for the next one.
template <class T>
class Latest {
 public:
  explicit Latest(T initial = T{}) : value_(std::move(initial)) {}
  void set(T value) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
      ++version_;
    }
    changed_.notify_all();
  }
  std::pair<T, std::uint64_t> get() const {
    std::lock_guard lock(mutex_);
    return {value_, version_};
  }
  // Waits until the version differs from `seen`; nullopt on time-out.
  std::optional<std::pair<T, std::uint64_t>> wait_changed(std::uint64_t seen,
                                                          std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return version_ != seen; })) return std::nullopt;
    return std::pair<T, std::uint64_t>{value_, version_};
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  T value_;
  std::uint64_t version_ = 0;
};

}  // namespace base
