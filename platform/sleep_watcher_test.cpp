#include "platform/sleep_watcher.hpp"

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/testing.hpp"
#include "platform/testing/fake_logind.hpp"

namespace {

using namespace std::chrono_literals;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using platform::testing::Bus;
using platform::testing::emit_prepare_for_sleep;
using platform::testing::FakeLogind;

using base::testing::eventually;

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

  // The next sleep is heard after the waking: once it has let the new
  // inhibitor go, whatever the waking did is in.
  logind.emit(true);
  ASSERT_TRUE(eventually([&] { return !logind.held(1); }));
  EXPECT_EQ(sleeps, 2);
  EXPECT_EQ(logind.inhibit_calls(), 2u);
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
  EXPECT_TRUE(logind->held(0));

  // logind restarts under a new unique name: the old one is a stranger now.
  // The watcher hears of it after the stranger's signal, which did nothing.
  logind->release_name();
  ASSERT_TRUE(eventually([&] { return !logind->held(0); }));
  EXPECT_EQ(sleeps, 0);
  FakeLogind restarted(bus.address());
  ASSERT_TRUE(restarted.owns_name());
  ASSERT_TRUE(eventually([&] { return restarted.inhibit_calls() == 1; }));
  // Heard in the order sent: once the current logind's sleep has let its
  // inhibitor go, the old one's signal is in too, with no callback of its own.
  logind->emit(true);
  restarted.emit(true);
  ASSERT_TRUE(eventually([&] { return !restarted.held(0); }));
  EXPECT_EQ(sleeps, 1);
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

// A bus that takes the connection but never says a word (here a socket that
// is never accepted): the watcher keeps waiting, and a stop still ends it at
// once rather than after the bus library's 90 s for a connection's start.
TEST(SleepWatcher, StopsAtOnceWhileTheBusIsSilent) {
  TempDir dir;
  // A watcher's whole life where no bus is (its thread started, the
  // connection refused, the thread joined): its time on this machine.
  const auto began = std::chrono::steady_clock::now();
  {
    sleep_watcher::Watcher nowhere([] {}, {"unix:path=" + (dir / "no-bus").string()});
    ASSERT_EQ(nowhere.wait_settled(base::testing::wait_limit), sleep_watcher::State::ended);
  }
  // Well under the bus library's 90 s that a stop waiting on the connection
  // would take instead.
  const auto limit = base::testing::prompt_limit(std::chrono::steady_clock::now() - began, 30s);

  const std::string path = (dir / "silent").string();
  base::fs::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(listener);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);

  auto watcher = std::make_unique<sleep_watcher::Watcher>([] {}, sleep_watcher::Options{"unix:path=" + path});
  EXPECT_EQ(watcher->wait_settled(200ms), sleep_watcher::State::starting);
  std::promise<void> stopped;
  auto done = stopped.get_future();
  std::thread stopper([&] {
    watcher.reset();
    stopped.set_value();
  });
  const bool at_once = done.wait_for(limit) == std::future_status::ready;
  EXPECT_TRUE(at_once) << "the stop took longer than " << limit.count() << " ms";
  // A stop that waits for the bus is let go by the bus going away, so that
  // a failure is not waited out.
  if (!at_once) listener.reset();
  stopper.join();
}

// The bus itself goes away: nothing more can come, and the watcher says so.
TEST(SleepWatcher, EndsWhenTheBusGoesAway) {
  auto bus = std::make_unique<Bus>();
  FakeLogind logind(bus->address());
  sleep_watcher::Watcher watcher([] {}, {bus->address()});
  ASSERT_EQ(watcher.wait_settled(5s), sleep_watcher::State::watching);
  bus.reset();
  EXPECT_TRUE(eventually([&] { return watcher.state() == sleep_watcher::State::ended; }));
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
  // The callbacks come before the inhibitor goes.
  ASSERT_TRUE(eventually([&] { return !logind.held(0); }));
  EXPECT_EQ(sleeps, 1);
}

}  // namespace
