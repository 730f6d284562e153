/*
 * Checks the stream helpers against fixed cases and drives run_task through session failures.
 * Injected callbacks and timer mean no connection or real timer is ever made.
 */
#include "dictation/soniox.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace dictation::soniox {
namespace {

using namespace std::chrono_literals;

// The expected strings depend on the key insertion order in config, and on context sitting between
// audio_format and enable_endpoint_detection.
TEST(Config, ByteForByteWithAndWithoutContext) {
  EXPECT_EQ(base::json::dump_compact(config("stt-rt-v5", {})),
            R"({"audio_format":"pcm_s16le","enable_endpoint_detection":false,"language_hints":["ja"],)"
            R"("model":"stt-rt-v5","num_channels":1,"sample_rate":16000})");
  EXPECT_EQ(base::json::dump_compact(config("m2", {"鈴木", "山田"})),
            R"({"audio_format":"pcm_s16le","context":{"terms":["鈴木","山田"]},"enable_endpoint_detection":false,)"
            R"("language_hints":["ja"],"model":"m2","num_channels":1,"sample_rate":16000})");
}

// Each case gives the raw message, the expected appended text, and whether "<fin>" was seen.
TEST(TakeTokens, FinalTextsOnlyMarkersDropped) {
  struct Case {
    const char* name;
    const char* message;
    const char* text;
    bool fin;
  };
  const std::vector<Case> cases = {
      {"finals appended", R"({"tokens":[{"text":"こん","is_final":true},{"text":"にちは","is_final":true}]})", "こんにちは", false},
      {"provisional skipped", R"({"tokens":[{"text":"a","is_final":false},{"text":"b"}]})", "", false},
      {"fin then more", R"({"tokens":[{"text":"前","is_final":true},{"text":"<fin>","is_final":true},{"text":"後","is_final":true}]})", "前後", true},
      {"end dropped", R"({"tokens":[{"text":"<end>","is_final":true},{"text":" x","is_final":true}]})", " x", false},
      {"is_final not a bool", R"({"tokens":[{"text":"a","is_final":1}]})", "", false},
      {"text not a string", R"({"tokens":[{"text":5,"is_final":true}]})", "", false},
      {"empty tokens", R"({"tokens":[]})", "", false},
      {"no tokens", R"({"finished":true})", "", false},
      {"tokens not an array", R"({"tokens":{}})", "", false},
  };
  for (const auto& c : cases) {
    std::string final_text;
    // Each case starts from an empty final_text, so the text shows only that message's
    // contribution.
    EXPECT_EQ(take_tokens(*base::json::parse(c.message), final_text), c.fin) << c.name;
    EXPECT_EQ(final_text, c.text) << c.name;
  }
}

TEST(TextWithoutFin, TheLongerTrimmedTextTiesGoToFinal) {
  EXPECT_EQ(text_without_fin(" 今日は ", "今日は晴れ"), "今日は晴れ");
  EXPECT_EQ(text_without_fin("今日は晴れ", "今日は"), "今日は晴れ");
  // Three scalars each: the tie goes to the final text.
  EXPECT_EQ(text_without_fin("abc", "xyz"), "abc");
  // Passes only because trimming removes the ideographic space from the heard text as well.
  EXPECT_EQ(text_without_fin("", "\u3000"), "");
  // Characters, not bytes: three kana outnumber five ASCII letters' bytes.
  EXPECT_EQ(text_without_fin("abcde", "あいう"), "abcde");
}

TEST(SessionLimit, FiveSecondsBeforeTheLimitButAtLeastTen) {
  const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> cases = {
      {600, 595s}, {30, 25s}, {3600, 3595s}, {15, 10s}, {3, 10s}, {0, 10s}};
  for (auto [limit, delay] : cases) EXPECT_EQ(session_limit_delay(limit), delay) << limit;
}

TEST(SessionFailure, MessagesByKind) {
  using K = backend::BackendErrorKind;
  const std::vector<std::pair<K, std::string>> cases = {
      {K::NoToken, "ログインすると音声入力を使えます"},
      {K::Unauthorized, "ログインすると音声入力を使えます"},
      {K::NotFound, ""},
      {K::Busy, "音声入力がいま混み合っています。少し待ってお試しください"},
      {K::Unreachable, "インターネットにつながりません"},
      {K::Other, "音声入力を始められませんでした"},
  };
  for (const auto& [kind, message] : cases) {
    // The detail string does not affect the message; only the kind selects it.
    backend::BackendError e{kind, "HTTP 500"};
    EXPECT_EQ(session_failure_message(&e), message);
  }
  EXPECT_EQ(session_failure_message(nullptr), "インターネットにつながりません");
}

TEST(StreamTask, ASessionFailureConnectsNothingAndTellsTheEngine) {
  using K = backend::BackendErrorKind;
  // Each kind gets a fresh set of inputs, with a session task that returns the error at once.
  for (K kind : {K::NoToken, K::Unauthorized, K::NotFound, K::Busy}) {
    TaskInputs in;
    in.session_task = base::runtime().spawn_task([kind](std::stop_token) {
      return base::Result<backend::Session, backend::BackendError>(base::err(backend::BackendError{kind, {}}));
    });
    in.audio = std::make_shared<base::Channel<std::string>>();
    in.heard = std::make_shared<base::Latest<std::string>>();
    in.take = 7;
    std::vector<std::uint64_t> failed;
    int token_needed = 0, timers = 0;
    in.stream_failed = [&](std::uint64_t take) { failed.push_back(take); };
    in.token_needed = [&] { ++token_needed; };
    // Counts timer starts, to show that none happens on failure.
    in.start_timer = [&](std::chrono::seconds, std::function<void()>) { ++timers; };
    // Copies are kept because `in` is moved into run_task.
    auto audio = in.audio;
    auto heard = in.heard;
    auto t = run_task(std::move(in));
    ASSERT_TRUE(t);
    backend::BackendError e{kind, {}};
    EXPECT_EQ(t->error, session_failure_message(&e));
    EXPECT_TRUE(t->text.empty());
    EXPECT_FALSE(t->cut);
    EXPECT_EQ(failed, std::vector<std::uint64_t>{7});
    EXPECT_EQ(token_needed, kind == K::NoToken || kind == K::Unauthorized ? 1 : 0);
    EXPECT_EQ(timers, 0);
    // A send on the closed channel returns false.
    EXPECT_FALSE(audio->send("late"));  // both channels closed
    EXPECT_TRUE(heard->closed());
  }
}

// A session task that throws has no result, so the null-error path applies; heard is left unset,
// which the channel closing tolerates.
TEST(StreamTask, AFailedSessionTaskReadsAsNoInternet) {
  TaskInputs in;
  in.session_task = base::runtime().spawn_task([](std::stop_token) -> base::Result<backend::Session, backend::BackendError> {
    throw std::runtime_error("crashed");
  });
  in.audio = std::make_shared<base::Channel<std::string>>();
  int failed = 0;
  in.stream_failed = [&](std::uint64_t) { ++failed; };
  auto t = run_task(std::move(in));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->error, "インターネットにつながりません");
  EXPECT_EQ(failed, 1);
}

}  // namespace
}  // namespace dictation::soniox
