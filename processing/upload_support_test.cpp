/*
 * Tests the progress emitter and the sleep guard against fakes, then tests LogindInhibitors
 * against a fake logind on a private bus. The progress test first clears the process-wide emitter
 * with an empty ScopedEmitter, so init's first-call rule can be seen whatever ran before. The
 * sleep-guard test installs a fake source, so no real lock is taken.
 */
#include "processing/upload_support.hpp"

#include <gtest/gtest.h>

#include "platform/testing/fake_logind.hpp"
#include "processing/transcribe_test_support.hpp"

namespace processing::upload_support {
namespace {

using namespace std::chrono_literals;
using testing::FakeInhibitors;

TEST(UploadProgress, NothingBeforeInitThenEveryCallToTheFirstEmitter) {
  // The empty emitter makes the first emit a no-op and lets the following init take effect; the
  // scope restores the earlier emitter when the test ends.
  ScopedEmitter none({});
  emit_progress("m1", 0, 1);  // no emitter yet: dropped without error

  std::vector<std::string> names, second;
  std::vector<base::json::Ordered> payloads;
  init([&](const std::string& event, const base::json::Ordered& payload) {
    names.push_back(event);
    payloads.push_back(payload);
  });
  // Ignored, because an emitter is already set.
  init([&](const std::string& event, const base::json::Ordered&) { second.push_back(event); });
  emit_progress("m1", 2, 5);
  emit_progress(std::nullopt, 5, 5);
  emit_progress(std::nullopt, 5, 5);  // no merging of equal events

  EXPECT_TRUE(second.empty());
  ASSERT_EQ(names, (std::vector<std::string>{"upload-progress", "upload-progress", "upload-progress"}));
  EXPECT_EQ(base::json::dump_compact(payloads[0]), R"({"meetingId":"m1","sent":2,"total":5})");
  EXPECT_EQ(base::json::dump_compact(payloads[1]), R"({"meetingId":null,"sent":5,"total":5})");
}

TEST(UploadProgress, AnEmitterThatThrowsIsIgnored) {
  // ScopedEmitter installs the throwing emitter directly, bypassing init's first-call rule.
  ScopedEmitter throwing([](const std::string&, const base::json::Ordered&) { throw std::runtime_error("window gone"); });
  EXPECT_NO_THROW(emit_progress("m", 0, 1));
}

TEST(SleepGuard, ReleasesWhatItTookAndNothingWhenRefused) {
  FakeInhibitors fake;
  ScopedInhibitors scoped(fake);
  {
    auto guard = SleepGuard::acquire();
    // The move leaves one owner, so the end of the scope releases once, not twice.
    auto moved = std::move(guard);
    EXPECT_NE(moved.id(), 0u);
  }
  EXPECT_EQ(fake.acquired, 1);
  EXPECT_EQ(fake.released, 1);

  fake.refuse = true;
  { auto guard = SleepGuard::acquire(); }
  EXPECT_EQ(fake.acquired, 2);
  EXPECT_EQ(fake.released, 1);  // identifier 0: nothing to release
}

// ---- logind over a private bus -------------------------------------------------

using platform::testing::Bus;
using platform::testing::FakeLogind;

TEST(LogindInhibitors, HoldsAnIdleSleepBlockUntilReleased) {
  Bus bus;
  ASSERT_FALSE(bus.address().empty());
  FakeLogind logind(bus.address());
  LogindInhibitors inhibitors(bus.address());

  const auto first = inhibitors.acquire();
  const auto second = inhibitors.acquire();
  ASSERT_NE(first, 0u);
  ASSERT_NE(second, 0u);
  // Each acquire makes its own Inhibit call and gets its own id.
  EXPECT_NE(first, second);
  auto calls = logind.inhibits();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].what, "idle:sleep");
  EXPECT_EQ(calls[0].mode, "block");
  EXPECT_EQ(calls[0].why, "Quellon uploading audio");
  EXPECT_TRUE(FakeLogind::held(calls[0]));

  inhibitors.release(first);
  // Closing the first descriptor is what the fake sees as the release, while the second lock stays
  // held.
  EXPECT_TRUE(FakeLogind::released(calls[0], 5s));
  EXPECT_TRUE(FakeLogind::held(calls[1]));  // two uploads, two separate locks
  inhibitors.release(first);                // a second release changes nothing
  inhibitors.release(second);
  EXPECT_TRUE(FakeLogind::released(calls[1], 5s));
}

TEST(LogindInhibitors, NoLogindOrNoBusMeansNoLockAndNoError) {
  Bus bus;
  // The bus exists but nothing answers on it as logind, so the call fails and acquire returns 0.
  LogindInhibitors without_logind(bus.address());
  EXPECT_EQ(without_logind.acquire(), 0u);
  LogindInhibitors without_bus("unix:path=/nonexistent/quellon-test-bus");
  EXPECT_EQ(without_bus.acquire(), 0u);
  // Releasing id 0, which names no lock, must not fail.
  without_bus.release(0);
}

}  // namespace
}  // namespace processing::upload_support
