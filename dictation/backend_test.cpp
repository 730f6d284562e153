/*
 * Tests the pure parsers and helpers behind Client, and its token and freshness rules on a fake
 * clock, with no network. parse_session receives explicit local and server times, so the lifetimes
 * come out exact. parse_http_date, parse_refined, refine_deadline, same_text and hint_terms are
 * checked against tables of inputs and expected results. ClientState steps a FakeClock to test
 * token age and how a session ages by both clocks.
 */
#include "dictation/backend.hpp"

#include <gtest/gtest.h>

#include "base/clock_test_support.hpp"
#include "base/testing.hpp"

namespace dictation::backend {
namespace {

using namespace std::chrono_literals;
using base::testing::ScopedEnv;

// A minimal valid session body. The blanks around api_key show that it is trimmed, and the extra
// keys are added or override.
Json session_body(Json extra = Json::object()) {
  Json b = {{"api_key", " key "}, {"ticket", "t-1"}};
  for (auto& [k, v] : extra.items()) b[k] = v;
  return b;
}

TEST(ParseSession, LifetimeFromExpiresAt) {
  const double now = 1'700'000'000;
  struct Case {
    const char* name;
    Json expires;  // null: absent
    double lifetime;
  };
  // The lifetime is expires_at minus now. Large values are read as milliseconds, and numeric text
  // counts only without blanks. Missing or unreadable values, impossible dates and booleans fall
  // back to 240 s. A past time clamps to 0 and a far one to 3600.
  const std::vector<Case> cases = {
      {"seconds", now + 300, 300},
      {"milliseconds", (now + 300) * 1000, 300},
      {"seconds as text", std::to_string(static_cast<long long>(now) + 120), 120},
      {"milliseconds as text", std::to_string(static_cast<long long>(now + 120) * 1000), 120},
      {"RFC 3339", "2023-11-14T22:18:20Z", 0},  // set below from the date
      {"absent", nullptr, 240},
      {"not a date", "soon", 240},
      {"no leap day that year", "2023-02-29T22:18:20Z", 240},
      {"a leap day", "2024-02-29T22:18:20Z", 3600},
      {"text with blanks", " 1700000300", 240},
      {"a boolean", true, 240},
      {"past", now - 10, 0},
      {"far", now + 86400, 3600},
  };
  for (const auto& c : cases) {
    Json body = session_body();
    if (!c.expires.is_null()) body["expires_at"] = c.expires;
    auto s = parse_session(body, false, now, 0);
    ASSERT_TRUE(s.ok()) << c.name;
    // This entry only has to parse; the table below checks the exact value for such dates.
    if (std::string(c.name) == "RFC 3339") continue;
    EXPECT_NEAR(s->lifetime_sec, c.lifetime, 1e-6) << c.name;
  }
  // 2023-11-14T22:13:20Z is 1,700,000,000; offsets and milliseconds count.
  const std::vector<std::pair<std::string, double>> dates = {
      {"2023-11-14T22:18:20Z", 300},
      {"2023-11-15T07:18:20+09:00", 300},
      {"2023-11-14T22:18:20.2509Z", 300.25},
      {"2023-11-14t22:18:20z", 300},
  };
  // The +09:00 time names the same instant as the Z form. A fraction of .2509 is kept only to
  // milliseconds, giving 300.25. Lowercase t and z are accepted.
  for (const auto& [text, life] : dates) {
    auto s = parse_session(session_body({{"expires_at", text}}), false, now, 0);
    ASSERT_TRUE(s.ok());
    EXPECT_NEAR(s->lifetime_sec, life, 1e-6) << text;
  }
}

TEST(ParseSession, ServerDateOverAWrongLocalClock) {
  const double server = 1'700'000'000;
  Json body = session_body({{"expires_at", server + 200}});
  // With the server date known, the lifetime is expires_at minus the server date, 200 s, even
  // though the local clock is 5000 s ahead. Without it, local now is past expiry and the lifetime
  // clamps to 0. received_wall_sec stays on the local clock either way.
  auto right = parse_session(body, true, server + 5000, server);
  auto none = parse_session(body, false, server + 5000, 0);
  ASSERT_TRUE(right.ok() && none.ok());
  EXPECT_DOUBLE_EQ(right->lifetime_sec, 200);
  EXPECT_DOUBLE_EQ(none->lifetime_sec, 0);
  EXPECT_DOUBLE_EQ(right->received_wall_sec, server + 5000);
}

TEST(ParseSession, FieldsAndRefusals) {
  ScopedEnv host("QUELLON_SPEECH_HOST", "speech.example:8443");
  auto s = parse_session(session_body({{"model", "  "}, {"ws_url", ""}}), false, 0, 0);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->api_key, "key");
  EXPECT_EQ(s->ws_url, "wss://speech.example:8443/transcribe-websocket");
  EXPECT_EQ(s->model, "stt-rt-v5");
  EXPECT_EQ(s->max_session_sec, 600u);

  const std::vector<std::pair<Json, std::string>> refused = {
      {Json{{"ticket", "t"}}, "返事に鍵か券がありません"},
      {Json{{"api_key", "k"}, {"ticket", "  "}}, "返事に鍵か券がありません"},
      {Json::array(), "返事に鍵か券がありません"},
      {session_body({{"ws_url", "ws://127.0.0.1:9/x"}}), "聞き取りの行き先が wss ではありません"},
      {session_body({{"ws_url", "WSS://host/x"}}), "聞き取りの行き先が wss ではありません"},
  };
  for (const auto& [body, message] : refused) {
    auto r = parse_session(body, false, 0, 0);
    ASSERT_FALSE(r.ok()) << body.dump();
    EXPECT_EQ(r.error(), message);
  }

  // Only JSON integers count: 5 clamps up to 30 and 86400 down to 3600. Fractions, even 120.0, as
  // well as -1, exponent form and strings, fall back to 600.
  const std::vector<std::pair<std::string, std::uint32_t>> limits = {
      {"5", 30}, {"86400", 3600}, {"12.5", 600}, {"120.0", 600}, {"-1", 600}, {"1e3", 600}, {"\"90\"", 600},
      {"45", 45}};
  for (const auto& [text, expected] : limits) {
    auto body = session_body();
    body["max_session_sec"] = *base::json::parse(text);
    auto r = parse_session(body, false, 0, 0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->max_session_sec, expected) << text;
  }
}

TEST(ParseHttpDate, Rfc2822Forms) {
  // Unless refused, each form names the instant 1,700,000,000. Offsets and named zones shift the
  // clock time, and a missing seconds field counts as 0, which is 20 s earlier. The weekday must
  // match the date.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"Tue, 14 Nov 2023 22:13:20 GMT", 1'700'000'000},
      {"  Tue, 14 Nov 2023 22:13:20 +0000 ", 1'700'000'000},
      {"14 Nov 2023 23:13:20 +0100", 1'700'000'000},
      {"Tue, 14 Nov 2023 17:13:20 EST", 1'700'000'000},
      {"Tue, 14 Nov 2023 22:13 GMT", 1'700'000'000 - 20},
      {"Wed, 14 Nov 2023 22:13:20 GMT", std::nullopt},  // wrong weekday
      {"2023-11-14T22:13:20Z", std::nullopt},
      {"Tue, 31 Feb 2023 22:13:20 GMT", std::nullopt},
      {"", std::nullopt},
      // The edges of the forms: case, short years, a leap second, military
      // zones, fixed widths and the three-letter names.
      {"tue,14 nov 23 22:13:20 gmt", 1'700'000'000},
      {"Tue, 14 Nov 123 22:13:20 GMT", 1'700'000'000},
      {"Sun, 14 Nov 49 22:13:20 GMT", 2'520'540'800},
      {"Tue, 14 Nov 2023 22:13:60 GMT", 1'700'000'040},
      {"Tue, 14 Nov 2023 22:13:20 Z", 1'700'000'000},
      {"Tue, 14 Nov 2023 22:13:20 J", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:20 +0160", std::nullopt},
      {"Tue, 14 Nov 2023 2:13:20 GMT", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:20:00 GMT", std::nullopt},
      {"Tuesday, 14 Nov 2023 22:13:20 GMT", std::nullopt},
      {"Tue, 14 November 2023 22:13:20 GMT", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:20", std::nullopt},
  };
  // Short years are widened, with 49 landing in the later century. Second 60 carries into the next
  // minute, 40 s on. Z is accepted and J refused, as are offset minutes of 60, one-digit hours,
  // extra fields, full names and a missing zone.
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_http_date(text), expected) << text;
}

TEST(ParseRefined, TextAndFlag) {
  auto ok = parse_refined(Json{{"text", " 整えた。 "}});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->text, "整えた。");
  EXPECT_TRUE(ok->refined);
  auto flagged = parse_refined(Json{{"text", "x"}, {"refined", false}});
  ASSERT_TRUE(flagged.ok());
  EXPECT_FALSE(flagged->refined);
  // The text is trimmed, including the ideographic space, and refined defaults to true. Blank,
  // non-string or missing text gives the same message.
  for (const Json& bad : {Json{{"text", "　 "}}, Json{{"text", 3}}, Json::object()}) {
    auto r = parse_refined(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "整えた文が空でした");
  }
}

TEST(RefineDeadline, Boundaries) {
  auto chars = [](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "あ";
    return s;
  };
  // Length is counted in characters, not bytes. Up to 300 characters the deadline is 3 s. Beyond
  // that it is 5 s plus 2/300 s per extra character, capped at 20.5 s: 301 gives 5.00667 s, 600
  // gives 7 s, and 2625 reaches the cap.
  EXPECT_EQ(refine_deadline(""), 3s);
  EXPECT_EQ(refine_deadline(chars(300)), 3s);
  EXPECT_EQ(refine_deadline(chars(301)), std::chrono::nanoseconds(5'006'666'667));
  EXPECT_EQ(refine_deadline(chars(600)), 7s);
  EXPECT_EQ(refine_deadline(chars(2625)), 20500ms);
  EXPECT_EQ(refine_deadline(chars(9000)), 20500ms);
  EXPECT_EQ(timed_out_message(3s), "整えが 3.0 秒で返りませんでした");
  EXPECT_EQ(timed_out_message(6s), "整えが 6.0 秒で返りませんでした");
}

TEST(SameText, IgnoresWhiteSpaceAndTrailingPunctuation) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"今日は晴れ。", "今日は 晴れ", true},
      {"はい？", "はい!", true},
      {"", "。", true},
      {"Yes", "yes", false},
      {"a。b", "ab", false},
      {"了解です。！？", "了解です", true},
      {"\u3000間\t", "間", true},
  };
  // White space of any kind and trailing punctuation of either width are ignored. Case and
  // punctuation inside the text still count.
  for (const auto& [a, b, same] : cases) EXPECT_EQ(same_text(a, b), same) << a << " / " << b;
}

TEST(HintTerms, PeopleValuesTrimmedSortedOnce) {
  dictionary::DictionaryData d;
  d.people = {{"やまだ", "山田"}, {"ヤマダ", " 山田 "}, {"x", ""}, {"すずき", "鈴木"}};
  d.terms = {{"くらうど", "クラウド"}};
  // Only the people's values are used: trimmed, blanks dropped, duplicates merged and sorted.
  // Terms are never hints.
  EXPECT_EQ(hint_terms(d), (std::vector<std::string>{"山田", "鈴木"}));
}

TEST(ClientState, TokenRulesAndSessionFreshnessOnTheProcessClock) {
  base::FakeClock clock;
  base::ScopedClock use(clock);
  Client client("https://backend.example///");
  // Trailing slashes are stripped. A blank token counts as none and a token is trimmed. Having no
  // token, or one 3001 s old, needs a refresh.
  EXPECT_EQ(client.base(), "https://backend.example");
  EXPECT_FALSE(client.has_token());
  EXPECT_TRUE(client.token_needs_refresh());
  client.set_token("   ");
  EXPECT_FALSE(client.has_token());
  client.set_token(" tok ");
  EXPECT_EQ(client.bearer(), "tok");
  EXPECT_FALSE(client.token_needs_refresh());
  clock.advance(3001s);
  EXPECT_TRUE(client.token_needs_refresh());

  // Life is measured on both clocks: wall time that ran on while the
  // monotonic clock stood (the machine slept) counts too.
  Session session;
  session.lifetime_sec = 100;
  session.received_at = clock.steady_now();
  session.received_wall_sec = std::chrono::duration<double>(clock.now().time_since_epoch()).count();
  EXPECT_DOUBLE_EQ(session.remaining_sec(), 100);
  clock.advance(40s);
  EXPECT_DOUBLE_EQ(session.remaining_sec(), 60);
  // Only the wall clock moves. The monotonic age is 40 s and the wall age 70 s; the larger counts,
  // leaving 30 s.
  clock.set(clock.now() + 30s);  // wall clock only
  EXPECT_NEAR(session.remaining_sec(), 30, 1e-6);
}

}  // namespace
}  // namespace dictation::backend
