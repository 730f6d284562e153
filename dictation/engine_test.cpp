// The engine against the stand-ins: the dictation backend and the speech
// stream of quellon-standin, a file as the microphone, a private Xvfb with a
// window of our own in front that takes the pastes, a recording application
// handle and a recording sound sink. Network bounds and the engine's own
// waits run on a scaled clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "base/log.hpp"
#include "base/testing.hpp"
#include "dictation/engine.hpp"
#include "dictation/recording_app_test_support.hpp"
#include "dictation/sounds_test_support.hpp"
#include "platform/testing/paste_target.hpp"
#include "platform/testing/xvfb_harness.hpp"
#include "recording/app_state.hpp"
#include "shell/headless.hpp"
#include "tests/standins/standin_harness.hpp"

namespace dictation {
namespace {

using namespace std::chrono_literals;
using base::testing::ScopedEnv;
using Json = base::json::Ordered;
using Clock = std::chrono::steady_clock;

constexpr double kScale = 0.2;

// A speech script whose final text arrives with the first chunk, so that
// it is heard before the take ends.
std::string says(const std::string& text) {
  return R"({"steps":[{"on":"audio","tokens":[{"text":")" + text +
         R"(","is_final":true}]},{"on":"finalize","tokens":[{"text":"<fin>","is_final":true}]}]})";
}

class EngineHarness : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_.start(640, 480); }
  static void TearDownTestSuite() { suite_.stop(); }

  void SetUp() override {
    if (!suite_.skip.empty()) QUELLON_MISSING_TEST_ENV(suite_.skip);
    base::log::set_receiver([this](base::log::Level, std::string_view text) {
      std::lock_guard lock(log_mutex_);
      log_.emplace_back(text);
    });
  }
  void TearDown() override {
    if (HasFailure() && app_) {
      for (const auto& e : app_->emitted())
        if (e.event != "dictation-level") std::cerr << "  emitted " << e.event << " " << e.payload.dump() << "\n";
      for (const auto& l : log()) std::cerr << "  log " << l << "\n";
      if (standin_)
        for (const auto& l : standin_->log()) std::cerr << "  standin " << l.dump().substr(0, 300) << "\n";
    }
    stop();
    base::log::set_receiver(nullptr);
  }

  // Starts the stand-in, the engine and its loop. `chunks` of speech-like
  // audio are in the microphone's file; `speech` and `routes` script the
  // stand-in.
  void begin(const std::string& speech = "", const std::string& routes = "{}", int chunks = 10,
             std::optional<std::string> token = "user-token", audio::OpenInput open = nullptr) {
    std::string scenario = R"({"routes":)" + routes;
    if (!speech.empty()) scenario += R"(,"speech":[)" + speech + "]";
    scenario += "}";
    standin_ = std::make_unique<standins::Standin>(standins::StandinOptions{.scenario = scenario, .tls = true});
    trust_.reset();  // a second stand-in in one test: the first one's CA goes first
    trust_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", standin_->ca_file().string());

    std::string pcm;
    for (int i = 0; i < chunks * 640; ++i) {
      const auto sample = static_cast<std::int16_t>((i % 40 < 20) ? 8000 : -8000);
      pcm.append(reinterpret_cast<const char*>(&sample), 2);
    }
    base::testing::write(dir_ / "mic.pcm", pcm);

    auto state = std::make_shared<shell::HeadlessShell>();
    recording_ = std::make_shared<recording::AppState>();
    state->manage(recording_);
    app_ = std::make_shared<RecordingApp>(state);
    app_->on_emit([this](const RecordingApp::Emitted& e) {
      std::lock_guard lock(times_mutex_);
      if (e.event == "dictation-level") last_level_ = Clock::now();
      if (e.event == "dictation-overlay" && e.payload["state"] == "refining") refining_at_ = Clock::now();
    });
    sounds_ = std::make_shared<sounds::RecordingSink>();
    backend::Client client(standin_->base_url());
    client.set_token(token);
    commands_ = std::make_shared<CmdChannel>();
    EngineParts parts;
    parts.commands = commands_;
    parts.sounds = sounds_;
    if (!open) open = [path = dir_ / "mic.pcm"](audio::Ctx& ctx) { return audio::open_file_input(path, ctx); };
    parts.mic = std::make_shared<mic::WarmMic>(std::move(open));
    engine_.emplace(app_, client, std::move(parts));

    target_ = std::make_unique<platform::testing::PasteTarget>("エディタ", ::getpid());
    target_->activate();
  }
  void run_loop() {
    loop_ = std::thread([e = *engine_, c = commands_] { e.run(c); });
  }
  void stop() {
    if (loop_.joinable()) {
      commands_->send(Cmd::of(Cmd::Kind::Shutdown));
      loop_.join();
    }
  }

  void key(TapEvent e) { commands_->send(Cmd::key(e, Clock::now())); }
  void send(Cmd::Kind kind, std::uint64_t n = 0) { commands_->send(Cmd::of(kind, n)); }

  std::vector<Json> overlay() const { return app_->payloads("dictation-overlay"); }
  // The states the overlay showed. "preparing" shows only when opening
  // outlasts its short wait, which on a busy machine any take may do, so it
  // is left out unless the test asks about it.
  std::vector<std::string> states(bool with_preparing = false) const {
    std::vector<std::string> out;
    for (const auto& p : overlay())
      if (with_preparing || p["state"] != "preparing") out.push_back(p["state"].get<std::string>());
    return out;
  }
  // Waits until the overlay has shown `state` `n` times.
  bool wait_state(const std::string& state, std::size_t n = 1, std::chrono::milliseconds timeout = 10s) {
    return app_->wait_for(
        [&](const std::vector<RecordingApp::Emitted>& all) {
          std::size_t seen = 0;
          for (const auto& e : all)
            if (e.event == "dictation-overlay" && e.payload["state"] == state) ++seen;
          return seen >= n;
        },
        timeout);
  }
  // Waits until the microphone has delivered a chunk to the take.
  // Waits for a chunk after the second "listening".
  bool wait_audio2() {
    return app_->wait_for(
        [](const std::vector<RecordingApp::Emitted>& all) {
          int listening = 0;
          for (const auto& e : all) {
            if (e.event == "dictation-overlay" && e.payload["state"] == "listening") ++listening;
            if (listening == 2 && e.event == "dictation-level") return true;
          }
          return false;
        },
        5s);
  }
  bool wait_audio() {
    return app_->wait_for(
        [](const std::vector<RecordingApp::Emitted>& all) {
          for (const auto& e : all)
            if (e.event == "dictation-level") return true;
          return false;
        },
        5s);
  }
  template <class F>
  static bool eventually(F f) {
    const auto end = Clock::now() + 5s;
    while (!f()) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  // One take by two taps (started and latched, heard, then ended); whether
  // it got as far as refining.
  bool tap_a_take_until_refining() {
    key(TapEvent::HotkeyDown);
    key(TapEvent::HotkeyUp);
    if (!wait_state("listening") || !wait_audio()) return false;
    key(TapEvent::HotkeyDown);
    key(TapEvent::HotkeyUp);
    return wait_state("refining");
  }
  Json first(const std::string& state) const {
    for (const auto& p : overlay())
      if (p["state"] == state) return p;
    return Json();
  }
  std::vector<std::string> log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

  static inline platform::testing::SuiteDisplay suite_;

  base::testing::TempDir dir_;
  ScopedEnv home_{"HOME", (dir_ / "home").string()};
  ScopedEnv data_{"QUELLON_DATA_DIR", (dir_ / "data").string()};
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.path().string()};
  ScopedEnv app_token_{"QUELLON_APP_TOKEN", "app-token-0123456789"};
  ScopedEnv scale_{"QUELLON_TEST_DICTATION_TIME_SCALE", "0.2"};
  ScopedEnv mic_auth_{"QUELLON_TEST_MIC_AUTH", std::nullopt};
  std::unique_ptr<standins::Standin> standin_;
  std::unique_ptr<ScopedEnv> trust_;
  std::shared_ptr<recording::AppState> recording_;
  std::shared_ptr<RecordingApp> app_;
  std::shared_ptr<sounds::RecordingSink> sounds_;
  std::shared_ptr<CmdChannel> commands_;
  std::optional<Engine> engine_;
  std::unique_ptr<platform::testing::PasteTarget> target_;
  std::thread loop_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
  std::mutex times_mutex_;
  Clock::time_point last_level_{}, refining_at_{};
};

TEST_F(EngineHarness, AQuickTapLatchesBeforeListeningAndTheNextPressInsertsTheText) {
  begin(says("会議は三時からです。"));
  // Queued together: the take starts and latches before it is announced.
  key(TapEvent::HotkeyDown);
  key(TapEvent::HotkeyUp);
  run_loop();
  ASSERT_TRUE(wait_state("listening"));
  EXPECT_EQ(first("listening").dump(), R"({"state":"listening","latched":true,"app":"エディタ"})");
  EXPECT_TRUE(engine_->active()->get());
  ASSERT_TRUE(wait_audio());

  key(TapEvent::HotkeyDown);
  key(TapEvent::HotkeyUp);
  ASSERT_TRUE(target_->wait_pasted(1, base::testing::wait_limit));
  EXPECT_EQ(target_->pasted(), std::vector<std::string>{"会議は三時からです。"});
  ASSERT_TRUE(wait_state("inserted"));
  EXPECT_EQ(states(), (std::vector<std::string>{"listening", "refining", "inserted"}));
  EXPECT_EQ(first("inserted").dump(), R"({"state":"inserted","cut":false})");
  EXPECT_EQ(sounds_->names(), (std::vector<std::string>{"start", "stop"}));
  EXPECT_DOUBLE_EQ(sounds_->played()[0].volume, 0.4);
  EXPECT_FALSE(engine_->active()->get());
  EXPECT_EQ(engine_->last_text(), "会議は三時からです。");
  for (const auto& e : app_->emitted())
    if (e.event != "dictation-token-needed") {
      EXPECT_EQ(e.label, "dictation-overlay");
    }
}

TEST_F(EngineHarness, ARefusedStartShowsItsMessageAtTheReleaseOrAfterItsTimeOnce) {
  begin("", "{}", 10, std::nullopt);
  run_loop();
  // Released: shown at once.
  key(TapEvent::HotkeyDown);
  key(TapEvent::HotkeyUp);
  ASSERT_TRUE(wait_state("error"));
  EXPECT_EQ(first("error").dump(), R"({"state":"error","message":"ログインすると音声入力を使えます"})");
  const auto token_needed = app_->emitted();
  ASSERT_FALSE(token_needed.empty());
  EXPECT_EQ(token_needed[0].event, "dictation-token-needed");
  EXPECT_EQ(token_needed[0].label, "main");

  // Escape before the release: nothing is shown.
  key(TapEvent::HotkeyDown);
  key(TapEvent::Escape);
  key(TapEvent::HotkeyUp);

  // Held: shown by its timer (400 ms, scaled), once; the second refusal's
  // timer is the only one that can show it.
  key(TapEvent::HotkeyDown);
  key(TapEvent::HotkeyDown);
  ASSERT_TRUE(wait_state("error", 2));
  key(TapEvent::HotkeyUp);
  // A marker: the next refusal, released, comes right after.
  key(TapEvent::HotkeyDown);
  key(TapEvent::HotkeyUp);
  ASSERT_TRUE(wait_state("error", 3));
  EXPECT_EQ(states(), (std::vector<std::string>{"error", "error", "error"}));
  EXPECT_TRUE(sounds_->names().empty());
  EXPECT_TRUE(eventually([&] { return !engine_->active()->get(); }));
}

TEST_F(EngineHarness, ARecordingRefusesTheStartAndCancelsALiveTake) {
  begin();
  run_loop();
  {
    std::lock_guard lock(recording_->last_notification.mutex);
    recording_->last_notification.value.recording = true;
  }
  key(TapEvent::HotkeyDown);
  key(TapEvent::HotkeyUp);
  ASSERT_TRUE(wait_state("error"));
  EXPECT_EQ(first("error")["message"], "録音中は音声入力を使えません");
  {
    std::lock_guard lock(recording_->last_notification.mutex);
    recording_->last_notification.value.recording = false;
  }

  key(TapEvent::HotkeyDown);
  ASSERT_TRUE(wait_state("listening"));
  send(Cmd::Kind::CancelForRecording);
  ASSERT_TRUE(wait_state("error", 2));
  EXPECT_EQ(overlay().back().dump(), R"({"state":"error","message":"録音を始めたので、音声入力を止めました"})");
  // With no take live it shows nothing.
  send(Cmd::Kind::CancelForRecording);
  key(TapEvent::HotkeyUp);  // the machine was reset: nothing
  stop();
  EXPECT_EQ(states(), (std::vector<std::string>{"error", "listening", "error"}));
  EXPECT_FALSE(engine_->active()->get());
  EXPECT_TRUE(target_->pasted().empty());
}

TEST_F(EngineHarness, TheMicrophoneGoingSilentFinishesTheTakeAsCut) {
  begin(says("はい。"), "{}", 5);
  run_loop();
  key(TapEvent::HotkeyDown);
  key(TapEvent::HotkeyUp);
  ASSERT_TRUE(wait_state("inserted", 1, 15s));
  EXPECT_EQ(first("inserted").dump(), R"({"state":"inserted","cut":true})");
  ASSERT_TRUE(target_->wait_pasted(1, base::testing::wait_limit));
  EXPECT_EQ(target_->pasted(), std::vector<std::string>{"はい。"});
  std::lock_guard lock(times_mutex_);
  // Between 3 and 4 seconds (scaled) after the last chunk.
  const auto silent = refining_at_ - last_level_;
  EXPECT_GE(silent, std::chrono::duration_cast<Clock::duration>(3s * kScale));
  // (Plus room for a loaded machine.)
  EXPECT_LE(silent, std::chrono::duration_cast<Clock::duration>(4s * kScale + 400ms))
      << std::chrono::duration_cast<std::chrono::milliseconds>(silent).count() << " ms";
}

TEST_F(EngineHarness, ANoticeOfAnOlderTakeChangesNothing) {
  begin(says("これで全部です。"));
  run_loop();
  key(TapEvent::HotkeyDown);
  ASSERT_TRUE(wait_state("listening"));
  const auto take = engine_->current();
  for (auto kind : {Cmd::Kind::StreamFailed, Cmd::Kind::SessionLimit, Cmd::Kind::MicSilent})
    send(kind, take - 1);
  key(TapEvent::OtherInput);  // the hotkey used as a modifier: dropped without a word
  ASSERT_TRUE(wait_state("hidden"));
  EXPECT_EQ(states(), (std::vector<std::string>{"listening", "hidden"}));

  key(TapEvent::HotkeyDown);
  ASSERT_TRUE(wait_state("listening", 2));
  ASSERT_TRUE(wait_audio2());
  send(Cmd::Kind::StreamFailed, take);  // the previous take's
  send(Cmd::Kind::SessionLimit, engine_->current());
  ASSERT_TRUE(target_->wait_pasted(1, base::testing::wait_limit));
  EXPECT_EQ(target_->pasted(), std::vector<std::string>{"これで全部です。"});
}

TEST_F(EngineHarness, EscapeCancelsWithItsSound) {
  begin();
  run_loop();
  key(TapEvent::HotkeyDown);
  ASSERT_TRUE(wait_state("listening"));
  key(TapEvent::Escape);
  ASSERT_TRUE(wait_state("cancelled"));
  EXPECT_EQ(sounds_->names(), (std::vector<std::string>{"start", "cancel"}));
  EXPECT_TRUE(eventually([&] { return !engine_->active()->get(); }));
}

TEST_F(EngineHarness, ASlowRefinementGivesTheRawTextAfterItsBound) {
  // 6 s for a short text, scaled: 1.2 s; the stand-in answers after 3 s.
  begin(says("生の文です。"),
        R"({"POST /api/dictation/refine":[{"delay_ms":3000,"json":{"text":"整えた文です。","refined":true}}]})");
  run_loop();
  key(TapEvent::HotkeyDown);
  key(TapEvent::HotkeyUp);
  ASSERT_TRUE(wait_state("listening"));
  ASSERT_TRUE(wait_audio());
  key(TapEvent::HotkeyDown);
  key(TapEvent::HotkeyUp);
  ASSERT_TRUE(target_->wait_pasted(1, base::testing::wait_limit));
  EXPECT_EQ(target_->pasted(), std::vector<std::string>{"生の文です。"});
  // The request's own deadline (3 s) or the overall bound (6 s), whichever
  // passes first, is the logged reason.
  const auto lines = log();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l == "[dictation] 整えずに入れた: 整えが 3.0 秒で返りませんでした" ||
           l == "[dictation] 整えずに入れた: 整えが 6.0 秒で返りませんでした";
  }));
}

TEST_F(EngineHarness, ARefinementInTimeIsWhatGoesIn) {
  begin(says("生の文です。"), R"({"POST /api/dictation/refine":[{"json":{"text":"整えた文です。","refined":true}}]})");
  run_loop();
  key(TapEvent::HotkeyDown);
  key(TapEvent::HotkeyUp);
  ASSERT_TRUE(wait_state("listening"));
  ASSERT_TRUE(wait_audio());
  key(TapEvent::HotkeyDown);
  key(TapEvent::HotkeyUp);
  ASSERT_TRUE(target_->wait_pasted(1, base::testing::wait_limit));
  EXPECT_EQ(target_->pasted(), std::vector<std::string>{"整えた文です。"});
}

TEST_F(EngineHarness, TwoTakesAreInsertedInTheOrderTheyEnded) {
  // The first take's refinement is the slow one.
  begin(says("一つ目。") + "," + says("二つ目。"),
        R"({"POST /api/dictation/refine":[{"delay_ms":800},{}]})");
  run_loop();
  key(TapEvent::HotkeyDown);
  key(TapEvent::HotkeyUp);
  ASSERT_TRUE(wait_state("listening"));
  ASSERT_TRUE(wait_audio());
  // The stand-in hands out its speech scripts and refinement answers in the
  // order the requests come: the first take's stream and refinement are
  // asked for before the second take begins, so each take gets its own
  // text and the first take's refinement is the slow one however busy the
  // machine is.
  ASSERT_TRUE(standin_->wait_for_requests("GET /transcribe-websocket", 1, 10s));
  key(TapEvent::HotkeyDown);
  key(TapEvent::HotkeyUp);
  ASSERT_TRUE(wait_state("refining"));
  ASSERT_TRUE(standin_->wait_for_requests("POST /api/dictation/refine", 1, 10s));
  // The next take starts while the first is refining.
  key(TapEvent::HotkeyDown);
  key(TapEvent::HotkeyUp);
  ASSERT_TRUE(wait_state("listening", 2));
  ASSERT_TRUE(wait_audio2());
  key(TapEvent::HotkeyDown);
  key(TapEvent::HotkeyUp);
  ASSERT_TRUE(target_->wait_pasted(2, base::testing::wait_limit));
  EXPECT_EQ(target_->pasted(), (std::vector<std::string>{"一つ目。", "二つ目。"}));
}

// A shortcut with the hotkey as its modifier (right Control + C), pressed
// while the previous take is still being finished, stays silent and leaves
// that take's end on the overlay: its text inserted or its error told, once.
TEST_F(EngineHarness, AShortcutWhileATakeFinishesLeavesThatTakesEndShown) {
  struct Case {
    const char* name;
    std::string heard;  // the first take's words; none: nothing heard
    std::string end_state;
    Json end;
  };
  const std::vector<Case> cases = {
      {"during refining", R"({"text":"一つ目。","is_final":true})", "inserted", Json{{"state", "inserted"}, {"cut", false}}},
      {"during an error", "", "error", Json{{"state", "error"}, {"message", "聞き取れませんでした"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The end marker comes late, so the take is still finishing when the
    // shortcut is pressed.
    begin(R"({"steps":[{"on":"audio","tokens":[)" + c.heard +
          R"(]},{"on":"finalize","delay_ms":800,"tokens":[{"text":"<fin>","is_final":true}]}]})");
    run_loop();
    ASSERT_TRUE(tap_a_take_until_refining());
    key(TapEvent::HotkeyDown);
    key(TapEvent::OtherInput);
    key(TapEvent::HotkeyUp);
    ASSERT_TRUE(wait_state(c.end_state, 1, 15s));
    if (c.end_state == "inserted") {
      ASSERT_TRUE(target_->wait_pasted(1, base::testing::wait_limit));
    }
    stop();
    std::vector<Json> ends;
    for (const auto& p : overlay())
      if (p["state"] == "inserted" || p["state"] == "error") ends.push_back(p);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].dump(), c.end.dump());
    EXPECT_EQ(target_->pasted(),
              c.end_state == "inserted" ? std::vector<std::string>{"一つ目。"} : std::vector<std::string>{});
    const auto shown = states();
    EXPECT_EQ(std::count(shown.begin(), shown.end(), "listening"), 1) << "the shortcut was never a take";
  }
}

TEST_F(EngineHarness, ASessionRefusedHidesAndABusyBackendShowsItsErrorWithTheSound) {
  struct Case {
    int status;
    std::vector<std::string> states;
    std::vector<std::string> sounds;
    std::string message;
  };
  const std::vector<Case> cases = {
      {404, {"listening", "hidden"}, {"start"}, ""},
      {503,
       {"listening", "error"},
       {"start", "Funk"},
       "音声入力がいま混み合っています。少し待ってお試しください"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    begin("", R"({"POST /api/dictation/session":[{"status":)" + std::to_string(c.status) + "}]}");
    run_loop();
    key(TapEvent::HotkeyDown);
    ASSERT_TRUE(wait_state(c.states.back()));
    stop();
    // The failed session finished the take by itself; finishing plays "stop".
    auto expected_sounds = c.sounds;
    expected_sounds.insert(expected_sounds.begin() + 1, "stop");
    EXPECT_EQ(states(), (std::vector<std::string>{c.states[0], "refining", c.states[1]}));
    EXPECT_EQ(sounds_->names(), expected_sounds);
    if (!c.message.empty()) {
      EXPECT_EQ(overlay().back()["message"], c.message);
    }
    if (c.status == 503) {
      EXPECT_DOUBLE_EQ(sounds_->played().back().volume, 0.3);
    }
  }
}

TEST_F(EngineHarness, AMicrophoneSlowToOpenShowsPreparingOnlyWhenItOpens) {
  // Opening takes 200 ms, more than the (scaled) 80 ms.
  begin("", "{}", 10, "user-token", [this](audio::Ctx& ctx) {
    std::this_thread::sleep_for(200ms);
    return audio::open_file_input(dir_ / "mic.pcm", ctx);
  });
  run_loop();
  key(TapEvent::HotkeyDown);
  ASSERT_TRUE(wait_state("listening"));
  EXPECT_EQ(states(true), (std::vector<std::string>{"preparing", "listening"}));
  EXPECT_EQ(first("preparing").dump(), R"({"state":"preparing","app":"エディタ"})");
}

TEST_F(EngineHarness, AMicrophoneThatFailsToOpenHidesAndThenGivesItsMessage) {
  begin("", "{}", 10, "user-token", [](audio::Ctx&) -> base::Result<std::unique_ptr<audio::Input>> {
    return base::err("pa_context_connect failed (-1)");
  });
  run_loop();
  key(TapEvent::HotkeyDown);
  ASSERT_TRUE(wait_state("error"));
  // "preparing" never follows the end of the opening; the message waits for
  // its time (or the release).
  std::this_thread::sleep_for(100ms);  // past the 80 ms (scaled) of the notice
  EXPECT_EQ(states(), (std::vector<std::string>{"hidden", "error"}));
  EXPECT_EQ(overlay().back()["message"], "マイクを使えませんでした");
  const auto lines = log();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[dictation] マイクを開けなかった: pa_context_connect failed (-1)"),
            lines.end());
}

TEST_F(EngineHarness, RestingHeardTextIsRefinedWhileSpeakingAndThatRefinementIsUsed) {
  begin(says("ご確認ください。"), R"({"POST /api/dictation/refine":[{"json":{"text":"ご確認下さい。"}}]})");
  run_loop();
  key(TapEvent::HotkeyDown);
  key(TapEvent::HotkeyUp);
  ASSERT_TRUE(wait_state("listening"));
  // The text ends a sentence and rests: refined before the take ends.
  ASSERT_TRUE(standin_->wait_for_requests("POST /api/dictation/refine", 1, 5s));
  key(TapEvent::HotkeyDown);
  key(TapEvent::HotkeyUp);
  ASSERT_TRUE(target_->wait_pasted(1, base::testing::wait_limit));
  EXPECT_EQ(target_->pasted(), std::vector<std::string>{"ご確認下さい。"});
  EXPECT_EQ(standin_->requests("POST /api/dictation/refine").size(), 1u);
}

TEST_F(EngineHarness, AStreamCutAfterWordsWereHeardInsertsThemAsCut) {
  begin(R"({"steps":[{"on":"audio","tokens":[{"text":"途中まで","is_final":true}]},)"
        R"({"on":"audio","count":2,"close":true}]})");
  run_loop();
  key(TapEvent::HotkeyDown);
  key(TapEvent::HotkeyUp);
  ASSERT_TRUE(wait_state("inserted", 1, 10s));
  EXPECT_EQ(first("inserted").dump(), R"({"state":"inserted","cut":true})");
  ASSERT_TRUE(target_->wait_pasted(1, base::testing::wait_limit));
  EXPECT_EQ(target_->pasted(), std::vector<std::string>{"途中まで"});
  EXPECT_EQ(sounds_->names(), (std::vector<std::string>{"start", "stop"}));
}

TEST_F(EngineHarness, DeactivationWhileATakeFinishesShowsAndInsertsNothing) {
  // The end marker comes late: the take is still finishing at shutdown.
  begin(R"({"steps":[{"on":"audio","tokens":[{"text":"遅い","is_final":true}]},)"
        R"({"on":"finalize","delay_ms":300,"tokens":[{"text":"<fin>","is_final":true}]}]})");
  run_loop();
  ASSERT_TRUE(tap_a_take_until_refining());
  stop();
  const auto before = overlay().size();
  // The end marker comes 300 ms after finalize; nothing is pasted after it.
  EXPECT_FALSE(target_->wait_pasted(1, 800ms));
  EXPECT_EQ(overlay().size(), before);
}

TEST_F(EngineHarness, ShutdownWithALiveTakeEmitsNothing) {
  begin();
  run_loop();
  key(TapEvent::HotkeyDown);
  ASSERT_TRUE(wait_state("listening"));
  const auto before = overlay().size();
  stop();
  EXPECT_EQ(overlay().size(), before);
  EXPECT_TRUE(engine_->closed());
  EXPECT_FALSE(engine_->active()->get());
}

}  // namespace
}  // namespace dictation
