#include "base/runtime.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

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
  rt->every(1h, [] {});
  rt.reset();  // must not wait an hour
  SUCCEED();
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
