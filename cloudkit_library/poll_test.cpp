/*
 * Tests for name selection, the bounded fetch log, cursor paging, the single-flight coordinator on
 * a hand-moved clock, the event built from a record, and date parsing. The coordinator tests run
 * real detached threads that block until released, so each test waits for them to end before the
 * coordinator goes away.
 */
#include "cloudkit_library/poll.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "cloudkit_library/library.hpp"

namespace cloudkit {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

TEST(SelectForFullFetch, TakesEachNameOnceSkipsRecentAndStopsAtLimit) {
  // At now 1000 with ttl 1800, recent has age 0 and edge has age 1799.5, so both are skipped; old
  // has age exactly 1800 and is taken.
  const std::map<std::string, double> fetched{{"recent", 1000.0}, {"old", 1000.0 - 1800.0}, {"edge", 1000.0 - 1799.5}};
  struct Case {
    std::vector<std::string> names;
    std::size_t limit;
    std::vector<std::string> expected;
  };
  // The second case drops the repeat of a and the recent names; the third stops at two names even
  // though c would qualify.
  const Case cases[] = {
      {{}, 50, {}},
      {{"a", "recent", "b", "a", "old", "edge"}, 50, {"a", "b", "old"}},
      {{"a", "a", "b", "c"}, 2, {"a", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_for_full_fetch(c.names, fetched, 1000.0, 1800, c.limit), c.expected);
  }
}

TEST(PollFetchLog, KeepsTheNewestFiveThousand) {
  PollFetchLog log;
  std::vector<std::string> names;
  for (int i = 0; i < 5000; ++i) names.push_back("r" + std::to_string(i));
  // oldest is marked first at 1.0, so adding 5000 more at 2.0 gives 5001 entries, and it alone is
  // dropped.
  log.mark({"oldest"}, 1.0);
  log.mark(names, 2.0);
  EXPECT_EQ(log.snapshot().size(), 5000u);
  EXPECT_EQ(log.snapshot().count("oldest"), 0u);
  log.mark({"r7"}, 3.0);  // marking again updates the date only
  EXPECT_EQ(log.snapshot().size(), 5000u);
  EXPECT_EQ(log.snapshot().at("r7"), 3.0);
}

TEST(CollectPages, FollowsCursorsUpToTheLimit) {
  int calls = 0;
  auto endless = [&](const Cursor&) -> base::Result<IdPage, CkError> {
    ++calls;
    return IdPage{{"p" + std::to_string(calls)}, Cursor{}};
  };
  CancelToken cancel;
  // endless always returns a cursor, so the walk stops after 9 calls; those 9 names plus the one
  // first name give 10.
  auto nine = collect_pages({"first"}, Cursor{}, 9, endless, cancel);
  ASSERT_TRUE(nine);
  EXPECT_EQ(nine->size(), 10u);
  EXPECT_EQ(calls, 9);

  calls = 0;
  // max_pages 0 is raised to 1, so exactly one page is read.
  auto at_least_one = collect_pages({}, Cursor{}, 0, endless, cancel);
  EXPECT_THAT(*at_least_one, ElementsAre("p1"));

  calls = 0;
  auto short_run = [&](const Cursor&) -> base::Result<IdPage, CkError> {
    ++calls;
    return IdPage{{"x"}, calls < 2 ? std::optional<Cursor>(Cursor{}) : std::nullopt};
  };
  // short_run gives a cursor on its first call only, so two one-name pages are read although 9 are
  // allowed.
  EXPECT_EQ(collect_pages({}, Cursor{}, 9, short_run, cancel)->size(), 2u);

  auto failing = [](const Cursor&) -> base::Result<IdPage, CkError> { return base::err(make_error(4)); };
  EXPECT_EQ(collect_pages({}, Cursor{}, 9, failing, cancel).error().code, 4);

  calls = 0;
  // Cancelled before the walk starts, yet the first page is still fetched because the check runs
  // only between pages.
  cancel.cancel();
  auto cancelled = collect_pages({}, Cursor{}, 9, endless, cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, ck_code::operation_cancelled);
  EXPECT_EQ(calls, 1);  // the page under way is finished, no further one started
}

// A coordinator on a hand-moved clock whose polls run until released.
struct Coordinator {
  std::atomic<double> now{0};
  // `ended` counts the polls that have ended and no longer count as running:
  // the coordinator is told last, so once every poll has ended nothing
  // touches it.
  std::atomic<int> launched{0}, started{0}, ended{0};
  PollSingleFlight flight{[this] { return now.load(); }, [] { return 120.0; }, [this] { ++ended; }};
  std::atomic<bool> release{false};

  ~Coordinator() {
    release = true;
    // Releases every blocked poll and waits until all launched threads have ended, since each
    // captures this and calls into flight.
    base::testing::eventually([&] { return ended >= launched; }, base::testing::wait_limit, 1ms);
  }

  PollTask start() {
    auto task = flight.start([this](const CancelToken&) {
      ++started;
      while (!release) std::this_thread::sleep_for(1ms);
    });
    if (task) ++launched;
    return task;
  }
  void wait_ended(int n) {
    base::testing::eventually([&] { return ended >= n; }, base::testing::wait_limit, 1ms);
  }
};

TEST(PollSingleFlight, OnePollAtATimeUntilItGetsOld) {
  Coordinator c;
  auto first = c.start();
  ASSERT_TRUE(first);
  // 119.9 − 0 is below 120, so the first poll blocks the start and is not cancelled.
  c.now = 119.9;
  EXPECT_FALSE(c.start());
  EXPECT_FALSE(first->cancelled());
  // At exactly 120 the age is no longer below max_age, so the first poll is cancelled and
  // replaced.
  c.now = 120;
  auto second = c.start();
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->cancelled());
  c.release = true;
  c.wait_ended(2);
  c.release = false;
  // The cancelled poll's end did not clear the newer one, which has ended too: a new start works at once.
  ASSERT_TRUE(c.start());
  c.release = true;
  c.wait_ended(3);
}

TEST(PollSingleFlight, AtMostThreePollsAlive) {
  Coordinator c;
  ASSERT_TRUE(c.start());
  // Each start comes 200 seconds after the last, past the 120 limit, so it cancels the previous
  // poll; none has ended, so three are live.
  c.now = 200;
  ASSERT_TRUE(c.start());
  c.now = 400;
  auto third = c.start();
  ASSERT_TRUE(third);
  c.now = 600;
  // The third poll is old enough to replace, but live_ is already at the cap of 3, so nothing
  // starts.
  EXPECT_FALSE(c.start());
  EXPECT_TRUE(third->cancelled());  // the old one is cancelled even though none replaces it
  c.release = true;
  c.wait_ended(3);
  EXPECT_EQ(c.started.load(), 3);
  // After all three have ended, live_ is back to 0 and running_ is cleared, so a start succeeds.
  ASSERT_TRUE(c.start());
  c.wait_ended(4);
}

TEST(RecordingEvent, MapsFieldsByType) {
  Record full = new_record("Recording", "name-1");
  full.fields = {{"recordingID", std::string("rec-1")},  {"title", std::string("定例")},
                 {"sourceDevice", std::string("iphone")}, {"processingStatus", std::string("")},
                 {"transcript", std::string("text")},     {"summary", std::string("")},
                 {"recordedAt", Date{1700000000.5}},      {"duration", std::int64_t{90}}};
  // The empty processingStatus is kept while the empty summary is left out, and the integer
  // duration 90 comes out as 90.0.
  EXPECT_EQ(recording_event(full),
            base::json::parse(R"({"event":"new_recording","recording_id":"rec-1","title":"定例",
              "source_device":"iphone","processing_status":"","transcript":"text",
              "recorded_at_epoch":1700000000.5,"duration_sec":90.0})")
                .value());

  Record odd = new_record("Recording", "name-2");
  // The integer id falls back to the record name, the double title to an empty one and the missing
  // device to unknown; the Date status, plain-double recordedAt and NaN duration are left out.
  odd.fields = {{"recordingID", std::int64_t{5}}, {"title", 3.0},           {"processingStatus", Date{1}},
                {"recordedAt", 1700000000.0},     {"duration", std::nan("")}};
  EXPECT_EQ(recording_event(odd),
            base::json::parse(R"({"event":"new_recording","recording_id":"name-2","title":"",
              "source_device":"unknown"})")
                .value());
}

TEST(ParseInternetDate, AcceptsTheTwoInternetFormsOnly) {
  struct Case {
    const char* text;
    std::optional<double> expected;
  };
  // Only a T separator with Z or a ±hh:mm offset passes, and fractional seconds need a digit.
  // Impossible days, hour 24, a colonless offset, a missing zone and date-only text fail. 10:00 at
  // +09:00 is the same instant as 01:00 at Z.
  const Case cases[] = {
      {"2026-01-02T01:00:00Z", 1767315600.0},
      {"2026-01-02T10:00:00+09:00", 1767315600.0},
      {"2026-01-02T10:00:00.25+09:00", 1767315600.25},
      {"2026-01-01T20:30:00.5-04:30", 1767315600.5},
      {"1970-01-01T00:00:00Z", 0.0},
      {"2026-01-02T01:00:00", std::nullopt},
      {"2026-01-02 01:00:00Z", std::nullopt},
      {"2026-01-02T01:00:00.Z", std::nullopt},
      {"2026-02-30T01:00:00Z", std::nullopt},
      {"2026-01-02T24:00:00Z", std::nullopt},
      {"2026-01-02T01:00:00+0900", std::nullopt},
      {"2026-01-02", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_internet_date(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.expected);
    }
  }
}

}  // namespace
}  // namespace cloudkit
