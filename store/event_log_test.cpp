#include "store/event_log.hpp"

#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock_test_support.hpp"
#include "base/jsonl.hpp"
#include "base/testing.hpp"

namespace store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using base::testing::read;
using base::testing::write;

// 2025-06-15T03:34:56Z, shown in a fixed zone nine hours ahead.
const system_clock::time_point noon_in_tokyo = system_clock::time_point(seconds(1749958496));

class ScopedZone {
 public:
  explicit ScopedZone(const char* tz) : env_("TZ", std::string(tz)) { ::tzset(); }
  ~ScopedZone() { ::tzset(); }

 private:
  base::testing::ScopedEnv env_;
};

class EventLogTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp;
  base::testing::ScopedEnv data{"QUELLON_DATA_DIR", (tmp / "data").string()};
  ScopedZone zone{"JST-9"};
  base::FakeClock clock{noon_in_tokyo};
  base::ScopedClock scoped_clock{clock};

  fs::path log(const char* name) const { return tmp / "data" / name; }
  static std::vector<std::string> lines(const fs::path& path) {
    std::vector<std::string> out;
    std::istringstream in(read(path));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(EventLogTest, AppEventLineShape) {
  app_lifecycle_log("started");
  base::json::Sorted detail = {{"url", "quellon://auth"}, {"a", {{"z", 1}, {"b", 2.5}}}};
  app_lifecycle_log("deep_link", detail);
  EXPECT_EQ(read(log("app_events.jsonl")),
            "{\"detail\":{},\"kind\":\"started\",\"ts\":\"2025-06-15T12:34:56+09:00\",\"version\":\"0.4.100\"}\n"
            "{\"detail\":{\"a\":{\"b\":2.5,\"z\":1},\"url\":\"quellon://auth\"},\"kind\":\"deep_link\","
            "\"ts\":\"2025-06-15T12:34:56+09:00\",\"version\":\"0.4.100\"}\n");
}

TEST(TimestampTest, LocalTimeWithOffsetAndShortestFraction) {
  struct Case {
    const char* zone;
    nanoseconds after;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"JST-9", 0ns, "2025-06-15T12:34:56+09:00"},
      {"JST-9", 100ms, "2025-06-15T12:34:56.100+09:00"},
      {"JST-9", 123456us, "2025-06-15T12:34:56.123456+09:00"},
      {"JST-9", 120us, "2025-06-15T12:34:56.000120+09:00"},
      {"JST-9", 1ns, "2025-06-15T12:34:56.000000001+09:00"},
      {"UTC0", 0ns, "2025-06-15T03:34:56+00:00"},
      {"EST5", 5ms, "2025-06-14T22:34:56.005-05:00"},
      {"<+0530>-5:30", 0ns, "2025-06-15T09:04:56+05:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    ScopedZone zone(c.zone);
    EXPECT_EQ(base::jsonl::rfc3339_local(noon_in_tokyo + duration_cast<system_clock::duration>(c.after)), c.expected);
  }
}

TEST_F(EventLogTest, RecordAppEventChecksTheKind) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {std::string(40, 'k'), true}, {"Ui_event_9", true},     {std::string(41, 'k'), false}, {"", false},
      {"a-b", false},               {"a.b", false},           {"a b", false},               {"日本", false},
      {"tab\t", false},
  };
  for (const auto& [kind, accepted] : cases) {
    SCOPED_TRACE(kind);
    auto r = record_app_event(kind, std::nullopt);
    EXPECT_EQ(r.ok(), accepted);
    if (!accepted) {
      EXPECT_EQ(r.error(), "invalid kind");
    }
  }
  EXPECT_EQ(lines(log("app_events.jsonl")).size(), 2u);
}

TEST_F(EventLogTest, RecordAppEventDetail) {
  ASSERT_TRUE(record_app_event("absent", std::nullopt).ok());
  ASSERT_TRUE(record_app_event("null", base::json::Ordered()).ok());
  ASSERT_TRUE(record_app_event("ordered", *base::json::parse(R"({"b":[1,{"d":0,"c":1}],"a":"x"})")).ok());
  const std::string at_limit = "\"" + std::string(510, 'x') + "\"";  // 512 bytes as compact JSON
  ASSERT_TRUE(record_app_event("limit", base::json::Ordered(std::string(510, 'x'))).ok());
  auto over = record_app_event("over", base::json::Ordered(std::string(511, 'x')));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "detail too long");
  const auto written = lines(log("app_events.jsonl"));
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[0].rfind(R"({"detail":{},"kind":"absent",)", 0), 0u);
  EXPECT_EQ(written[1].rfind(R"({"detail":{},"kind":"null",)", 0), 0u);
  EXPECT_EQ(written[2].rfind(R"({"detail":{"a":"x","b":[1,{"c":1,"d":0}]},"kind":"ordered",)", 0), 0u);
  EXPECT_EQ(written[3].rfind("{\"detail\":" + at_limit + ",\"kind\":\"limit\",", 0), 0u);
}

TEST_F(EventLogTest, RotationAtTheSizeLimit) {
  struct Case {
    const char* file;
    std::uintmax_t limit;
    void (*log)();
  };
  const std::vector<Case> cases = {
      {"app_events.jsonl", 2'097'152, [] { app_lifecycle_log("started"); }},
      {"naming_events.jsonl", 5'242'880, [] { log_naming_event("renamed", "{}"); }},
      {"micwatch_events.jsonl", 5'242'880, [] { log_meeting_prompt_event("shown", "x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const fs::path path = log(c.file);
    fs::path older = path;
    older += ".1";
    write(path, std::string(c.limit, 'a'));
    c.log();
    EXPECT_FALSE(fs::exists(older)) << "a file of exactly the limit stays";
    const std::string kept = read(path);
    EXPECT_EQ(kept.find_first_not_of('a'), c.limit);
    EXPECT_EQ(kept.compare(c.limit, 10, "{\"detail\":"), 0);
    EXPECT_EQ(kept.find('\n'), kept.size() - 1);

    write(older, "old generation");
    write(path, std::string(c.limit + 1, 'b'));
    c.log();
    EXPECT_EQ(fs::file_size(older), c.limit + 1);
    ASSERT_EQ(lines(path).size(), 1u);
    EXPECT_EQ(lines(path)[0].rfind("{\"detail\":", 0), 0u);
  }
}

TEST_F(EventLogTest, NamingEventsKeepJsonOrText) {
  log_naming_event("speaker_renamed", R"({"to":"山田","from":"SPEAKER_1"})");
  log_naming_event("free-form kind", "abc");
  log_naming_event("number", " 12 ");
  EXPECT_EQ(read(log("naming_events.jsonl")),
            "{\"detail\":{\"from\":\"SPEAKER_1\",\"to\":\"山田\"},\"kind\":\"speaker_renamed\",\"ts\":\"2025-06-15T12:34:56+09:00\"}\n"
            "{\"detail\":\"abc\",\"kind\":\"free-form kind\",\"ts\":\"2025-06-15T12:34:56+09:00\"}\n"
            "{\"detail\":12,\"kind\":\"number\",\"ts\":\"2025-06-15T12:34:56+09:00\"}\n");
}

TEST_F(EventLogTest, MeetingPromptEventsGoToTheWatcherLog) {
  log_meeting_prompt_event("prompt_record_clicked", "{\"not\":\"parsed\"}");
  EXPECT_EQ(read(log("micwatch_events.jsonl")),
            "{\"detail\":{\"note\":\"{\\\"not\\\":\\\"parsed\\\"}\"},\"kind\":\"prompt_record_clicked\","
            "\"ts\":\"2025-06-15T12:34:56+09:00\"}\n");
}

// What the UI hands over is logged without its secrets: under keys that name
// one, and by value (the stored webhook, any Slack webhook, the token of the
// environment) whatever the key.
TEST_F(EventLogTest, SecretsTheUiPassesAreRedacted) {
  base::testing::ScopedEnv token("QUELLON_APP_TOKEN", "tok-123456");
  base::testing::ScopedEnv webhook("SLACK_WEBHOOK_URL", std::nullopt);
  write(tmp / "data" / "settings.json", R"({"slack_webhook_url":"https://chat.example/in/abc"})");
  ASSERT_TRUE(record_app_event("settings_saved", *base::json::parse(R"({
    "url": "https://chat.example/in/abc", "authToken": "x", "apiKey": 5,
    "list": ["fine", "see https://hooks.slack.com/services/T0/B0/XYZ"], "note": "Bearer tok-123456", "n": 1})")).ok());
  log_naming_event("k", R"({"to":"https://chat.example/in/abc"})");
  log_meeting_prompt_event("k", "https://hooks.slack.com/services/T1/B1/Z");
  const std::string all = read(log("app_events.jsonl")) + read(log("naming_events.jsonl")) + read(log("micwatch_events.jsonl"));
  for (const char* secret : {"chat.example", "hooks.slack.com", "tok-123456", "\"x\""})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << "\n" << all;
  EXPECT_NE(all.find(R"({"apiKey":"[redacted]","authToken":"[redacted]","list":["fine","[redacted]"],"n":1,)"
                     R"("note":"[redacted]","url":"[redacted]"})"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find(R"({"detail":{"note":"[redacted]"})"), std::string::npos) << all;
}

// A signed-in user's ID token is a credential under any key, also inside a
// longer text; text that only resembles one in part stays.
TEST_F(EventLogTest, IdTokensAreRedactedWhereverTheyAppear) {
  const std::string token = "eyJhbGciOiJub25lIn0.eyJzdWIiOiJ1MSJ9.";  // unsigned, as the emulator issues
  const std::string signed_token = "eyJhbGciOiJSUzI1NiJ9.eyJ1aWQiOiIxIn0.c2lnbmF0dXJl";
  ASSERT_TRUE(record_app_event("k", *base::json::parse(R"({"a":")" + token + R"(","b":"Bearer )" + signed_token +
                                                       R"(","c":"eyJ only","d":"eyJabc.def"})"))
                  .ok());
  const std::string all = read(log("app_events.jsonl"));
  EXPECT_EQ(all.find("eyJzdWIi"), std::string::npos) << all;
  EXPECT_EQ(all.find("c2lnbmF0dXJl"), std::string::npos) << all;
  EXPECT_NE(all.find(R"({"a":"[redacted]","b":"[redacted]","c":"eyJ only","d":"eyJabc.def"})"), std::string::npos)
      << all;
}

TEST_F(EventLogTest, UnwritableDataFolderLosesTheEventSilently) {
  write(tmp / "blocker", "");
  base::testing::ScopedEnv data_under_file("QUELLON_DATA_DIR", (tmp / "blocker" / "data").string());
  app_lifecycle_log("started");
  EXPECT_TRUE(record_app_event("ok", std::nullopt).ok());
  EXPECT_FALSE(record_app_event("bad kind", std::nullopt).ok());
  log_naming_event("k", "d");
  log_meeting_prompt_event("k", "d");
  EXPECT_FALSE(fs::exists(tmp / "blocker" / "data"));
}

TEST_F(EventLogTest, ConcurrentWritersKeepLinesWhole) {
  constexpr int threads = 8, per_thread = 100;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) {
        app_lifecycle_log("tick", {{"thread", t}, {"i", i}, {"pad", std::string(200, 'p')}});
      }
    });
  }
  for (auto& w : workers) w.join();
  const auto written = lines(log("app_events.jsonl"));
  ASSERT_EQ(written.size(), static_cast<std::size_t>(threads * per_thread));
  for (const auto& line : written) EXPECT_TRUE(base::json::parse(line).ok()) << line;
}

}  // namespace
}  // namespace store
