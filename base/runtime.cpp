#include "base/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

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

// ---- runtime --------------------------------------------------------------

struct Runtime::Impl {
  asio::thread_pool tasks;
  asio::thread_pool blocking;
  std::mutex timers_mutex;
  std::vector<std::weak_ptr<Timer::State>> timers;
  explicit Impl(const RuntimeOptions& o)
      : tasks(o.task_threads ? o.task_threads : std::max(2u, std::thread::hardware_concurrency())),
        blocking(std::max(1u, o.blocking_threads)) {}
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) { asio::post(impl_->tasks, std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> work) {
  asio::post(impl_->blocking, std::move(work));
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
  impl_->blocking.join();
}

Runtime& runtime() {
  static Runtime* instance = new Runtime();  // lives until the process ends
  return *instance;
}

}  // namespace base
