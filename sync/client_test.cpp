// The iCloud client in-process: the real library over a temporary local
// record store (or a fake library where a test needs a library that fails or
// hangs), with the one-second loop and the retry delays driven by hand and
// time from a fake clock. Every test has its own HOME, since the client's log
// lives under it.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock_test_support.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/output_links_testing.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"
#include "dictionary/dictionary.hpp"
#include "sync/cloudkit.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using icloud::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

fs::path bin(const char* name) {
  const char* dir = std::getenv("QUELLON_BIN_DIR");
  return fs::path(dir ? dir : QUELLON_BIN_DIR) / name;
}

// Timers run when the test moves time on; blocking work runs at once, so the
// start-up sequence is over when `start` returns. The fake clock moves along.
class ManualScheduler : public icloud::Scheduler {
 public:
  explicit ManualScheduler(const base::FakeClock& clock) : clock_(clock) {}
  void after(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    timers_.emplace(now_ + delay, std::move(fn));
  }
  void blocking(std::function<void()> work) override { work(); }

  void advance(std::chrono::nanoseconds by) {
    const auto target = now_ + by;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        if (timers_.empty() || timers_.begin()->first > target) break;
        auto it = timers_.begin();
        clock_.advance(it->first - now_);
        now_ = it->first;
        fn = std::move(it->second);
        timers_.erase(it);
      }
      fn();
    }
    clock_.advance(target - now_);
    now_ = target;
  }
  std::chrono::nanoseconds now() const { return now_; }

 private:
  const base::FakeClock& clock_;
  std::mutex mutex_;
  std::chrono::nanoseconds now_{0};
  std::multimap<std::chrono::nanoseconds, std::function<void()>> timers_;
};

// The threads of this process, by id.
std::set<std::string> threads_of_this_process() {
  std::set<std::string> ids;
  for (const auto& entry : fs::directory_iterator("/proc/self/task")) ids.insert(entry.path().filename().string());
  return ids;
}

// Whether every thread of this process now was there in `before`: those
// started since (a poll's, say) have all ended.
bool only_threads_of(const std::set<std::string>& before) {
  const auto now = threads_of_this_process();
  return std::includes(before.begin(), before.end(), now.begin(), now.end());
}

struct Emitted {
  std::string event;
  Json payload;
};

class ClientTest : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv data{"QUELLON_DATA_DIR", (dir / "data").string()};
  ScopedEnv root{"QUELLON_DEV_ROOT", (dir / "root").string()};
  ScopedEnv store{"QUELLON_CLOUDKIT_STORE", (dir / "store").string()};
  ScopedEnv faults{"QUELLON_TEST_CLOUDKIT_FAULTS", (dir / "faults.json").string()};
  ScopedEnv scale{"QUELLON_TEST_CLOUDKIT_TIME_SCALE", std::nullopt};
  base::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
  base::ScopedClock scoped_clock{clock};
  ManualScheduler scheduler{clock};
  std::mutex emitted_mutex;
  std::vector<Emitted> emitted;
  std::optional<std::string> emit_failure;

  // The real library; what it queued for earlier tests of this process is
  // dropped first.
  icloud::Library real_library() {
    auto lib = icloud::load_library(bin(icloud::library_file_name));
    EXPECT_TRUE(lib) << lib.error();
    if (!lib) return {};
    while (char* left = lib->drain_events()) lib->free_string(left);
    return *lib;
  }

  std::unique_ptr<icloud::Client> client_for(icloud::Library lib) {
    auto c = std::make_unique<icloud::Client>(scheduler, [lib] { return base::Result<icloud::Library>(lib); });
    c->set_emitter([this](const std::string& event, const Json& payload) -> base::Status<> {
      std::lock_guard lock(emitted_mutex);
      if (emit_failure) return base::err(*emit_failure);
      emitted.push_back({event, payload});
      return base::ok_status();
    });
    return c;
  }

  std::vector<std::string> events() {
    std::lock_guard lock(emitted_mutex);
    std::vector<std::string> out;
    for (const auto& e : emitted) out.push_back(e.event);
    return out;
  }
  std::size_t count_events(const std::string& name) {
    auto all = events();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), name));
  }

  // The log's messages, without their time stamps.
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    auto text = base::fs::read_file(icloud::log_path());
    if (!text) return out;
    std::size_t start = 0;
    while (start < text->size()) {
      auto end = text->find('\n', start);
      std::string line = text->substr(start, end - start);
      auto close = line.find("] ");
      out.push_back(close == std::string::npos ? line : line.substr(close + 2));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return out;
  }
  std::size_t count_lines(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& line : log_lines())
      if (line.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  void ckstore(const std::vector<std::string>& args) {
    std::vector<std::string> argv{bin("ckstore").string(), "--store", (dir / "store").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = base::run(argv, 20s);
    ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error());
  }
  void seed(const std::string& id) {
    base::testing::write(dir / "take.m4a", "PHONE-AUDIO");
    ckstore({"seed", id, "--audio", (dir / "take.m4a").string(), "--title", "定例"});
  }
  void settings(const std::string& text) { base::testing::write(dir / "data" / "settings.json", text); }
};

// A library that answers from the test's table and remembers its calls.
struct FakeLibrary {
  std::mutex mutex;
  std::int32_t init_code = 0;
  std::vector<std::string> queued;  // texts handed out by drains, in order
  std::vector<std::string> calls;
  std::vector<std::optional<std::string>> update_transcripts, update_summaries;
  std::string dictionary;
  std::int32_t code = 0;

  icloud::Library table() {
    icloud::Library lib;
    lib.init = [this] { return note("init"), init_code; };
    lib.poll = [this] { note("poll"); };
    lib.drain_events = [this]() -> char* {
      std::lock_guard lock(mutex);
      if (queued.empty()) return nullptr;
      std::string text = queued.front();
      queued.erase(queued.begin());
      return ::strdup(text.c_str());
    };
    lib.free_string = [](char* s) { std::free(s); };
    lib.fetch_audio = [this](const char* id, const char* dest) {
      return note(std::string("fetch ") + id + " " + dest), code;
    };
    lib.upload_meeting = [this](const char* json) { return note(std::string("upload ") + json), code; };
    lib.upload_dictionary = [this](const char* text) {
      std::lock_guard lock(mutex);
      calls.push_back("dictionary");
      dictionary = text;
      return code;
    };
    lib.update_recording = [this](const char* id, const char* transcript, const char* summary) {
      std::lock_guard lock(mutex);
      calls.push_back(std::string("update ") + id);
      update_transcripts.push_back(transcript ? std::optional<std::string>(transcript) : std::nullopt);
      update_summaries.push_back(summary ? std::optional<std::string>(summary) : std::nullopt);
      return code;
    };
    return lib;
  }
  void note(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
  }
  void queue(const std::string& text) {
    std::lock_guard lock(mutex);
    queued.push_back(text);
  }
  std::size_t count(const std::string& prefix) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
  }
};

// ---- start-up and the loop -----------------------------------------------------

TEST_F(ClientTest, ReadyLibraryLogsItsStartAnnouncesReadinessAndPollsEveryTwentiethTick) {
  seed("rec-1");
  auto lib = real_library();
  std::vector<std::chrono::nanoseconds> polls;
  auto real_poll = lib.poll;
  lib.poll = [&, real_poll] {
    polls.push_back(scheduler.now());
    real_poll();
  };
  auto client = client_for(lib);
  client->start();

  EXPECT_THAT(log_lines(), ElementsAre("calling quellon_cloudkit_init()", "init returned: 0",
                                       "CloudKit FFI initialized OK", "dictionary sync skipped: iCloud 同期は OFF",
                                       HasSubstr("drained events: ")));
  EXPECT_TRUE(client->initialized());
  // The UI hears of readiness at once, before the loop's first tick.
  EXPECT_THAT(events(), ElementsAre("cloudkit-ready"));
  EXPECT_TRUE(polls.empty());

  // A poll runs on a thread of the library's own, and none starts while one
  // runs: the clock moves on to the next poll only once the poll's thread
  // has ended, as twenty seconds later it has in use. The announcements it
  // made are then all there to drain.
  const auto threads = threads_of_this_process();
  scheduler.advance(1s);
  EXPECT_EQ(polls.size(), 1u);
  EXPECT_EQ(count_lines("polling CloudKit (tick=0)"), 1u);
  ASSERT_TRUE(base::testing::eventually([&] { return only_threads_of(threads); })) << "the first poll never ended";
  client->drain_and_emit();
  ASSERT_EQ(count_events("cloudkit-new-recording"), 1u);
  EXPECT_EQ(emitted.back().payload["recording_id"], "rec-1");
  EXPECT_EQ(emitted.back().payload["title"], "定例");
  EXPECT_EQ(count_lines("emitting cloudkit-new-recording to React: rec-1"), 1u);

  scheduler.advance(40s);
  EXPECT_THAT(polls, ElementsAre(1s, 21s, 41s));  // ticks 0, 20 and 40
  ASSERT_TRUE(base::testing::eventually([&] { return only_threads_of(threads); })) << "the polls never ended";
  // The same unchanged recording again: forwarded, not logged again.
  client->drain_and_emit();
  EXPECT_GE(count_events("cloudkit-new-recording"), 2u);
  EXPECT_EQ(count_lines("emitting cloudkit-new-recording to React: rec-1"), 1u);

  scheduler.advance(1800s);
  EXPECT_EQ(count_lines("polling CloudKit (tick=1800)"), 1u);
  EXPECT_EQ(count_lines("polling CloudKit"), 2u);
}

TEST_F(ClientTest, FailedInitIsRetriedAfterSixtyAndThreeHundredSeconds) {
  seed("rec-1");
  base::testing::write(dir / "faults.json", R"({"account_status": {"error": {"code": 4, "message": "offline"}}})");
  auto lib = real_library();
  std::vector<std::chrono::nanoseconds> polls;
  auto real_poll = lib.poll;
  lib.poll = [&, real_poll] {
    polls.push_back(scheduler.now());
    real_poll();
  };
  auto client = client_for(lib);
  client->start();
  EXPECT_THAT(log_lines(), ElementsAre("calling quellon_cloudkit_init()", "init returned: 2",
                                       "CloudKit FFI: init failed with code 2", HasSubstr("drained events: ")));
  EXPECT_THAT(events(), ElementsAre("cloudkit-error"));
  EXPECT_FALSE(client->initialized());

  scheduler.advance(59s);
  EXPECT_EQ(count_lines("init retry returned"), 0u);
  scheduler.advance(1s);
  EXPECT_EQ(count_lines("init retry returned: 2"), 1u);
  // A failed retry does not drain: its error waits for the next success.
  EXPECT_THAT(events(), ElementsAre("cloudkit-error"));

  fs::remove(dir / "faults.json");
  scheduler.advance(300s);
  EXPECT_EQ(count_lines("init retry returned: 0"), 1u);
  EXPECT_EQ(count_lines("CloudKit FFI initialized OK (retry)"), 1u);
  EXPECT_TRUE(client->initialized());
  EXPECT_THAT(events(), ElementsAre("cloudkit-error", "cloudkit-error", "cloudkit-ready"));
  EXPECT_TRUE(polls.empty());
  // The tick counter kept running: the first poll is at the next multiple of 20.
  scheduler.advance(20s);
  ASSERT_EQ(polls.size(), 1u);
  EXPECT_EQ(polls[0], 361s);  // tick 360
  scheduler.advance(2000s);
  EXPECT_EQ(count_lines("init retry returned"), 2u);
}

TEST_F(ClientTest, ThreeFailedRetriesAndThenSilence) {
  FakeLibrary fake;
  fake.init_code = 3;
  auto client = client_for(fake.table());
  client->start();
  scheduler.advance(1260s - 1s);
  EXPECT_EQ(count_lines("init retry returned: 3"), 2u);
  scheduler.advance(1s);
  EXPECT_EQ(count_lines("init retry returned: 3"), 3u);
  scheduler.advance(10000s);
  EXPECT_EQ(count_lines("init retry returned"), 3u);
  EXPECT_EQ(fake.count("init"), 4u);
  EXPECT_EQ(fake.count("poll"), 0u);
  EXPECT_FALSE(client->initialized());
}

TEST_F(ClientTest, NoAccountIsAnnouncedOnceAndNeverRetried) {
  seed("rec-1");
  ckstore({"account", "no_account"});
  auto client = client_for(real_library());
  client->start();
  EXPECT_THAT(log_lines(), ElementsAre("calling quellon_cloudkit_init()", "init returned: 1",
                                       "CloudKit FFI: no iCloud account", HasSubstr("drained events: ")));
  scheduler.advance(3000s);
  EXPECT_THAT(events(), ElementsAre("cloudkit-no-account"));
  EXPECT_EQ(count_lines("init retry"), 0u);
  EXPECT_FALSE(client->initialized());
}

TEST_F(ClientTest, ALibraryThatCannotBeLoadedStartsNothing) {
  auto client = std::make_unique<icloud::Client>(
      scheduler, [] { return base::Result<icloud::Library>(base::err("no such library")); });
  client->start();
  scheduler.advance(2000s);
  EXPECT_THAT(log_lines(), ElementsAre("cloudkit listener could not start: no such library"));
  EXPECT_FALSE(client->initialized());
  EXPECT_EQ(client->cloudkit_list_pending().error(), icloud::not_ready_message);
}

TEST(CloudKitSwitch, OnlyExactlyOneDisablesTheClient) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, false}, {"", false},   {"0", false},   {"true", false},
      {"1 ", false},         {"\xff", false}, {"1", true},
  };
  for (const auto& [value, disabled] : cases) {
    ScopedEnv env{"QUELLON_DISABLE_CLOUDKIT", value};
    EXPECT_EQ(icloud::disabled_by_environment(), disabled) << value.value_or("(unset)");
  }
}

// ---- events and the repeat filter -------------------------------------------------

Json recording(const std::string& id, const std::string& status, bool transcript = false) {
  Json e{{"event", "new_recording"}, {"recording_id", id}, {"processing_status", status}};
  if (transcript) e["transcript"] = "本文";
  return e;
}

TEST(RepeatLogFilter, Signature) {
  EXPECT_EQ(cloudkit_log_quiet::signature({{"processing_status", "done"}, {"transcript", "t"}, {"summary", ""}}),
            "done|true|false");
  EXPECT_EQ(cloudkit_log_quiet::signature({{"event", "new_recording"}}), "|false|false");
  EXPECT_EQ(cloudkit_log_quiet::signature({{"processing_status", 3}, {"summary", "s"}}), "|false|true");
}

TEST(RepeatLogFilter, LogsWhatChangedAndRepeatsAfterHalfAnHour) {
  cloudkit_log_quiet::RepeatLogFilter filter;
  const std::vector<Json> ab{recording("A", "waiting"), recording("B", "waiting")};
  struct Case {
    const char* what;
    std::vector<Json> batch;
    std::uint64_t now;
    bool logged;
  } cases[] = {
      {"empty", {}, 1000, false},
      {"first sight", ab, 1000, true},
      {"unchanged", ab, 1020, false},
      {"unchanged, later", ab, 2799, false},
      {"status changed", {recording("A", "done"), recording("B", "waiting")}, 2800, true},
      {"transcript appeared", {recording("A", "done", true)}, 2810, true},
      {"a third id", {recording("C", "waiting")}, 2820, true},
      {"another event beside", {recording("C", "waiting"), Json{{"event", "fetch_complete"}}}, 2830, true},
      {"unchanged", {recording("C", "waiting")}, 2840, false},
      {"half an hour after the last log", {recording("C", "waiting")}, 2830 + 1800, true},
      {"an object without event", {Json::object()}, 5000, true},
      {"clock went back", {recording("C", "waiting")}, 10, false},
  };
  for (const auto& c : cases) EXPECT_EQ(filter.should_log_batch(c.batch, c.now), c.logged) << c.what;
}

TEST_F(ClientTest, DrainForwardsEachKnownEventAndLogsOnlyChangedBatches) {
  FakeLibrary fake;
  auto client = client_for(fake.table());
  client->start();  // ready; nothing queued yet
  const std::string ab = R"([{"event":"new_recording","recording_id":"A","processing_status":"waiting"},)"
                         R"({"event":"new_recording","recording_id":"B"}])";
  const auto before = log_lines().size();
  fake.queue(ab);
  client->drain_and_emit();
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), before + 5);
  EXPECT_EQ(lines[before], "drained events: " + std::to_string(ab.size()) + " bytes, preview: " + ab.substr(0, 300));
  EXPECT_THAT(std::vector<std::string>(lines.begin() + before + 1, lines.end()),
              ElementsAre("emitting cloudkit-new-recording to React: A", "emit OK",
                          "emitting cloudkit-new-recording to React: B", "emit OK"));

  clock.advance(20s);
  fake.queue(ab);
  client->drain_and_emit();
  EXPECT_EQ(log_lines().size(), before + 5);
  EXPECT_EQ(count_events("cloudkit-new-recording"), 4u);

  // A failed emit is logged even in a quiet batch.
  emit_failure = "window gone";
  fake.queue(ab);
  client->drain_and_emit();
  EXPECT_EQ(count_lines("emit FAILED: A: window gone"), 1u);
  EXPECT_EQ(count_lines("emit FAILED: B: window gone"), 1u);
  emit_failure.reset();

  emitted.clear();
  fake.queue(R"([{"event":"ready","container_id":"c"},{"event":"no_icloud_account"},{"event":"error","code":"x"},)"
             R"({"event":"fetch_complete","recording_id":"A","path":"/p"},{"event":"update_complete"},)"
             R"({"event":"upload_complete"},{"event":"dictionary_upload_complete"},)"
             R"({"event":"update_skipped_deleted"},{"no":"event"},{"event":"new_recording","z":1,"a":2}])");
  client->drain_and_emit();
  EXPECT_THAT(events(), ElementsAre("cloudkit-ready", "cloudkit-no-account", "cloudkit-error",
                                    "cloudkit-fetch-complete", "cloudkit-update-complete", "cloudkit-new-recording"));
  // The payload is the library's object as it came, members in their order.
  EXPECT_EQ(base::json::dump_compact(emitted.back().payload), R"({"event":"new_recording","z":1,"a":2})");
  EXPECT_EQ(count_lines("emitting cloudkit-new-recording to React: ?"), 1u);

  emitted.clear();
  const auto quiet = log_lines().size();
  fake.queue("[]");
  fake.queue(R"({"event":"ready"})");
  client->drain_and_emit();
  client->drain_and_emit();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(log_lines().size(), quiet);
  fake.queue("not json\nforged");
  client->drain_and_emit();
  EXPECT_EQ(log_lines().back(), "CloudKit FFI: unparseable events: not json\\nforged");
}

// The preview is cut from a batch whose secrets are already hidden: an ID
// token that the cut falls into leaves nothing of itself in the line.
TEST_F(ClientTest, APreviewCutsNoSecretInTwo) {
  FakeLibrary fake;
  auto client = client_for(fake.table());
  client->start();
  const std::string id_token = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1c2VyLTQyIn0.c2lnbmF0dXJlLXBhcnQ";
  std::string batch = R"([{"event":"new_recording","recording_id":"A","note":")";
  // The token's payload starts just before the 300th character.
  batch += std::string(269 - batch.size(), 'a') + " " + id_token + R"("}])";
  fake.queue(batch);
  client->drain_and_emit();
  std::string preview;
  for (const auto& line : log_lines())
    if (line.starts_with("drained events: ")) preview = line;
  EXPECT_THAT(preview, HasSubstr(" [redacted]\"}]"));
  EXPECT_THAT(preview, Not(HasSubstr("eyJhbGci")));
}

// A failing operation's message is the library's own words, which may quote
// whatever the service answered: what reaches the page hides a webhook, the
// application token and an ID token there as the log of the same run does,
// and keeps the rest of the message. The recording's own texts go as the
// phone wrote them.
TEST_F(ClientTest, ALibraryErrorReachesThePageWithItsSecretsHidden) {
  const std::string app_token = "app-token-from-the-environment-42";
  ScopedEnv token{"QUELLON_APP_TOKEN", app_token};
  const std::string webhook = "https://hooks.slack.com/services/T9/B9/abcdef";
  const std::string id_token = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1c2VyLTQyIn0.c2lnbmF0dXJlLXBhcnQ";
  base::testing::write(dir / "faults.json",
                       Json{{"account_status",
                             {{"error",
                               {{"code", 4},
                                {"message", "refused " + webhook + " with token " + app_token + " for " + id_token +
                                                " (try later)"}}}}}}
                           .dump());
  auto client = client_for(real_library());
  client->start();
  ASSERT_THAT(events(), ElementsAre("cloudkit-error"));
  const Json payload = emitted.front().payload;
  EXPECT_EQ(payload["code"], "account_check_failed");
  EXPECT_EQ(payload["message"], "refused [redacted] with token [redacted] for [redacted] (try later)");
  for (const auto& line : log_lines()) {
    EXPECT_THAT(line, Not(HasSubstr("hooks.slack.com"))) << line;
    EXPECT_THAT(line, Not(HasSubstr(app_token))) << line;
    EXPECT_THAT(line, Not(HasSubstr("eyJhbGci"))) << line;
  }

  FakeLibrary fake;
  auto other = client_for(fake.table());
  emitted.clear();
  fake.queue(Json::array({Json{{"event", "fetch_complete"}, {"recording_id", "A"}, {"path", "/o/" + id_token}},
                          Json{{"event", "new_recording"}, {"recording_id", "B"}, {"transcript", "読み上げ " + webhook}}})
                 .dump());
  other->start();
  ASSERT_THAT(events(), ElementsAre("cloudkit-fetch-complete", "cloudkit-new-recording"));
  EXPECT_EQ(emitted[0].payload["path"], "/o/[redacted]");
  EXPECT_EQ(emitted[1].payload["transcript"], "読み上げ " + webhook);
}

// The library's words may sit anywhere in its event: inside an object, in an
// array, an array in an object in an array. Every text there is hidden as a
// top-level one is; the event's shape, its keys and its other values stay.
TEST_F(ClientTest, TextsNestedInALibraryEventAreHiddenToo) {
  const std::string webhook = "https://hooks.slack.com/services/T9/B9/abcdef";
  const std::string id_token = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1c2VyLTQyIn0.c2lnbmF0dXJlLXBhcnQ";
  FakeLibrary fake;
  auto client = client_for(fake.table());
  fake.queue(Json::array({Json{{"event", "error"},
                               {"code", "fetch_failed"},
                               {"detail", {{"reason", "refused " + webhook}, {"retry", 3}, {"final", false}}},
                               {"answers", Json::array({"for " + id_token, Json{{"body", {webhook, nullptr, 1.5}}}})}}})
                 .dump());
  client->start();
  ASSERT_THAT(events(), ElementsAre("cloudkit-error"));
  const Json expected = {{"event", "error"},
                         {"code", "fetch_failed"},
                         {"detail", {{"reason", "refused [redacted]"}, {"retry", 3}, {"final", false}}},
                         {"answers", Json::array({"for [redacted]", Json{{"body", {"[redacted]", nullptr, 1.5}}}})}};
  EXPECT_EQ(emitted.front().payload, expected) << emitted.front().payload.dump();
}

// ---- the log ----------------------------------------------------------------------

TEST_F(ClientTest, LogIsPrivateRotatesPastFiveMebibytesAndKeepsLinesWhole) {
  icloud::cloudkit_log_react("x");
  const fs::path log = icloud::log_path();
  EXPECT_EQ(log, dir / "home" / ".quellon" / "data" / "cloudkit_ffi.log");
  EXPECT_EQ(base::testing::read(log), "[1800000000] [react] x\n");
  struct stat st;
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(log.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A message from the UI cannot start a line of its own.
  icloud::cloudkit_log_react("a\r\n[1] forged");
  EXPECT_EQ(log_lines().back(), "[react] a\\r\\n[1] forged");

  // Exactly 5 MiB is appended to; one byte more moves it aside.
  base::testing::write(dir / "home" / ".quellon" / "data" / "cloudkit_ffi.log.old", "older");
  fs::resize_file(log, icloud::log_rotate_bytes);
  icloud::log_to_file("kept");
  EXPECT_EQ(fs::file_size(log), icloud::log_rotate_bytes + std::string("[1800000000] kept\n").size());
  icloud::log_to_file("fresh");
  EXPECT_EQ(base::testing::read(log), "[1800000000] fresh\n");
  EXPECT_EQ(fs::file_size(log.string() + ".old"), icloud::log_rotate_bytes + 18);
}

// ---- the permission rule ------------------------------------------------------------

TEST_F(ClientTest, PermissionTableChoiceBeforeEnabled) {
  struct Case {
    std::optional<std::string> file;
    bool allowed;
    const char* upload_error;  // null: the upload runs
  } cases[] = {
      {std::nullopt, false, icloud::settings_unknown_message},
      {"{}", true, nullptr},
      {R"({"icloud_sync_enabled":false})", false, icloud::upload_sync_off_message},
      {R"({"icloud_sync_enabled":true,"icloud_sync_choice":false})", false, icloud::upload_sync_off_message},
      {R"({"icloud_sync_enabled":false,"icloud_sync_choice":true})", true, nullptr},
      {R"({"icloud_sync_enabled":false,"icloud_sync_choice":null})", false, icloud::upload_sync_off_message},
      {"{not json", false, icloud::settings_unknown_message},
      {R"({"icloud_sync_enabled":"yes"})", false, icloud::settings_unknown_message},
  };
  for (const auto& c : cases) {
    const fs::path file = dir / "data" / "settings.json";
    fs::remove(file);
    if (c.file) settings(*c.file);
    const std::string what = c.file.value_or("(no file)");
    EXPECT_EQ(icloud::icloud_sync_allowed(), c.allowed) << what;
    bool ran = false;
    auto result = icloud::with_icloud_upload_permission([&] { return ran = true, 7; });
    if (c.upload_error) {
      ASSERT_FALSE(result) << what;
      EXPECT_EQ(result.error(), c.upload_error) << what;
      EXPECT_FALSE(ran) << what;
    } else {
      ASSERT_TRUE(result) << what;
      EXPECT_EQ(*result, 7);
    }
    // The rule only reads: a damaged file stays where it is.
    EXPECT_EQ(fs::exists(file), c.file.has_value()) << what;
  }
}

// ---- the commands -------------------------------------------------------------------

TEST_F(ClientTest, EveryLibraryCommandWaitsForReadinessEvenWithSyncOff) {
  settings(R"({"icloud_sync_enabled":false})");
  FakeLibrary fake;
  fake.init_code = 2;
  auto client = client_for(fake.table());
  client->start();
  const std::string out = (base::paths::output_dir() / "a.m4a").string();
  EXPECT_EQ(client->cloudkit_list_pending().error(), icloud::not_ready_message);
  EXPECT_EQ(client->cloudkit_fetch_audio("r", out).error(), icloud::not_ready_message);
  EXPECT_EQ(client->cloudkit_upload_meeting(Json{{"recording_id", "r"}}).error(), icloud::not_ready_message);
  EXPECT_EQ(client->cloudkit_update_recording("r", "t", "s").error(), icloud::not_ready_message);
  EXPECT_EQ(client->cloudkit_writeback_for_meeting("r", std::nullopt, "s").error(), icloud::not_ready_message);
  EXPECT_TRUE(client->set_icloud_sync_enabled(true));
  EXPECT_EQ(fake.count("init"), 1u);
  EXPECT_EQ(fake.calls.size(), 1u);
}

TEST_F(ClientTest, NulBytesAreRefusedWithTheirPositionBeforeTheLibraryIsCalled) {
  FakeLibrary fake;
  auto client = client_for(fake.table());
  client->start();
  const std::string out = (base::paths::output_dir() / "a.m4a").string();
  EXPECT_EQ(client->cloudkit_fetch_audio(std::string("abc\0def", 7), out).error(),
            "nul byte found in provided data at position: 3");
  EXPECT_EQ(client->cloudkit_fetch_audio("abc", out + std::string("\0", 1)).error(),
            "nul byte found in provided data at position: " + std::to_string(out.size()));
  settings("{}");
  EXPECT_EQ(client->cloudkit_update_recording(std::string("\0", 1), "t", "s").error(),
            "nul byte found in provided data at position: 0");
  EXPECT_EQ(fake.count("fetch"), 0u);
  EXPECT_EQ(fake.count("update"), 0u);
  EXPECT_TRUE(client->cloudkit_fetch_audio("abc", out));
  EXPECT_EQ(fake.count("fetch abc /proc/self/fd/"), 1u);
}

// With the data folder's `output` linked where it must never be used, no
// audio is fetched into it: the answer is why, the library is not called,
// and what the link leads to is as it was. Otherwise the library is handed
// the file through this process's descriptor of the folder opened for the
// fetch, and what it writes lands there even when `output` is pointed at the
// home folder meanwhile (as the library starts, the worst moment): whether
// `output` was linked to another disk or was a folder itself, exchanged for
// the link. The completion names the file where the folder lay.
TEST_F(ClientTest, AudioIsFetchedOnlyIntoTheOutputFolderOpenedForIt) {
  base::testing::HomeWithData place;
  TempDir disk;
  const fs::path home_link = place.data() / "home-link";
  fs::create_directory_symlink(place.home(), home_link);
  FakeLibrary fake;
  auto lib = fake.table();
  lib.fetch_audio = [&](const char* id, const char* dest) {
    fake.note(std::string("fetch ") + id + " " + dest);
    EXPECT_EQ(::renameat2(AT_FDCWD, place.output().c_str(), AT_FDCWD, home_link.c_str(), RENAME_EXCHANGE), 0);
    base::testing::write(dest, "AUDIO");
    fake.queue(Json::array({Json{{"event", "fetch_complete"}, {"recording_id", id}, {"path", dest}}}).dump());
    return 0;
  };
  auto client = client_for(lib);
  client->start();
  const fs::path dest = place.output() / "cloud_rec-1.m4a";
  for (const auto& row : place.unusable()) {
    SCOPED_TRACE(row.what);
    place.link_output(row.target);
    const std::string before = place.outside();
    auto fetched = client->cloudkit_fetch_audio("rec-1", dest.string());
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), row.reason);
    EXPECT_SAME_TEXT(place.outside(), before);
  }
  EXPECT_EQ(fake.count("fetch"), 0u);

  struct Case {
    const char* what;
    bool linked;  // to the disk folder; else a folder of its own
  };
  for (const Case& c : {Case{"linked to another disk", true}, Case{"a folder of its own", false}}) {
    SCOPED_TRACE(c.what);
    if (c.linked) {
      place.link_output(disk.path());
    } else {
      fs::remove(place.output());
      fs::create_directory(place.output());
    }
    const fs::path lies = fs::canonical(place.output());
    const std::string before = place.outside();
    ASSERT_TRUE(client->cloudkit_fetch_audio("rec-1", dest.string()));
    EXPECT_TRUE(fs::equivalent(place.output(), place.home()));  // exchanged as the library started
    ASSERT_EQ(::renameat2(AT_FDCWD, place.output().c_str(), AT_FDCWD, home_link.c_str(), RENAME_EXCHANGE), 0);
    EXPECT_EQ(base::testing::read(lies / "cloud_rec-1.m4a"), "AUDIO");
    EXPECT_SAME_TEXT(place.outside(), before);
    client->drain_and_emit();
    ASSERT_FALSE(emitted.empty());
    EXPECT_EQ(emitted.back().event, "cloudkit-fetch-complete");
    EXPECT_EQ(emitted.back().payload["path"], (lies / "cloud_rec-1.m4a").string());
  }
  EXPECT_EQ(fake.count("fetch rec-1 /proc/self/fd/"), 2u);
}

TEST_F(ClientTest, ABlockingLibraryCallEndsInTheTimeOutText) {
  ScopedEnv fast{"QUELLON_TEST_CLOUDKIT_TIME_SCALE", "0.001"};  // 900 s in 0.9 s
  FakeLibrary fake;
  auto released = std::make_shared<std::promise<void>>();
  auto release = released->get_future().share();
  auto lib = fake.table();
  lib.fetch_audio = [release](const char*, const char*) {
    release.wait();
    return 0;
  };
  auto client = client_for(lib);
  client->start();
  const auto started = std::chrono::steady_clock::now();
  auto result = client->cloudkit_fetch_audio("r", (base::paths::output_dir() / "a.m4a").string());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 900ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "CloudKit の応答がありません (900秒)。");
  EXPECT_EQ(log_lines().back(), "fetch_audio timed out (900s)");
  released->set_value();
}

TEST_F(ClientTest, ResultCodesBecomeTheirMessages) {
  settings("{}");
  FakeLibrary fake;
  auto client = client_for(fake.table());
  client->start();
  fake.code = 4;
  EXPECT_EQ(client->cloudkit_upload_meeting(Json{{"recording_id", "r"}, {"b", 1}}).error(),
            "CloudKit アップロードに失敗しました (code 4)");
  EXPECT_EQ(fake.count(R"(upload {"recording_id":"r","b":1})"), 1u);
  fake.code = 1;
  EXPECT_EQ(client->cloudkit_fetch_audio("r", (base::paths::output_dir() / "a.m4a").string()).error(),
            "CloudKit からの音声取得に失敗しました (code 1)");
  fake.code = 3;
  EXPECT_EQ(client->cloudkit_update_recording("r", "t", std::nullopt).error(),
            "CloudKit への書き戻しに失敗しました (code 3)");
  fake.code = 0;
  EXPECT_TRUE(client->cloudkit_list_pending());
  EXPECT_EQ(fake.count("poll"), 1u);
}

TEST_F(ClientTest, WriteBackSendsWhatCanTravelAndReadsOnlyTranscriptsInTheDataFolder) {
  FakeLibrary fake;
  auto client = client_for(fake.table());
  client->start();

  // Without settings.json nothing is sent back.
  EXPECT_EQ(client->cloudkit_update_recording("r", "t", "s").error(), icloud::writeback_sync_off_message);
  settings("{}");

  const fs::path inside = base::paths::output_dir() / "transcript_cloud_r.txt";
  base::testing::write(inside, "話者1: こんにちは");
  base::testing::write(dir / "outside.txt", "secret");
  fs::create_symlink(dir / "outside.txt", base::paths::output_dir() / "link.txt");
  base::testing::write(base::paths::output_dir() / "latin1.txt", "\xff\xfe");
  struct Case {
    std::optional<std::string> path;
    std::optional<std::string> summary;
    std::optional<std::string> sent_transcript;
    std::optional<std::string> sent_summary;
  } cases[] = {
      {inside.string(), "# 要約", "話者1: こんにちは", "# 要約"},
      {(dir / "data" / "output" / ".." / "output" / "transcript_cloud_r.txt").string(), std::nullopt,
       "話者1: こんにちは", std::nullopt},
      {(base::paths::output_dir() / "missing.txt").string(), "# 要約", std::nullopt, "# 要約"},
      {(dir / "outside.txt").string(), "", std::nullopt, ""},
      {(base::paths::output_dir() / "link.txt").string(), std::nullopt, std::nullopt, std::nullopt},
      {base::paths::output_dir().string(), std::nullopt, std::nullopt, std::nullopt},
      {(base::paths::output_dir() / "latin1.txt").string(), std::nullopt, std::nullopt, std::nullopt},
      {"", "s", std::nullopt, "s"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(client->cloudkit_writeback_for_meeting("r", c.path, c.summary)) << c.path.value_or("null");
    EXPECT_EQ(fake.update_transcripts.back(), c.sent_transcript) << c.path.value_or("null");
    EXPECT_EQ(fake.update_summaries.back(), c.sent_summary) << c.path.value_or("null");
  }
  // A field holding NUL stays as it is on the record; the rest goes.
  ASSERT_TRUE(client->cloudkit_update_recording("r", "t", std::string("a\0b", 3)));
  EXPECT_EQ(fake.update_transcripts.back(), "t");
  EXPECT_EQ(fake.update_summaries.back(), std::nullopt);
}

TEST_F(ClientTest, TheSyncSwitchSavesBothKeysAndBroadcasts) {
  FakeLibrary fake;
  auto client = client_for(fake.table());
  settings(R"({"icloud_sync_enabled":true,"auto_title":true})");
  ASSERT_TRUE(client->set_icloud_sync_enabled(false));
  auto stored = base::json::parse(base::testing::read(dir / "data" / "settings.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["icloud_sync_enabled"], false);
  EXPECT_EQ((*stored)["icloud_sync_choice"], false);
  EXPECT_EQ((*stored)["auto_title"], true);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "icloud-sync-changed");
  EXPECT_EQ(emitted[0].payload, false);

  // The setting is saved, so a failed broadcast is only logged.
  emit_failure = "no windows";
  ASSERT_TRUE(client->set_icloud_sync_enabled(true));
  EXPECT_EQ(log_lines().back(), "icloud-sync-changed emit FAILED: no windows");
  EXPECT_TRUE(icloud::icloud_sync_allowed());
  emit_failure.reset();

  emitted.clear();
  settings("{broken");
  auto failed = client->set_icloud_sync_enabled(true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "設定データが破損していたため退避しました。");
  EXPECT_TRUE(emitted.empty());
}

// ---- the dictionary ----------------------------------------------------------------

TEST_F(ClientTest, DictionaryIsUploadedCompactWithSortedKeysOnlyWhenReadyAndAllowed) {
  const fs::path dict = dictionary::dictionary_path();
  base::testing::write(dict, "{\n  \"terms\": {\"b\": \"B\", \"a\": \"\\u0000\"},\n  \"people\": {}\n}");
  FakeLibrary fake;
  fake.init_code = 2;
  auto client = client_for(fake.table());
  client->start();
  settings("{}");
  client->sync_dictionary_best_effort();  // not ready: nothing at all
  EXPECT_EQ(fake.count("dictionary"), 0u);
  EXPECT_EQ(count_lines("dictionary"), 0u);

  fake.init_code = 0;
  scheduler.advance(60s);  // the retry succeeds and uploads once
  ASSERT_EQ(fake.count("dictionary"), 1u);
  EXPECT_EQ(fake.dictionary, R"({"people":{},"terms":{"a":"\u0000","b":"B"}})");
  EXPECT_EQ(log_lines().back(), "dictionary sync to CloudKit rc=0");

  struct Case {
    std::string content;
    const char* line;
    std::optional<std::string> sent;
  } cases[] = {
      {"not json ✓", "dictionary sync to CloudKit rc=0", "not json ✓"},
      {"\xff\xfe", "dictionary sync skipped: dictionary.json unreadable", std::nullopt},
      {std::string("raw\0nul", 7), "dictionary sync skipped: dictionary.json contains NUL", std::nullopt},
  };
  for (const auto& c : cases) {
    base::testing::write(dict, c.content);
    const auto uploads = fake.count("dictionary");
    client->sync_dictionary_best_effort();
    EXPECT_EQ(log_lines().back(), c.line);
    EXPECT_EQ(fake.count("dictionary"), uploads + (c.sent ? 1 : 0));
    if (c.sent) {
      EXPECT_EQ(fake.dictionary, *c.sent);
    }
  }
  fs::remove(dict);
  client->sync_dictionary_best_effort();
  EXPECT_EQ(log_lines().back(), "dictionary sync skipped: dictionary.json unreadable");

  settings(R"({"icloud_sync_choice":false})");
  const auto lines = log_lines().size();
  client->sync_dictionary_best_effort();
  EXPECT_EQ(log_lines().size(), lines + 1);
  EXPECT_EQ(log_lines().back(), "dictionary sync skipped: iCloud 同期は OFF");
}

TEST_F(ClientTest, ADictionaryUploadThatHangsIsGivenUpAfterSixtySeconds) {
  ScopedEnv fast{"QUELLON_TEST_CLOUDKIT_TIME_SCALE", "0.001"};
  settings("{}");
  base::testing::write(dictionary::dictionary_path(), "{}");
  FakeLibrary fake;
  auto released = std::make_shared<std::promise<void>>();
  auto release = released->get_future().share();
  auto lib = fake.table();
  lib.upload_dictionary = [release](const char*) {
    release.wait();
    return 0;
  };
  auto client = client_for(lib);
  client->start();
  auto lines = log_lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "upload_dictionary timed out (60s)");
  EXPECT_EQ(lines.back(), "dictionary sync failed: CloudKit の応答がありません (60秒)。");
  released->set_value();
}

}  // namespace
