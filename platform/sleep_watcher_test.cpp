#include "platform/sleep_watcher.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "platform/testing/fake_logind.hpp"

namespace {

using namespace std::chrono_literals;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using platform::testing::Bus;
using platform::testing::emit_prepare_for_sleep;
using platform::testing::FakeLogind;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

TEST(SleepWatcher, SleepIsAnnouncedOnceAndTheInhibitorFollowsIt) {
  Bus bus;
  FakeLogind logind(bus.address());
  ASSERT_TRUE(logind.owns_name());
  std::atomic<int> sleeps{0};
  sleep_watcher::Watcher watcher([&] { ++sleeps; }, {bus.address()});
  ASSERT_EQ(watcher.wait_settled(5s), sleep_watcher::State::watching);
  ASSERT_TRUE(eventually([&] { return logind.inhibit_calls() == 1; }));
  const auto first = logind.inhibit(0);
  EXPECT_EQ(first.what, "sleep");
  EXPECT_EQ(first.mode, "delay");
  EXPECT_FALSE(first.who.empty());
  EXPECT_TRUE(logind.held(0));

  // Sleep: one callback, and the inhibitor is let go at once.
  logind.emit(true);
  EXPECT_TRUE(eventually([&] { return sleeps == 1; }));
  EXPECT_TRUE(eventually([&] { return !logind.held(0); }));

  // Waking: no callback, a new inhibitor.
  logind.emit(false);
  ASSERT_TRUE(eventually([&] { return logind.inhibit_calls() == 2; }));
  EXPECT_TRUE(logind.held(1));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sleeps, 1);
  EXPECT_EQ(logind.inhibit_calls(), 2u);

  logind.emit(true);
  EXPECT_TRUE(eventually([&] { return sleeps == 2; }));
}

TEST(SleepWatcher, OnlyTheCurrentLogindIsHeard) {
  Bus bus;
  auto logind = std::make_unique<FakeLogind>(bus.address());
  std::atomic<int> sleeps{0};
  sleep_watcher::Watcher watcher([&] { ++sleeps; }, {bus.address()});
  ASSERT_EQ(watcher.wait_settled(5s), sleep_watcher::State::watching);
  ASSERT_TRUE(eventually([&] { return logind->inhibit_calls() == 1; }));

  // Someone else on the bus sends the same signal.
  GDBusConnection* stranger = platform::testing::connect_bus(bus.address());
  ASSERT_NE(stranger, nullptr);
  emit_prepare_for_sleep(stranger, true);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sleeps, 0);
  EXPECT_TRUE(logind->held(0));

  // logind restarts under a new unique name: the old one is a stranger now.
  logind->release_name();
  EXPECT_TRUE(eventually([&] { return !logind->held(0); }));
  FakeLogind restarted(bus.address());
  ASSERT_TRUE(restarted.owns_name());
  ASSERT_TRUE(eventually([&] { return restarted.inhibit_calls() == 1; }));
  logind->emit(true);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sleeps, 0);
  restarted.emit(true);
  EXPECT_TRUE(eventually([&] { return sleeps == 1; }));
  EXPECT_TRUE(eventually([&] { return !restarted.held(0); }));
  g_object_unref(stranger);
}

TEST(SleepWatcher, NoBusOrNoLogindMeansNoWatcher) {
  TempDir dir;
  Bus bus;  // a bus without logind
  for (const std::string& address : {"unix:path=" + (dir / "no-bus").string(), bus.address()}) {
    std::atomic<int> sleeps{0};
    sleep_watcher::Watcher watcher([&] { ++sleeps; }, {address});
    EXPECT_EQ(watcher.wait_settled(5s), sleep_watcher::State::ended) << address;
    EXPECT_EQ(sleeps, 0);
  }
}

// The application's watcher takes the system bus, which the standard
// variable points at the private one here.
TEST(SleepWatcher, ApplicationWatcherUsesTheSystemBusAddress) {
  Bus bus;
  FakeLogind logind(bus.address());
  ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
  static std::atomic<int> sleeps{0};  // the watcher outlives the test
  sleep_watcher::start([] { ++sleeps; });
  sleep_watcher::start([] { sleeps += 100; });  // the first callback stays
  ASSERT_TRUE(eventually([&] { return logind.inhibit_calls() == 1; }));
  logind.emit(true);
  EXPECT_TRUE(eventually([&] { return sleeps == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sleeps, 1);
}

}  // namespace
