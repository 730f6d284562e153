#include <gtest/gtest.h>

#include "base/clock_test_support.hpp"
#include "base/testing.hpp"
#include "dictation/backend.hpp"
#include "tests/standins/standin_harness.hpp"

namespace dictation::backend {
namespace {

using namespace std::chrono_literals;
using base::testing::ScopedEnv;

// Builds a shared, read-only dictionary. Terms default to empty, which is why the logged refine
// body below carries an empty "terms" object.
Dictionary dictionary_of(dictionary::Corrections people, dictionary::Corrections terms = {}) {
  auto d = std::make_shared<dictionary::DictionaryData>();
  d->people = std::move(people);
  d->terms = std::move(terms);
  return d;
}

class BackendStandin : public ::testing::Test {
 protected:
  ScopedEnv app_token_{"QUELLON_APP_TOKEN", "app-token-0123456789"};
};

// The doubled trailing slash on the base URL must collapse, so each logged target has a single
// slash before /api.
TEST_F(BackendStandin, FourHeadersAndOneSlashPaths) {
  standins::Standin standin;
  Client client(standin.base_url() + "//");
  client.set_token("user-token");
  auto session = client.fetch_session();
  ASSERT_TRUE(session.ok()) << session.error().message;
  EXPECT_EQ(session->api_key, "standin-speech-key");
  EXPECT_GT(session->lifetime_sec, 280);
  // The people correction changes the reading in the answer. That shows the whole dictionary
  // reached the refine route.
  auto refined = client.refine(session->ticket, "やまだです", dictionary_of({{"やまだ", "山田"}}));
  ASSERT_TRUE(refined.ok()) << refined.error();
  EXPECT_EQ(refined->text, "山田です");

  // Exactly two requests are expected. An extra session fetch, such as a renewal or a prefetch,
  // would break the size check.
  const auto log = standin.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["target"], "/api/dictation/session");
  EXPECT_EQ(log[1]["target"], "/api/dictation/refine");
  for (const auto& line : log) {
    EXPECT_EQ(line["method"], "POST");
    // Both secrets, the user token and the app token, are logged redacted, so the test checks that
    // they are present but not their values.
    EXPECT_EQ(line["headers"]["authorization"], "[redacted]");
    EXPECT_EQ(line["headers"]["x-app-token"], "[redacted]");
    EXPECT_EQ(line["headers"]["x-quellon-platform"], "mac");
    EXPECT_EQ(line["headers"]["content-type"], "application/json");
  }
  // The session request sends an empty JSON object as its body.
  EXPECT_EQ(log[0]["body"]["json"], nlohmann::json::object());
  // The refinement body with its keys sorted, the dictionary whole.
  EXPECT_EQ(log[1]["body"]["json"].dump(),
            R"({"dictionary":{"people":{"やまだ":"山田"},"terms":{}},"text":"やまだです","ticket":")" +
                session->ticket + R"("})");
}

TEST_F(BackendStandin, SessionStatusesBecomeTheirKinds) {
  // Scenario entries answer the fetches in order, so the expected list below lines up entry by
  // entry. 401 and 403 map to Unauthorized, 404 to NotFound, 502 and 503 to Busy, and 500 to Other
  // with "HTTP 500". A body that isn't JSON maps to Other, and so does a body without a ticket,
  // which carries parse_session's message.
  standins::Standin standin({.scenario = R"({"routes":{"POST /api/dictation/session":[
      {"status":401},{"status":403},{"status":404},{"status":502},{"status":503},{"status":500},
      {"body":"not json"},{"json":{"api_key":"k"}}]}})"});
  Client client(standin.base_url());
  // Without a token the fetch fails as NoToken before any request, so no scenario entry is used
  // up.
  auto none = client.fetch_session();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, BackendErrorKind::NoToken);
  EXPECT_TRUE(standin.log().empty());

  client.set_token("t");
  using K = BackendErrorKind;
  const std::vector<std::pair<K, std::string>> expected = {
      {K::Unauthorized, ""}, {K::Unauthorized, ""}, {K::NotFound, ""}, {K::Busy, ""}, {K::Busy, ""},
      {K::Other, "HTTP 500"}, {K::Other, ""},        {K::Other, "返事に鍵か券がありません"}};
  for (const auto& [kind, message] : expected) {
    auto r = client.fetch_session();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, kind);
    // An empty expected message checks only the kind; the wording of the decoding failure is not
    // pinned.
    if (!message.empty()) {
      EXPECT_EQ(r.error().message, message);
    }
  }

  // Connections to port 1 on loopback are expected to be refused, which gives Unreachable rather
  // than an HTTP status.
  Client unreachable("http://127.0.0.1:1");
  unreachable.set_token("t");
  auto r = unreachable.fetch_session();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, K::Unreachable);
}

TEST_F(BackendStandin, ANotFoundPrefetchCoolsDownFor600SecondsUntilANewToken) {
  base::FakeClock clock;
  base::ScopedClock use(clock);
  standins::Standin standin({.scenario = R"({"routes":{"POST /api/dictation/session":[{"status":404},{"status":404},{}]}})"});
  Client client(standin.base_url());
  client.set_token("t");
  auto first = client.prefetch();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().kind, BackendErrorKind::NotFound);
  // At 599 s the block still holds: the prefetch fails as Unreachable and the route count stays at
  // 1.
  clock.advance(599s);
  auto cooling = client.prefetch();
  ASSERT_FALSE(cooling.ok());
  EXPECT_EQ(cooling.error().kind, BackendErrorKind::Unreachable);
  EXPECT_EQ(standin.requests("POST /api/dictation/session").size(), 1u);
  // At exactly 600 s the cooldown is over and the route is asked again.
  clock.advance(1s);
  EXPECT_FALSE(client.prefetch().ok());  // the second 404, asked for again
  EXPECT_EQ(standin.requests("POST /api/dictation/session").size(), 2u);

  client.set_token("t2");  // lifts the block at once
  ASSERT_TRUE(client.prefetch().ok());
  EXPECT_TRUE(client.has_fresh());
  // A fresh held session lets prefetch succeed without a request, so the count stays at 3.
  EXPECT_TRUE(client.prefetch().ok());  // fresh: no request
  EXPECT_EQ(standin.requests("POST /api/dictation/session").size(), 3u);

  // take_session hands the held session out; the slot is then empty.
  auto taken = client.take_session();
  ASSERT_TRUE(taken.ok());
  EXPECT_FALSE(client.has_ready());
  EXPECT_EQ(standin.requests("POST /api/dictation/session").size(), 3u);
}

TEST_F(BackendStandin, FreshnessEdgesAndRefreshOnlyAfterRecentDictation) {
  base::FakeClock clock;
  base::ScopedClock use(clock);
  // A lifetime of 100 s by the server's own date.
  standins::Standin standin({.scenario = R"({"routes":{"POST /api/dictation/session":[
      {"json":{"api_key":"k","ticket":"t","expires_at":1700000100},
       "headers":{"Date":"Tue, 14 Nov 2023 22:13:20 GMT"}}]}})"});
  Client client(standin.base_url());
  client.set_token("t");
  client.refresh_if_recent();  // nobody dictated: nothing asked
  EXPECT_TRUE(standin.log().empty());
  // Records a dictation at the current fake time. This is what allows refresh_if_recent to fetch.
  client.mark_dictation();
  client.refresh_if_recent();
  EXPECT_EQ(standin.log().size(), 1u);
  EXPECT_TRUE(client.has_fresh());
  // has_fresh needs more than 60 s left and has_ready more than 15 s. With exactly 60 s left the
  // session is ready but not fresh.
  clock.advance(40s);  // exactly 60 s left: not fresh, but ready
  EXPECT_FALSE(client.has_fresh());
  EXPECT_TRUE(client.has_ready());
  clock.advance(45s);  // exactly 15 s left: not ready, not usable for 15
  EXPECT_FALSE(client.has_ready());
  // take_usable needs strictly more than its margin left: 15 s left fails a margin of 15 and
  // passes a margin of 14.5.
  EXPECT_FALSE(client.take_usable(15));
  EXPECT_TRUE(client.take_usable(14.5).has_value());
  clock.advance(600s);
  // No request is made, even though no usable session is left, because the last dictation is
  // outside the recent window.
  client.refresh_if_recent();  // the last dictation is 600 s ago
  EXPECT_EQ(standin.log().size(), 1u);
  client.set_token(std::nullopt);
  EXPECT_FALSE(client.has_token());
}

TEST_F(BackendStandin, RefineRenewsTheTicketOnceAfterA401) {
  standins::Standin standin({.scenario = R"({"routes":{"POST /api/dictation/refine":[{"status":401},{},{"status":401}]}})"});
  Client client(standin.base_url());
  client.set_token("t");
  auto ok = client.refine("old-ticket", "本日は晴天なり", dictionary_of({}));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->text, "本日は晴天なり");
  auto refines = standin.requests("POST /api/dictation/refine");
  ASSERT_EQ(refines.size(), 2u);
  EXPECT_EQ(refines[0]["body"]["json"]["ticket"], "old-ticket");
  EXPECT_EQ(refines[1]["body"]["json"]["ticket"], "ticket-1");  // from the session route

  // Twice 401: the second is final.
  standins::Standin twice({.scenario = R"({"routes":{"POST /api/dictation/refine":[{"status":401}]}})"});
  Client c2(twice.base_url());
  c2.set_token("t");
  auto failed = c2.refine("x", "text", dictionary_of({}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "HTTP 401");

  // No new session to be had.
  standins::Standin no_session({.scenario = R"({"routes":{"POST /api/dictation/refine":[{"status":401}],
      "POST /api/dictation/session":[{"status":503}]}})"});
  Client c3(no_session.base_url());
  c3.set_token("t");
  auto renewal = c3.refine("x", "text", dictionary_of({}));
  ASSERT_FALSE(renewal.ok());
  EXPECT_EQ(renewal.error(), "券を取り直せませんでした");

  Client signed_out(standin.base_url());
  auto no_token = signed_out.refine("x", "text", dictionary_of({}));
  ASSERT_FALSE(no_token.ok());
  EXPECT_EQ(no_token.error(), "ログインしていません");
}

TEST_F(BackendStandin, RefineAnswersAndDeadline) {
  standins::Standin standin({.scenario = R"({"routes":{"POST /api/dictation/refine":[
      {"json":{"text":"  "}},{"json":{"text":"整った","refined":false}},{"status":500},{"delay_ms":30000}]}})"});
  Client client(standin.base_url());
  client.set_token("t");
  // A null dictionary is accepted. The first answer is blank, so it is refused as empty text.
  auto blank = client.refine("t", "a", nullptr);
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "整えた文が空でした");
  // refined:false is passed through as the flag, and the text is still accepted.
  auto flagged = client.refine("t", "a", nullptr);
  ASSERT_TRUE(flagged.ok());
  EXPECT_FALSE(flagged->refined);
  auto status = client.refine("t", "a", nullptr);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "HTTP 500");
  // One character gets refine_deadline's 3 s. Scaled by 0.1, the wait is 0.3 s, while the message
  // still states the unscaled 3.0 s.
  ScopedEnv scale("QUELLON_TEST_DICTATION_TIME_SCALE", "0.1");  // 3.0 s become 0.3 s
  const auto started = std::chrono::steady_clock::now();
  auto late = client.refine("t", "a", nullptr);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "整えが 3.0 秒で返りませんでした");
  // The 15 s bound is well under the 30 s delay, so the call must have returned at the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);  // the deadline, not the late answer
}

TEST_F(BackendStandin, FinalTextReusesAMatchingSpeculationAndFinishFallsBack) {
  standins::Standin standin;
  Client client(standin.base_url());
  client.set_token("t");
  auto dict = dictionary_of({{"すずき", "鈴木"}});
  auto pending = client.speculate("t", "すずきです", dict);
  // The final text differs from the speculated one only by a trailing 。, which same_text ignores.
  // So the speculation's answer is reused, it lacks the 。, and the route sees one request.
  auto final = client.final_text(pending, "t", "すずきです。", dict);
  ASSERT_TRUE(final.ok()) << final.error();
  EXPECT_EQ(final->text, "鈴木です");  // the speculation's answer
  EXPECT_EQ(standin.requests("POST /api/dictation/refine").size(), 1u);

  auto other = client.speculate("t", "すずき", dict);
  // Here the final text adds characters, so the speculation is not reused and the final text is
  // refined again.
  auto changed = client.final_text(other, "t", "すずきさん", dict);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->text, "鈴木さん");

  std::string inserted;
  Client signed_out(standin.base_url());
  // Without a token the refinement fails, so finish hands the raw text to step unchanged.
  signed_out.finish(std::nullopt, "t", "生のまま", dict, [&](const std::string& text) { inserted = text; });
  EXPECT_EQ(inserted, "生のまま");
}

}  // namespace
}  // namespace dictation::backend
