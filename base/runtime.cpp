#include "base/runtime.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <limits>
#include <random>
#include <system_error>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/test_hooks.hpp"

namespace base {

namespace asio = boost::asio;

// ---- main loop ------------------------------------------------------------

void MainLoop::post(std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    if (quit_) return;
    queue_.push_back(std::move(fn));
  }
  wake_.notify_one();
}

int MainLoop::run() {
  {
    std::lock_guard lock(mutex_);
    owner_ = std::this_thread::get_id();
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return quit_ || !queue_.empty(); });
      if (quit_) {
        queue_.clear();
        return code_;
      }
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
  }
}

void MainLoop::run_pending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    owner_ = std::this_thread::get_id();
    batch.swap(queue_);
  }
  for (auto& fn : batch) fn();
}

void MainLoop::quit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (quit_) return;
    quit_ = true;
    code_ = code;
  }
  wake_.notify_all();
}

bool MainLoop::on_loop_thread() const {
  std::lock_guard lock(mutex_);
  return owner_ == std::this_thread::get_id();
}

// ---- waiting on several sources -------------------------------------------

void Waker::wake() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  changed_.notify_all();
}

std::uint64_t Waker::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void Waker::wait(std::uint64_t seen, std::chrono::steady_clock::time_point until, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  auto changed = [&] { return generation_ != seen; };
  if (until == std::chrono::steady_clock::time_point::max())
    changed_.wait(lock, stop, changed);
  else
    changed_.wait_until(lock, stop, until, changed);
}

std::optional<std::size_t> poll_fair(std::span<const std::function<bool()>> arms) {
  if (arms.empty()) return std::nullopt;
  thread_local std::minstd_rand random(std::random_device{}());
  const std::size_t start = std::uniform_int_distribution<std::size_t>(0, arms.size() - 1)(random);
  for (std::size_t i = 0; i < arms.size(); ++i) {
    const std::size_t at = (start + i) % arms.size();
    if (arms[at]()) return at;
  }
  return std::nullopt;
}

std::optional<std::size_t> select(std::span<const std::function<bool()>> arms, Waker& waker,
                                  std::chrono::steady_clock::time_point until, std::stop_token stop) {
  for (;;) {
    if (stop.stop_requested()) return std::nullopt;
    const auto seen = waker.generation();
    if (auto fired = poll_fair(arms)) return fired;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    waker.wait(seen, until, stop);
  }
}

bool AsyncMutex::lock(std::stop_token stop, std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  auto free = [&] { return !held_; };
  bool got = until == std::chrono::steady_clock::time_point::max() ? free_.wait(lock, stop, free)
                                                                   : free_.wait_until(lock, stop, until, free);
  if (!got) return false;
  held_ = true;
  return true;
}

void AsyncMutex::unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  free_.notify_one();
}

// ---- timers ---------------------------------------------------------------

struct Timer::State {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::unique_ptr<asio::steady_timer> timer;
};

void Timer::cancel() {
  if (!state_) return;
  state_->cancelled = true;
  std::lock_guard lock(state_->mutex);
  if (state_->timer) state_->timer->cancel();
}

bool Timer::cancelled() const { return state_ && state_->cancelled; }

// ---- the blocking pool -----------------------------------------------------

namespace {

// The process's resident memory in bytes (0 when it cannot be read), with
// plain read(2): no allocation on the way.
std::size_t resident_bytes() {
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  // "size resident shared ...", in pages.
  const char* at = static_cast<const char*>(std::memchr(text, ' ', static_cast<std::size_t>(n)));
  std::size_t pages = 0;
  if (!at || std::from_chars(at + 1, text + n, pages).ec != std::errc()) return 0;
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return pages * page;
}

// How much of the memory freed by blocking work the process keeps. glibc
// keeps freed memory in the arena of the thread that used it, for that
// thread's next allocations: after work on many threads at once each of them
// keeps what its work needed at its peak, although the next large job runs on
// one thread (the pool hands it to the one idle the shortest time). Keeping
// one job's worth makes a large job that comes again find its memory ready
// (given back, it would fault it all in again and take far longer); more than
// that is memory kept per thread. So the resident memory is read around each
// job, and when a job ends with it above the level by more than the
// allowance, the free memory of every arena goes back to the system:
// - the level is the lowest resident memory read since the last give-back
//   that found no job running; a give-back while other jobs still hold their
//   memory does not raise it, since what it reads then is theirs too;
// - the allowance is the most any job grew the memory while it ran alone (no
//   other job running when it started, none started or ended until it
//   ended), plus a margin: a job that ran beside others grew it by theirs as
//   well, and taken for one job's worth that would let a burst of jobs keep
//   all of theirs, then and in every later burst.
// A job gives the memory back only when no job started after it still runs:
// jobs that ran at once give it back as the last of them ends, whatever order
// they end in, not while the others would fault it in again; a long job
// started before them does not hold it up.
class KeptMemory {
 public:
  static constexpr std::size_t margin = std::size_t{64} << 20;

  // A job starts, the resident memory `before` it (read under the pool's
  // lock, so that the first job of a burst reads none of the others' memory);
  // its mark, for `ended`. Under the pool's lock.
  std::uint64_t started(std::size_t before) {
    if (before) level_ = std::min(level_, before);
    running_.push_back(++changes_);
    return changes_;
  }
  // The job marked `mark` ended, the resident memory `before` and `after` it;
  // whether the freed memory should go back now. Under the pool's lock.
  bool ended(std::uint64_t mark, std::size_t before, std::size_t after) {
    const bool alone = changes_ == mark && running_.size() == 1;
    ++changes_;
    std::erase(running_, mark);
    if (before == 0 || after == 0) return false;
    if (alone && after > before) allowance_ = std::max(allowance_, after - before + margin);
    level_ = std::min(level_, after);
    const bool last_of_overlap = std::none_of(running_.begin(), running_.end(), [&](auto m) { return m > mark; });
    return last_of_overlap && after > level_ + allowance_;
  }
  // What `gave_back` needs to know of the give-back about to start. Under
  // the pool's lock.
  std::uint64_t giving_back() const { return running_.empty() ? changes_ : 0; }
  // The memory was given back, `resident` what the process holds now and
  // `since` what giving_back() said before it. Under the pool's lock.
  void gave_back(std::uint64_t since, std::size_t resident) {
    if (!resident) return;
    // Only memory read with no job running is the level the next jobs start
    // from; with others running it holds theirs.
    level_ = since != 0 && since == changes_ ? resident : std::min(level_, resident);
  }

 private:
  std::uint64_t changes_ = 0;
  std::vector<std::uint64_t> running_;  // the marks of the jobs running
  std::size_t level_ = std::numeric_limits<std::size_t>::max();
  std::size_t allowance_ = margin;
};

// Threads that start when work finds none idle and end after a while without
// work. Idle threads wait on a stack, each on its own condition, so work goes
// to the one idle the shortest time: under a steady trickle the same few
// threads (and the memory they keep) are used again, and the rest end.
class BlockingPool {
 public:
  BlockingPool(unsigned max_threads, std::chrono::milliseconds keep_alive)
      : max_threads_(std::max(1u, max_threads)), keep_alive_(keep_alive) {}

  void post(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    if (stopping_) {
      lock.unlock();
      return;  // `work` (and what it holds) goes here, not under the lock
    }
    if (!idle_.empty()) {
      Worker* worker = idle_.back();
      idle_.pop_back();
      worker->work = std::move(work);
      worker->wake.notify_one();
      return;
    }
    // The new thread takes the work from the queue: should the system refuse
    // the thread, the work stays there for the next thread that is free, as
    // at the bound.
    queue_.push_back(std::move(work));
    if (threads_ >= max_threads_) return;
    ++threads_;
    lock.unlock();
    try {
      std::thread([this] { run(); }).detach();
    } catch (const std::system_error&) {
      lock.lock();
      if (--threads_ == 0) all_ended_.notify_all();
    }
  }

  // No new work is taken; queued work still runs. Waits for every thread.
  void stop() {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    for (Worker* w : idle_) w->wake.notify_one();
    all_ended_.wait(lock, [&] { return threads_ == 0; });
  }

  Runtime::BlockingThreads count() const {
    std::lock_guard lock(mutex_);
    return {threads_, static_cast<unsigned>(idle_.size())};
  }

 private:
  struct Worker {
    std::condition_variable wake;
    std::function<void()> work;
  };

  void run() {
    Worker self;
    std::function<void()> work;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!work && !queue_.empty()) {
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      if (work) {
        const std::size_t before = resident_bytes();
        const std::uint64_t mark = kept_.started(before);
        lock.unlock();
        work();
        work = nullptr;  // what it holds goes before the pool may
        const std::size_t after = resident_bytes();
        lock.lock();
        if (kept_.ended(mark, before, after)) give_back(lock);
        continue;
      }
      if (stopping_) break;
      idle_.push_back(&self);
      const bool woken = self.wake.wait_for(lock, keep_alive_, [&] { return self.work || stopping_; });
      if (self.work) {
        work = std::move(self.work);  // whoever gave it took us off the stack
        continue;
      }
      std::erase(idle_, &self);
      if (!woken && queue_.empty()) break;  // idle for the whole keep-alive
    }
    if (--threads_ == 0) all_ended_.notify_all();
  }

  // Outside the lock (it takes a while): every arena's free memory goes
  // back to the system.
  void give_back(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t since = kept_.giving_back();
    lock.unlock();
    ::malloc_trim(0);
    const std::size_t resident = resident_bytes();
    lock.lock();
    kept_.gave_back(since, resident);
  }

  const unsigned max_threads_;
  const std::chrono::milliseconds keep_alive_;
  KeptMemory kept_;
  mutable std::mutex mutex_;
  std::condition_variable all_ended_;
  std::vector<Worker*> idle_;  // the most recently idle last
  std::deque<std::function<void()>> queue_;  // work that found no thread
  unsigned threads_ = 0;
  bool stopping_ = false;
};

}  // namespace

// ---- the allocator's thresholds --------------------------------------------

namespace {

// glibc's own first values for both thresholds below.
constexpr int glibc_first_threshold = 128 * 1024;

// glibc maps a block of 128 KiB or more by itself and unmaps it when it is
// freed; but once such a block has been freed, it raises that threshold to
// the block's size (up to 32 MiB), and the size past which a heap's free top
// goes back to the system to twice that. From then on a large block comes
// from the heap of the thread that asks for it, and a thread heap's free top
// below that size stays for good (malloc_trim leaves the top of a thread's
// heap alone): blocking jobs run at once that send a long text to a service
// and read the answer back each left up to a job's worth with its thread,
// how much depending on the text's size. Held at their first values for the
// whole process, a large block is always a mapping of its own, gone when it
// is freed, and a heap's free top goes back past 128 KiB; what `KeptMemory`
// decides about is then what small blocks leave free. A large block is so
// mapped and faulted in anew each time, which with a text of megabytes grown
// by doubling or copied from step to step cost a long job half its time
// again: such texts are made once at their size instead (JSON written into
// room for all of it, its long texts read apart from the parser and, where
// the text is handed over, where they lie; HTTP bodies at their announced
// length; text arguments moved into their commands), and large answers are
// written into the last mappings of those gone before (LargeText).
void keep_large_blocks_mapped() {
  ::mallopt(M_MMAP_THRESHOLD, glibc_first_threshold);
  ::mallopt(M_TRIM_THRESHOLD, glibc_first_threshold);
}

}  // namespace

// ---- runtime --------------------------------------------------------------

struct Runtime::Impl {
  asio::thread_pool tasks;
  // Made with the runtime so that the timers' reactor (its epoll and timer
  // descriptors) exists from the start: made on the first timer instead, a
  // program that had run out of descriptors by then ended on the throw.
  asio::steady_timer reactor_made_early{tasks};
  BlockingPool blocking;
  std::mutex timers_mutex;
  std::vector<std::weak_ptr<Timer::State>> timers;
  // Threads of spawn_thread still running.
  std::mutex threads_mutex;
  std::condition_variable threads_done;
  std::size_t threads = 0;
  explicit Impl(const RuntimeOptions& o)
      : tasks(o.task_threads ? o.task_threads : std::max(2u, std::thread::hardware_concurrency())),
        blocking(o.blocking_threads, o.blocking_keep_alive) {}
};

Runtime::Runtime(RuntimeOptions options) {
  // For the whole process; again with every runtime, which changes nothing.
  // A benchmark measures the same build with glibc's own settings beside it.
  if (!test_hooks::malloc_defaults()) keep_large_blocks_mapped();
  impl_ = std::make_unique<Impl>(options);
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) { asio::post(impl_->tasks, std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> work) { impl_->blocking.post(std::move(work)); }

Runtime::BlockingThreads Runtime::blocking_threads() const { return impl_->blocking.count(); }

void Runtime::spawn_thread(std::function<void()> fn) {
  Impl* impl = impl_.get();
  {
    std::lock_guard lock(impl->threads_mutex);
    ++impl->threads;
  }
  std::thread([impl, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // what it holds goes before the runtime may
    std::lock_guard lock(impl->threads_mutex);
    if (--impl->threads == 0) impl->threads_done.notify_all();
  }).detach();
}

namespace {

using Duration = std::chrono::steady_clock::duration;

// Arms the timer again after each run when `repeat` is set.
void arm(const std::shared_ptr<Timer::State>& state, Duration delay, bool repeat,
         std::shared_ptr<std::function<void()>> fn) {
  std::lock_guard lock(state->mutex);
  if (state->cancelled) return;
  state->timer->expires_after(delay);
  state->timer->async_wait([state, delay, repeat, fn](const boost::system::error_code& ec) {
    if (ec || state->cancelled) return;
    (*fn)();
    if (repeat) arm(state, delay, repeat, fn);
  });
}

}  // namespace

Timer Runtime::after(Duration delay, std::function<void()> fn) {
  return start_timer(delay, false, std::move(fn));
}

Timer Runtime::every(Duration period, std::function<void()> fn) {
  return start_timer(period, true, std::move(fn));
}

Timer Runtime::start_timer(Duration delay, bool repeat, std::function<void()> fn) {
  Timer t;
  t.state_ = std::make_shared<Timer::State>();
  t.state_->timer = std::make_unique<asio::steady_timer>(impl_->tasks.get_executor());
  {
    // Remembered so that shutdown can cancel it: a pending timer would keep
    // the pool from draining.
    std::lock_guard lock(impl_->timers_mutex);
    std::erase_if(impl_->timers, [](const auto& w) { return w.expired(); });
    impl_->timers.push_back(t.state_);
  }
  arm(t.state_, delay, repeat, std::make_shared<std::function<void()>>(std::move(fn)));
  return t;
}

void Runtime::shutdown() {
  if (!impl_) return;
  std::vector<std::weak_ptr<Timer::State>> timers;
  {
    std::lock_guard lock(impl_->timers_mutex);
    timers.swap(impl_->timers);
  }
  for (auto& w : timers) {
    Timer t;
    t.state_ = w.lock();
    t.cancel();
  }
  impl_->tasks.join();
  impl_->blocking.stop();
  std::unique_lock lock(impl_->threads_mutex);
  impl_->threads_done.wait(lock, [&] { return impl_->threads == 0; });
}

Runtime& runtime() {
  static Runtime* instance = new Runtime();  // lives until the process ends
  return *instance;
}

}  // namespace base
