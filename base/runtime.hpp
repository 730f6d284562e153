#pragma once
// The async runtime: a task pool for asynchronous work, a separate pool for
// blocking work (directory scans, child processes, file copies, waits on the
// network), timers, and channels; plus the main-loop queue through which work
// reaches the thread that runs the UI event loop. Asio stays inside
// runtime.cpp.
//
// What bounds the threads:
// - The task pool has a fixed number of threads (one per core, at least 2).
//   Its work must not wait on anything slow: a task that would wait on a
//   child process, the network, a desktop service or a person moves that
//   wait to the blocking pool or to a thread of its own.
// - The blocking pool grows with demand: work is handed to an idle thread
//   when there is one (the one most recently idle, so that a steady trickle
//   of work keeps running on the same few threads), and otherwise gets a new
//   thread, so no work ever waits for other work to end, however long that
//   runs. A thread idle for `blocking_keep_alive` ends. The pool's bound is
//   `blocking_threads` threads at once (512 by default): at the bound, and
//   when the system refuses a new thread, work waits in the order it came
//   and runs on the next thread that becomes free.
//   More threads do not mean more memory kept: what a job freed stays with
//   its thread's malloc arena for reuse, but the pool keeps about one job's
//   worth of it (the most the resident memory grew while a job ran with no
//   other starting or ending) and gives the rest back to the system once the
//   jobs that ran at once have ended.
// - `spawn_thread` and `spawn_task` start one thread each, unbounded: they
//   are for the few long-lived loops and abortable waits that need one.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

// Wakes whoever waits in `select` when one of the sources it watches changes
// (a channel gets a value or closes). A generation counter makes a change
// between a look at the sources and the wait impossible to miss.
class Waker {
 public:
  void wake();
  std::uint64_t generation() const;
  // Waits until the generation differs from `seen`, `until` passes or `stop`
  // is requested.
  void wait(std::uint64_t seen, std::chrono::steady_clock::time_point until, std::stop_token stop = {});

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::uint64_t generation_ = 0;
};

// Tries each arm once, starting at a randomly chosen one so that no arm
// starves when several are ready. An arm tries its source without waiting and
// returns true when it took something. The index of the arm that fired.
std::optional<std::size_t> poll_fair(std::span<const std::function<bool()>> arms);

// Waits for the first arm to fire: polls fairly, and between polls waits on
// `waker` (which the arms' sources wake), never past `until` (arms that watch
// the time are polled then). nullopt when `until` passed with no arm firing,
// or when `stop` was requested.
std::optional<std::size_t> select(std::span<const std::function<bool()>> arms, Waker& waker,
                                  std::chrono::steady_clock::time_point until, std::stop_token stop = {});

// A mutual-exclusion lock whose waiting can be given up: a task that is
// aborted (or runs out of time) while it waits never takes the lock.
class AsyncMutex {
 public:
  // False when `stop` was requested or `until` passed before the lock was free.
  bool lock(std::stop_token stop = {},
            std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
  void unlock();

  // Holds the lock for a scope (when it was taken).
  class Guard {
   public:
    Guard(AsyncMutex& m, std::stop_token stop = {},
          std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max())
        : m_(m), held_(m.lock(std::move(stop), until)) {}
    ~Guard() {
      if (held_) m_.unlock();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool held() const { return held_; }

   private:
    AsyncMutex& m_;
    bool held_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable_any free_;
  bool held_ = false;
};

// Asks a task to stop; cheap to copy.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::stop_source source) : source_(std::move(source)) {}
  void abort() const {
    auto s = source_;
    s.request_stop();
  }

 private:
  std::stop_source source_;
};

namespace detail {
template <class T>
struct TaskState {
  std::mutex mutex;
  std::condition_variable_any done_cv;
  bool done = false;
  std::optional<T> value;
  std::stop_source stop;
};
}  // namespace detail

// The handle of a task started with `Runtime::spawn_task`: its result can be
// awaited (with or without a time limit) and the task can be aborted. Aborting
// asks the task to stop through its stop token; a task aborted before it
// returned yields no result. Copies share the one task.
template <class T>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }
  // Waits for the end: the result (taken out: a second join gets nullopt),
  // or nullopt when the task was aborted or threw.
  std::optional<T> join() const {
    std::unique_lock lock(state_->mutex);
    state_->done_cv.wait(lock, [&] { return state_->done; });
    return take(lock);
  }
  // Like join, but gives up (nullopt) when `stop` is requested first.
  std::optional<T> join(std::stop_token stop) const {
    std::unique_lock lock(state_->mutex);
    if (!state_->done_cv.wait(lock, stop, [&] { return state_->done; })) return std::nullopt;
    return take(lock);
  }
  // Like join, but gives up at `until` (`timed_out` tells).
  std::optional<T> join_until(std::chrono::steady_clock::time_point until, bool& timed_out) const {
    std::unique_lock lock(state_->mutex);
    timed_out = !state_->done_cv.wait_until(lock, until, [&] { return state_->done; });
    if (timed_out) return std::nullopt;
    return take(lock);
  }
  bool finished() const {
    std::lock_guard lock(state_->mutex);
    return state_->done;
  }
  void abort() const {
    if (state_) state_->stop.request_stop();
  }
  AbortHandle abort_handle() const { return AbortHandle(state_->stop); }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) const {
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    return out;
  }
  std::shared_ptr<detail::TaskState<T>> state_;
};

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
  unsigned task_threads = 0;  // 0: one per core, at least 2
  // The most threads the blocking pool runs at once (at least 1); beyond
  // it, blocking work waits for one of them to be free.
  unsigned blocking_threads = 512;
  // How long an idle blocking thread waits for work before it ends.
  std::chrono::milliseconds blocking_keep_alive = std::chrono::seconds(10);
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();  // waits for running work; queued work still runs
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A detached task on the task pool.
  void spawn(std::function<void()> task);
  // Blocking work on the blocking pool: on an idle thread, or on a new one
  // (see the bounds above). Work given after shutdown is dropped.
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

  // An abortable task with a result: `fn(std::stop_token)` runs on a thread
  // of its own (such tasks wait on the network and on each other, so they
  // must never starve the pools), and should return soon once its token asks
  // it to stop.
  template <class F>
  auto spawn_task(F fn) -> Task<std::invoke_result_t<F, std::stop_token>> {
    using R = std::invoke_result_t<F, std::stop_token>;
    auto state = std::make_shared<detail::TaskState<R>>();
    spawn_thread([state, fn = std::move(fn)]() mutable {
      std::optional<R> value;
      try {
        value.emplace(fn(state->stop.get_token()));
      } catch (...) {
      }
      {
        std::lock_guard lock(state->mutex);
        if (!state->stop.stop_requested()) state->value = std::move(value);
        state->done = true;
      }
      state->done_cv.notify_all();
    });
    return Task<R>(state);
  }
  // A thread of its own for `fn`; shutdown waits for it to end.
  void spawn_thread(std::function<void()> fn);

  // Runs `fn` as a task once `delay` has passed (unless cancelled).
  Timer after(std::chrono::steady_clock::duration delay, std::function<void()> fn);
  // Runs `fn` as a task every `period`, the first time after one period.
  Timer every(std::chrono::steady_clock::duration period, std::function<void()> fn);

  // Stops the timers and waits for the pools to drain.
  void shutdown();

  // The threads of the blocking pool now, and how many of them wait idle
  // (for tests and benchmarks).
  struct BlockingThreads {
    unsigned running = 0;
    unsigned idle = 0;
  };
  BlockingThreads blocking_threads() const;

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
  // The waiting side may take the value and destroy the channel as soon as
  // the lock is released, so nothing of the channel is touched after that:
  // the wait is signalled under the lock and the watchers are copied out.
  bool send(T value) {
    std::vector<std::shared_ptr<Waker>> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(value));
      ready_.notify_one();
      wake = live_watchers();
    }
    for (auto& w : wake) w->wake();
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
  // Without waiting: a value, or nullopt with `closed` telling whether the
  // channel is closed and empty (nothing will ever come) or only empty now.
  std::optional<T> try_recv(bool& closed) {
    std::unique_lock lock(mutex_);
    auto v = take(lock);
    closed = !v && closed_;
    return v;
  }
  void close() {
    std::vector<std::shared_ptr<Waker>> wake;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      ready_.notify_all();
      wake = live_watchers();
    }
    for (auto& w : wake) w->wake();
  }
  // `waker` is woken on every send and on close (for `select`).
  void watch(const std::shared_ptr<Waker>& waker) {
    std::lock_guard lock(mutex_);
    watchers_.push_back(waker);
  }

 private:
  std::vector<std::shared_ptr<Waker>> live_watchers() const {
    std::vector<std::shared_ptr<Waker>> wake;
    for (auto& w : watchers_)
      if (auto p = w.lock()) wake.push_back(std::move(p));
    return wake;
  }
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
  std::vector<std::weak_ptr<Waker>> watchers_;
};

// A latest-value channel: readers see only the newest value; each change
// bumps a version so a reader can wait for the next one.
template <class T>
class Latest {
 public:
  explicit Latest(T initial = T{}) : value_(std::move(initial)) {}
  // Readers are woken under the lock, as in Channel: one may destroy this as
  // soon as it sees the value.
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    ++version_;
    changed_.notify_all();
  }
  // Takes `value` only when it differs from the current one, and only then
  // wakes the readers. Whether it was taken.
  bool set_if_changed(T value) {
    std::lock_guard lock(mutex_);
    if (value_ == value) return false;
    value_ = std::move(value);
    ++version_;
    changed_.notify_all();
    return true;
  }
  std::pair<T, std::uint64_t> get() const {
    std::lock_guard lock(mutex_);
    return {value_, version_};
  }
  // Waits until the version differs from `seen`; nullopt on time-out, or when
  // the channel was closed without a newer value.
  std::optional<std::pair<T, std::uint64_t>> wait_changed(std::uint64_t seen,
                                                          std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return version_ != seen || closed_; })) return std::nullopt;
    if (version_ == seen) return std::nullopt;
    return std::pair<T, std::uint64_t>{value_, version_};
  }
  // The sending side is gone: no new value will come.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  T value_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
};

}  // namespace base
