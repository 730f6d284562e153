#include "base/runtime.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "base/testing.hpp"

using namespace std::chrono_literals;

namespace base {
namespace {

TEST(Runtime, TasksRunConcurrentlyAndBlockingWorkReturnsItsValue) {
  Runtime rt({.task_threads = 2, .blocking_threads = 2});
  Channel<int> done;
  // Two tasks that each wait for the other: only concurrent tasks finish.
  Latest<int> meeting(0);
  for (int i = 0; i < 2; ++i)
    rt.spawn([&, i] {
      auto [v, seen] = meeting.get();
      meeting.set(v + 1);
      while (meeting.get().first < 2) std::this_thread::sleep_for(1ms);
      done.send(i);
      (void)seen;
    });
  EXPECT_TRUE(done.recv_for(5s));
  EXPECT_TRUE(done.recv_for(5s));
  EXPECT_EQ(rt.blocking([] { return 6 * 7; }).get(), 42);
  auto failing = rt.blocking([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
}

// Work held until the test lets it go; `started` counts what began.
struct Held {
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int started = 0;
  void run() {
    std::unique_lock lock(mutex);
    ++started;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
  bool wait_started(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 20s, [&] { return started >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// However much blocking work waits, new work gets a thread at once: none
// waits for another to end.
TEST(BlockingPool, NewWorkNeverWaitsForWorkThatHangs) {
  Runtime rt({.task_threads = 1});
  Held held;
  constexpr int hanging = 40;
  for (int i = 0; i < hanging; ++i) rt.spawn_blocking([&] { held.run(); });
  ASSERT_TRUE(held.wait_started(hanging));
  EXPECT_EQ(rt.blocking([] { return 7; }).get(), 7);
  EXPECT_GE(rt.blocking_threads().running, unsigned(hanging) + 1);
  held.release();
}

// At the bound, work waits and runs in the order it came on the threads
// that become free; the end of the runtime waits for it all.
TEST(BlockingPool, AtTheBoundWorkWaitsInOrder) {
  Held first, second;
  std::vector<int> order;
  std::mutex order_mutex;
  {
    Runtime rt({.task_threads = 1, .blocking_threads = 2});
    rt.spawn_blocking([&] { first.run(); });
    rt.spawn_blocking([&] { second.run(); });
    ASSERT_TRUE(first.wait_started(1) && second.wait_started(1));
    for (int i = 0; i < 5; ++i)
      rt.spawn_blocking([&, i] {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      });
    EXPECT_EQ(rt.blocking_threads().running, 2u);
    {
      std::lock_guard lock(order_mutex);
      EXPECT_TRUE(order.empty());
    }
    // One thread becomes free and takes the waiting work in turn.
    first.release();
    ASSERT_TRUE(testing::eventually([&] {
      std::lock_guard lock(order_mutex);
      return order.size() == 5;
    }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    rt.spawn_blocking([&] {
      std::lock_guard lock(order_mutex);
      order.push_back(5);
    });
    second.release();
  }
  EXPECT_EQ(order.size(), 6u);
}

// Work goes to the thread idle the shortest time, and idle threads end
// after the keep-alive; work given after shutdown is dropped.
TEST(BlockingPool, TheLastIdleThreadTakesWorkAndIdleThreadsEnd) {
  Runtime rt({.task_threads = 1, .blocking_keep_alive = 300ms});
  Held first, second;
  std::promise<std::thread::id> first_id, second_id;
  rt.spawn_blocking([&] {
    first_id.set_value(std::this_thread::get_id());
    first.run();
  });
  rt.spawn_blocking([&] {
    second_id.set_value(std::this_thread::get_id());
    second.run();
  });
  ASSERT_TRUE(first.wait_started(1) && second.wait_started(1));
  first.release();
  ASSERT_TRUE(testing::eventually([&] { return rt.blocking_threads().idle == 1; }));
  second.release();
  ASSERT_TRUE(testing::eventually([&] { return rt.blocking_threads().idle == 2; }));
  const auto last_idle = second_id.get_future().get();
  EXPECT_NE(first_id.get_future().get(), last_idle);
  EXPECT_EQ(rt.blocking([] { return std::this_thread::get_id(); }).get(), last_idle);

  EXPECT_TRUE(testing::eventually([&] { return rt.blocking_threads().running == 0; }));
  rt.shutdown();
  auto dropped = rt.blocking([] { return 1; });
  EXPECT_THROW(dropped.get(), std::future_error);
}

std::size_t resident_mib() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) >> 20;
}

// How the jobs of a burst start: all of them before any fills its memory, or
// each once the one before it has filled its own.
enum class Starts { at_once, one_after_another };

// Jobs that each fill 64 MiB in small blocks, keep one small block allocated
// after them (so that their threads' heaps cannot shrink by themselves), and
// free the rest when the test lets them go, one by one in the test's order.
class Burst {
 public:
  static constexpr std::size_t block = 4096, blocks = (std::size_t{64} << 20) / block;
  static constexpr auto limit = testing::wait_limit;

  explicit Burst(int jobs) : started_(jobs), filled_(jobs), go_(jobs), pins_(jobs, nullptr) {}
  // Lets every job go (after a failed step too) and waits for them all.
  ~Burst() {
    {
      std::unique_lock lock(mutex_);
      fill_ = true;
      go_.assign(go_.size(), true);
      changed_.notify_all();
      changed_.wait_for(lock, limit, [&] { return returned_ == posted_; });
    }
    for (void* p : pins_) std::free(p);
  }

  void start(Runtime& rt, Starts starts) {
    const int jobs = static_cast<int>(go_.size());
    if (starts == Starts::at_once) {
      for (int j = 0; j < jobs; ++j) post(rt, j);
      ASSERT_TRUE(wait([&] { return std::count(started_.begin(), started_.end(), true) == jobs; }));
      set(fill_, true);
    } else {
      set(fill_, true);
      for (int j = 0; j < jobs; ++j) {
        post(rt, j);
        ASSERT_TRUE(wait([&] { return bool(filled_[j]); }));
      }
    }
    ASSERT_TRUE(wait([&] { return std::count(filled_.begin(), filled_.end(), true) == jobs; }));
  }

  // Lets the jobs go in `order`, each once the pool has seen the one before
  // it end (its thread is idle again).
  void end(Runtime& rt, const std::vector<int>& order) {
    unsigned ended = 0;
    for (int j : order) {
      {
        std::lock_guard lock(mutex_);
        go_[j] = true;
      }
      changed_.notify_all();
      ++ended;
      ASSERT_TRUE(testing::eventually([&] { return rt.blocking_threads().idle == ended; }));
    }
  }

 private:
  void post(Runtime& rt, int j) {
    {
      std::lock_guard lock(mutex_);
      ++posted_;
    }
    rt.spawn_blocking([this, j] {
      set(started_[j], true);
      wait([&] { return fill_; });
      std::vector<char*> memory(blocks);
      for (auto& b : memory) {
        b = static_cast<char*>(std::malloc(block));
        std::memset(b, j + 1, block);
      }
      pins_[j] = std::malloc(64);
      set(filled_[j], true);
      wait([&] { return bool(go_[j]); });
      for (auto* b : memory) std::free(b);
      std::lock_guard lock(mutex_);
      ++returned_;
      changed_.notify_all();  // under the lock: the burst may go once it is seen
    });
  }
  template <class T>
  void set(T&& flag, bool value) {
    {
      std::lock_guard lock(mutex_);
      flag = value;
    }
    changed_.notify_all();
  }
  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, done);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool fill_ = false;
  int posted_ = 0, returned_ = 0;
  std::vector<bool> started_, filled_, go_;
  std::vector<void*> pins_;
};

// The order the jobs of a burst end in, by their order of starting.
enum class Ends { first_started_first, last_started_first, interleaved };

std::vector<int> end_order(Ends ends, int jobs) {
  std::vector<int> order;
  for (int j = 0; j < jobs; ++j) {
    switch (ends) {
      case Ends::first_started_first: order.push_back(j); break;
      case Ends::last_started_first: order.push_back(jobs - 1 - j); break;
      case Ends::interleaved: order.push_back(j % 2 == 0 ? j / 2 : jobs - 1 - j / 2); break;  // 0, 7, 1, 6, ...
    }
  }
  return order;
}

struct JobsAtOnce : ::testing::TestWithParam<std::tuple<Starts, Ends>> {};

// Jobs that ran at once leave about one job's worth of what they freed once
// the last of them has ended, whatever order they started and ended in: a
// job's growth that holds others' memory is not taken for one job's worth,
// and a second burst keeps no more than the first.
TEST_P(JobsAtOnce, LeaveAboutOneJobsWorthOfMemory) {
  constexpr int jobs = 8;
  const auto [starts, ends] = GetParam();
  // Free memory that earlier tests of this process left resident (up to the
  // allowance) would serve these jobs' first allocations unseen.
  ::malloc_trim(0);
  const std::size_t before = resident_mib();
  Runtime rt({.task_threads = 1, .blocking_keep_alive = std::chrono::hours(1)});
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round == 1 ? "first burst" : "second burst");
    Burst burst(jobs);
    burst.start(rt, starts);
    if (HasFatalFailure()) return;
    EXPECT_GE(resident_mib(), before + jobs * 64 - 16);
    burst.end(rt, end_order(ends, jobs));
    if (HasFatalFailure()) return;
    // One job's worth and the margin at most, not one per thread.
    EXPECT_LE(resident_mib(), before + 64 + 64 + 16);
  }
}

const char* name_of(Starts starts) { return starts == Starts::at_once ? "AllAtOnce" : "OneAfterAnother"; }
const char* name_of(Ends ends) {
  static const char* const names[] = {"FirstStartedEndsFirst", "LastStartedEndsFirst", "EndsInterleaved"};
  return names[int(ends)];
}
void PrintTo(Starts starts, std::ostream* out) { *out << name_of(starts); }
void PrintTo(Ends ends, std::ostream* out) { *out << name_of(ends); }

std::string row_name(const ::testing::TestParamInfo<std::tuple<Starts, Ends>>& info) {
  return std::string(name_of(std::get<0>(info.param))) + "_" + name_of(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(
    BlockingPool, JobsAtOnce,
    ::testing::Combine(::testing::Values(Starts::at_once, Starts::one_after_another),
                       ::testing::Values(Ends::first_started_first, Ends::last_started_first, Ends::interleaved)),
    row_name);

// Jobs at once that each hold one large block (a long text sent to a service
// and its answer read back) leave none of it with their threads, round after
// round, whatever its size: glibc, left to itself, serves a block from the
// heap of its thread once one as large has been freed (as the first round's
// are), and keeps a thread heap's free top for good.
TEST(BlockingPool, LargeBlocksOfJobsAtOnceGoBackWhenTheyAreFreed) {
  constexpr int jobs = 8;
  Runtime rt({.task_threads = 1, .blocking_keep_alive = std::chrono::hours(1)});
  ::malloc_trim(0);
  const std::size_t before = resident_mib();
  int round = 0;
  for (const std::size_t mib : {16, 16, 8, 3}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB blocks, round " + std::to_string(++round));
    std::mutex mutex;
    std::condition_variable changed;
    int holding = 0, done = 0;
    for (int j = 0; j < jobs; ++j) {
      rt.spawn_blocking([&] {
        const std::size_t size = mib << 20;
        char* block = static_cast<char*>(std::malloc(size));
        std::memset(block, 1, size);
        std::unique_lock lock(mutex);
        ++holding;
        changed.notify_all();
        // Every job holds its block at once, each on a thread of its own.
        changed.wait_for(lock, testing::wait_limit, [&] { return holding == jobs; });
        lock.unlock();
        std::free(block);
        lock.lock();
        ++done;
        changed.notify_all();
      });
    }
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, testing::wait_limit, [&] { return done == jobs; }));
    }
    ASSERT_TRUE(testing::eventually([&] { return rt.blocking_threads().idle == unsigned(jobs); }));
    EXPECT_LE(resident_mib(), before + 8);
  }
}

TEST(Runtime, TimersFireRepeatAndCancel) {
  Runtime rt({.task_threads = 2});
  Channel<int> fired;
  rt.after(10ms, [&] { fired.send(1); });
  EXPECT_EQ(fired.recv_for(5s), 1);

  std::atomic<int> ticks{0};
  Timer every = rt.every(5ms, [&] {
    if (++ticks == 3) fired.send(3);
  });
  EXPECT_EQ(fired.recv_for(5s), 3);
  every.cancel();
  int at_cancel = ticks;
  std::this_thread::sleep_for(40ms);
  EXPECT_LE(ticks, at_cancel + 1);  // at most one tick already under way

  Timer never = rt.after(10ms, [&] { fired.send(99); });
  never.cancel();
  EXPECT_FALSE(fired.recv_for(50ms));
}

TEST(Runtime, ShutdownReturnsWhileARepeatingTimerIsArmed) {
  auto rt = std::make_unique<Runtime>(RuntimeOptions{.task_threads = 1});
  std::atomic<int> runs = 0;
  Timer timer = rt->every(1h, [&] { ++runs; });
  auto began = std::chrono::steady_clock::now();
  rt.reset();
  // Shutdown cancels the timer rather than waiting out its hour; the bound
  // is generous for a busy machine and still far below the period.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_TRUE(timer.cancelled());
  EXPECT_EQ(runs.load(), 0);
}

// A program that has used up its descriptors (idle connections, say) can
// still arm timers: nothing a timer needs is made at that point.
TEST(Runtime, TimersStillFireOnceDescriptorsHaveRunOut) {
  Runtime rt(RuntimeOptions{.task_threads = 2, .blocking_threads = 1});
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest limit is one past the highest descriptor now open.
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  rlimit low = saved;
  low.rlim_cur = highest + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;  // the free numbers below the limit
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  std::atomic<bool> fired{false};
  std::optional<Timer> timer;
  EXPECT_NO_THROW(timer = rt.after(1ms, [&] { fired = true; }));
  for (int i = 0; i < 500 && timer && !fired; ++i) std::this_thread::sleep_for(10ms);
  for (int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_TRUE(fired);
}

TEST(Channel, DeliversInOrderAndEndsWhenClosed) {
  Channel<std::string> ch;
  std::thread producer([&] {
    for (int i = 0; i < 100; ++i) ch.send(std::to_string(i));
    ch.close();
  });
  int expected = 0;
  while (auto v = ch.recv()) EXPECT_EQ(*v, std::to_string(expected++));
  producer.join();
  EXPECT_EQ(expected, 100);
  EXPECT_FALSE(ch.send("late"));
  EXPECT_FALSE(ch.try_recv());
}

TEST(Latest, ReadersSeeOnlyTheNewestValue) {
  Latest<int> latest(0);
  auto [v0, seen] = latest.get();
  EXPECT_EQ(v0, 0);
  latest.set(1);
  latest.set(2);
  auto next = latest.wait_changed(seen, 1s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->first, 2);
  EXPECT_FALSE(latest.wait_changed(next->second, 20ms));
}

TEST(Task, ResultAbortTimeLimitAndFailure) {
  Runtime rt({.task_threads = 1});
  auto done = rt.spawn_task([](std::stop_token) { return 42; });
  EXPECT_EQ(done.join(), 42);
  EXPECT_EQ(done.join(), std::nullopt);  // taken once

  // Aborted while it waits: the token asks it to stop, its result is dropped.
  auto waiting = rt.spawn_task([](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    return 1;
  });
  bool timed_out = false;
  EXPECT_EQ(waiting.join_until(std::chrono::steady_clock::now() + 20ms, timed_out), std::nullopt);
  EXPECT_TRUE(timed_out);
  EXPECT_FALSE(waiting.finished());
  waiting.abort_handle().abort();
  EXPECT_EQ(waiting.join(), std::nullopt);
  EXPECT_TRUE(waiting.finished());

  auto failing = rt.spawn_task([](std::stop_token) -> int { throw std::runtime_error("boom"); });
  EXPECT_EQ(failing.join(), std::nullopt);

  // A waiter that is itself stopped gives up.
  auto slow = rt.spawn_task([](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    return 0;
  });
  std::stop_source mine;
  mine.request_stop();
  EXPECT_EQ(slow.join(mine.get_token()), std::nullopt);
  slow.abort();
  slow.join();
}

TEST(AsyncMutex, WaitersGiveUpWhenStoppedOrOutOfTime) {
  AsyncMutex m;
  ASSERT_TRUE(m.lock());
  EXPECT_FALSE(m.lock({}, std::chrono::steady_clock::now() + 10ms));
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(10ms);
    stop.request_stop();
  });
  EXPECT_FALSE(m.lock(stop.get_token()));
  stopper.join();
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    AsyncMutex::Guard g(m);
    taken = g.held();
  });
  m.unlock();
  waiter.join();
  EXPECT_TRUE(taken);
  AsyncMutex::Guard again(m);
  EXPECT_TRUE(again.held());
}

TEST(Select, FairAmongReadyArmsWakesOnSendAndEndsAtTheDeadline) {
  int counts[3] = {0, 0, 0};
  const std::function<bool()> always[] = {[&] { return ++counts[0], true; }, [&] { return ++counts[1], true; },
                                          [&] { return ++counts[2], true; }};
  Waker idle;
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(select(always, idle, std::chrono::steady_clock::time_point::max()));
  for (int c : counts) EXPECT_GT(c, 100);  // none starves

  Channel<int> a, b;
  auto waker = std::make_shared<Waker>();
  a.watch(waker);
  b.watch(waker);
  std::optional<int> got;
  bool b_closed = false;
  const std::function<bool()> arms[] = {[&] { return (got = a.try_recv()).has_value(); },
                                        [&] {
                                          auto v = b.try_recv(b_closed);
                                          return v.has_value() || b_closed;
                                        }};
  std::thread sender([&] {
    std::this_thread::sleep_for(10ms);
    a.send(5);
  });
  EXPECT_EQ(select(arms, *waker, std::chrono::steady_clock::now() + 5s), 0u);
  sender.join();
  EXPECT_EQ(got, 5);
  b.send(1);
  b.close();
  EXPECT_EQ(select(arms, *waker, std::chrono::steady_clock::now() + 5s), 1u);  // the value
  EXPECT_FALSE(b_closed);
  EXPECT_EQ(select(arms, *waker, std::chrono::steady_clock::now() + 5s), 1u);  // then the close
  EXPECT_TRUE(b_closed);

  const std::function<bool()> never[] = {[] { return false; }};
  EXPECT_FALSE(select(never, *waker, std::chrono::steady_clock::now() + 10ms));
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(select(never, *waker, std::chrono::steady_clock::time_point::max(), stop.get_token()));
}

TEST(Latest, TakesOnlyChangesAndEndsWhenClosed) {
  Latest<std::string> heard;
  auto [v0, seen] = heard.get();
  EXPECT_TRUE(heard.set_if_changed("a"));
  auto first = heard.wait_changed(seen, 1s);
  ASSERT_TRUE(first);
  EXPECT_FALSE(heard.set_if_changed("a"));  // the same text wakes nobody
  EXPECT_FALSE(heard.wait_changed(first->second, 20ms));
  heard.close();
  EXPECT_TRUE(heard.closed());
  EXPECT_FALSE(heard.wait_changed(first->second, 5s));  // at once
  (void)v0;
}

TEST(MainLoop, RunsPostedWorkOnItsOwnThreadUntilQuit) {
  MainLoop loop;
  std::thread::id ran_on;
  bool on_loop = false;
  std::thread poster([&] {
    loop.post([&] {
      ran_on = std::this_thread::get_id();
      on_loop = loop.on_loop_thread();
    });
    loop.post([&] { loop.quit(7); });
  });
  EXPECT_EQ(loop.run(), 7);
  poster.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(on_loop);
  bool late = false;
  loop.post([&] { late = true; });  // after quit: dropped
  loop.run_pending();
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace base
