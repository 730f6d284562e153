// Switching dictation on and off under a private Xvfb: the key tap is real,
// keys are injected through XTest, a window of our own in front takes the
// pastes, the backend and the speech stream are quellon-standin's and the
// microphone is a file. The shell is the headless one, its loop on a thread.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "base/log.hpp"
#include "base/testing.hpp"
#include "dictation/activation.hpp"
#include "dictation/activation_test_support.hpp"
#include "dictation/api.hpp"
#include "dictation/insert_clipboard.hpp"
#include "dictation/sounds_test_support.hpp"
#include "platform/testing/paste_target.hpp"
#include "platform/testing/xvfb_harness.hpp"
#include "recording/app_state.hpp"
#include "shell/headless.hpp"
#include "store/settings.hpp"
#include "tests/standins/speech.hpp"
#include "tests/standins/standin_harness.hpp"

// Xlib last: its macros (Status, None) clash with our names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace dictation {
namespace {

using namespace std::chrono_literals;
using base::testing::ScopedEnv;
using Json = base::json::Ordered;
using Clock = std::chrono::steady_clock;
namespace api = dictation_api;

constexpr double kScale = 0.2;

using base::testing::eventually;

// A display that no X server has (neither its lock file nor its socket is
// there), from well above the numbers that servers picking their own
// (Xvfb -displayfd takes the lowest free one) reach while tests run.
std::string unused_display() {
  for (int n = 1000 + ::getpid() % 20000;; ++n)
    if (!std::filesystem::exists(fmt::format("/tmp/.X{}-lock", n)) &&
        !std::filesystem::exists(fmt::format("/tmp/.X11-unix/X{}", n)))
      return ":" + std::to_string(n);
}

// Whether a thread of this process bears `name`.
bool thread_named(const std::string& name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string seen;
    if (std::getline(comm, seen) && seen == name) return true;
  }
  return false;
}

// The thread that waits for the desktop and makes the key tap.
const std::string wait_thread = "dictation-wait";

class Activation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { suite_.start(640, 480); }
  static void TearDownTestSuite() { suite_.stop(); }

  void SetUp() override {
    if (!suite_.skip.empty()) QUELLON_MISSING_TEST_ENV(suite_.skip);
    base::log::set_receiver([r = recorded_](base::log::Level, std::string_view text) {
      std::lock_guard lock(r->mutex);
      r->log.emplace_back(text);
    });
    sounds_ = std::make_shared<sounds::RecordingSink>();
    use_engine_parts([s = sounds_] {
      EngineParts parts;
      parts.sounds = s;
      return parts;
    });
    // As the application's start-up does.
    recording_->cancel_dictation = [] { cancel_for_recording(); };
    shell_.manage(recording_);
    for (const char* event : {"dictation-overlay", "dictation-token-needed"})
      shell_.listen(event, [r = recorded_](const std::string& e, const Json& payload) {
        std::lock_guard lock(r->mutex);
        r->events.push_back(e + " " + payload.dump());
      });
    loop_ = std::thread([this] { shell_.run(); });
    ASSERT_TRUE(store::update_settings([](store::AppSettings& s) { s.dictation_enabled = true; }));
  }
  void TearDown() override {
    if (!suite_.skip.empty()) return;
    if (HasFailure()) {
      for (const auto& e : events()) std::cerr << "  event " << e << "\n";
      for (const auto& l : log()) std::cerr << "  log " << l << "\n";
    }
    api::stop_now(shell_);
    set_token(std::nullopt);
    use_trust_probe(nullptr);
    use_engine_parts(nullptr);
    shell_.request_exit(0);
    loop_.join();
    for (int kc = 8; kc < 256; ++kc) XTestFakeKeyEvent(dpy(), static_cast<unsigned>(kc), False, 0);
    XSync(dpy(), False);
    base::log::set_receiver(nullptr);
  }

  static Display* dpy() { return suite_.x()->display(); }
  static void key(KeySym sym, bool press) {
    XTestFakeKeyEvent(dpy(), XKeysymToKeycode(dpy(), sym), press ? True : False, 0);
    XSync(dpy(), False);
  }

  std::vector<std::string> events() {
    std::lock_guard lock(recorded_->mutex);
    return recorded_->events;
  }
  std::vector<std::string> log() {
    std::lock_guard lock(recorded_->mutex);
    return recorded_->log;
  }
  std::vector<std::string> log_starting(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : log())
      if (l.starts_with(prefix)) out.push_back(l);
    return out;
  }
  // The start of the line that says the tap could not connect to `display`.
  static std::string cannot_connect(const std::string& display) {
    return fmt::format("[dictation] {}: XOpenDisplay(\"{}\")", tap_creation_failed, display);
  }
  std::size_t count(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& e : events()) n += e.rfind(prefix, 0) == 0;
    return n;
  }
  bool wait_event(const std::string& prefix, std::size_t n = 1) {
    return eventually([&] { return count(prefix) >= n; });
  }
  std::string status() { return Json(api::status_now()).dump(); }
  // One push-to-talk take on the right Control key: pressed until listening,
  // held 600 ms in all (longer than a tap, so audio flows), released.
  bool hold_to_talk() {
    const auto pressed = Clock::now();
    key(XK_Control_R, true);
    if (!wait_event(R"(dictation-overlay {"state":"listening")")) return false;
    std::this_thread::sleep_for(600ms - (Clock::now() - pressed));
    key(XK_Control_R, false);
    return true;
  }

  // The stand-in with a speech script, a file as the microphone.
  void services(const std::string& heard) {
    standin_ = std::make_unique<standins::Standin>(standins::StandinOptions{
        .scenario = R"({"speech":[{"steps":[{"on":"audio","tokens":[{"text":")" + heard +
                    R"(","is_final":true}]},{"on":"finalize","tokens":[{"text":"<fin>","is_final":true}]}]}]})",
        .tls = true});
    trust_ = std::make_unique<ScopedEnv>("SSL_CERT_FILE", standin_->ca_file().string());
    backend_ = std::make_unique<ScopedEnv>("QUELLON_BACKEND_URL", standin_->base_url());
    std::string pcm;
    for (int i = 0; i < 100 * 640; ++i) {
      const auto sample = static_cast<std::int16_t>((i % 40 < 20) ? 8000 : -8000);
      pcm.append(reinterpret_cast<const char*>(&sample), 2);
    }
    base::testing::write(dir_ / "mic.pcm", pcm);
  }

  static inline platform::testing::SuiteDisplay suite_;

  base::testing::TempDir dir_;
  ScopedEnv home_{"HOME", (dir_ / "home").string()};
  ScopedEnv data_{"QUELLON_DATA_DIR", (dir_ / "data").string()};
  ScopedEnv root_{"QUELLON_DEV_ROOT", (dir_ / "root").string()};
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.path().string()};
  ScopedEnv app_token_{"QUELLON_APP_TOKEN", "app-token-0123456789"};
  ScopedEnv scale_{"QUELLON_TEST_DICTATION_TIME_SCALE", "0.2"};
  ScopedEnv mic_{"QUELLON_TEST_DICTATION_MIC_FILE", (dir_ / "mic.pcm").string()};
  ScopedEnv mic_auth_{"QUELLON_TEST_MIC_AUTH", std::nullopt};
  // Nothing leaves the machine when a test starts no stand-in.
  ScopedEnv no_backend_{"QUELLON_BACKEND_URL", "http://127.0.0.1:9"};
  // A take's last work (the paste's hold, a session prefetch) may still run
  // when the test ends: what it reaches outlives the test.
  shell::HeadlessShell& shell_ = *new shell::HeadlessShell;
  std::thread loop_;
  std::shared_ptr<sounds::RecordingSink> sounds_;
  std::shared_ptr<recording::AppState> recording_ = std::make_shared<recording::AppState>();
  std::unique_ptr<standins::Standin> standin_;
  std::unique_ptr<ScopedEnv> trust_, backend_;
  struct Recorded {
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::string> log;
  };
  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
};

TEST_F(Activation, SwitchingOnTwiceMakesOneEngineAndOneTap) {
  const auto taps = taps_installed();
  auto first = api::set_active(shell_, true, true);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->active);
  EXPECT_EQ(first->accessibility, "granted");
  const auto generation = running_generation();
  ASSERT_TRUE(generation);
  ASSERT_TRUE(eventually([] { return TAP_RUNNING.load(); }));
  // The tap reports running from its own thread before the thread that
  // started it counts it.
  ASSERT_TRUE(eventually([taps] { return taps_installed() == taps + 1; }));
  EXPECT_EQ(status(),
            R"({"supported":true,"active":true,"accessibility":"granted","listeningForKey":true,"globeKeyBusy":false})");

  ASSERT_TRUE(api::set_active(shell_, true, true));
  EXPECT_EQ(running_generation(), generation);
  EXPECT_EQ(taps_installed(), taps + 1);
  EXPECT_EQ(shell_.windows().size(), 1u);
  auto overlay = shell_.window("dictation-overlay");
  ASSERT_TRUE(overlay);
  EXPECT_TRUE(overlay->visible);
  EXPECT_FALSE(overlay->focused);
  EXPECT_TRUE(api::accessibility_granted());

  ASSERT_TRUE(api::set_enabled(shell_, false));
  EXPECT_FALSE(is_active());
  EXPECT_FALSE(TAP_RUNNING.load());
  EXPECT_FALSE(shell_.window("dictation-overlay"));
  EXPECT_EQ(status(),
            R"({"supported":true,"active":false,"accessibility":"unknown","listeningForKey":false,"globeKeyBusy":false})");
  EXPECT_FALSE(api::accessibility_granted());
}

TEST_F(Activation, OffAndOnDuringTheAccessibilityWaitOnlyTheNewGenerationTaps) {
  auto trusted = std::make_shared<std::atomic<bool>>(false);
  use_trust_probe([trusted] { return trusted->load(); });
  const auto taps = taps_installed();
  ASSERT_TRUE(api::set_active(shell_, true, true));
  const auto first = running_generation();
  EXPECT_EQ(status(),
            R"({"supported":true,"active":true,"accessibility":"needed","listeningForKey":false,"globeKeyBusy":false})");
  ASSERT_TRUE(api::set_active(shell_, false, false));
  ASSERT_TRUE(api::set_active(shell_, true, true));
  const auto second = running_generation();
  ASSERT_TRUE(first && second);
  EXPECT_GT(*second, *first);

  *trusted = true;
  ASSERT_TRUE(eventually([] { return TAP_RUNNING.load(); }));
  // Long enough for the first wait thread to have looked again (every 2 s,
  // scaled) and ended.
  std::this_thread::sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(3 * 2s * kScale));
  EXPECT_EQ(taps_installed(), taps + 1);
  EXPECT_EQ(running_generation(), second);
  EXPECT_EQ(Json(api::status_now())["listeningForKey"], true);
}

TEST_F(Activation, TheHeldHotkeyDictatesIntoTheWindowInFront) {
  services("会議は三時からです。");
  platform::testing::PasteTarget target("エディタ", ::getpid());
  target.activate();
  set_token("user-token");
  ASSERT_TRUE(api::set_active(shell_, true, true));
  ASSERT_TRUE(eventually([] { return TAP_RUNNING.load(); }));

  // Held longer than a tap: push-to-talk, released once audio has flowed.
  ASSERT_TRUE(hold_to_talk());
  ASSERT_TRUE(target.wait_pasted(1, base::testing::wait_limit));
  EXPECT_EQ(target.pasted(), std::vector<std::string>{"会議は三時からです。"});
  ASSERT_TRUE(wait_event(R"(dictation-overlay {"state":"inserted")"));
  EXPECT_EQ(events().front(), R"(dictation-overlay {"state":"listening","latched":false,"app":"エディタ"})");
  EXPECT_EQ(sounds_->names(), (std::vector<std::string>{"start", "stop"}));

  // A recording starting cancels the take in progress; dictation stays on.
  key(XK_Control_R, true);
  ASSERT_TRUE(wait_event(R"(dictation-overlay {"state":"listening")", 2));
  recording_->cancel_dictation();
  ASSERT_TRUE(wait_event(R"(dictation-overlay {"state":"error","message":"録音を始めたので、音声入力を止めました"})"));
  key(XK_Control_R, false);
  EXPECT_TRUE(is_active());

  // Signed out while on: a press asks for a token and says why at release.
  set_token(std::nullopt);
  key(XK_Control_R, true);
  ASSERT_TRUE(wait_event("dictation-token-needed"));
  key(XK_Control_R, false);
  ASSERT_TRUE(wait_event(R"(dictation-overlay {"state":"error","message":"ログインすると音声入力を使えます"})"));
  // Both takes' start and the first one's stop; the refused start has none.
  EXPECT_EQ(sounds_->names(), (std::vector<std::string>{"start", "stop", "start"}));
  EXPECT_EQ(target.pasted().size(), 1u);
}

TEST_F(Activation, ControlSuperVPastesTheLastTextOnceHoweverLongVIsHeld) {
  services("会議は三時からです。");
  platform::testing::PasteTarget target("エディタ", ::getpid());
  target.activate();
  set_token("user-token");
  ASSERT_TRUE(api::set_active(shell_, true, true));
  ASSERT_TRUE(eventually([] { return TAP_RUNNING.load(); }));
  ASSERT_TRUE(hold_to_talk());
  ASSERT_TRUE(target.wait_pasted(1, base::testing::wait_limit));
  ASSERT_TRUE(eventually([] { return !clipboard::holding(); }));

  const std::string inserted = R"(dictation-overlay {"state":"inserted")";
  for (const auto held : {20ms, 100ms, 200ms}) {
    SCOPED_TRACE(held.count());
    const auto pasted = target.pasted().size();
    const auto said = count(inserted);
    // As a person presses it: the modifiers first, V held a while and let
    // go, then the modifiers.
    key(XK_Control_L, true);
    key(XK_Super_L, true);
    key(XK_v, true);
    std::this_thread::sleep_for(held);
    key(XK_v, false);
    key(XK_Super_L, false);
    key(XK_Control_L, false);
    ASSERT_TRUE(target.wait_pasted(pasted + 1, base::testing::wait_limit));
    ASSERT_TRUE(wait_event(inserted, said + 1));
    // Once: by the end of the paste's hold no second paste has come.
    ASSERT_TRUE(eventually([] { return !clipboard::holding(); }));
    EXPECT_EQ(target.pasted().size(), pasted + 1);
    EXPECT_EQ(count(inserted), said + 1);
  }
  EXPECT_EQ(target.pasted(), std::vector<std::string>(4, "会議は三時からです。"));
}

TEST_F(Activation, AShortcutWithTheHotkeyStaysSilentAndAHeldHotkeyKeepsItsFirstWords) {
  services("会議は三時からです。");
  platform::testing::PasteTarget target("エディタ", ::getpid());
  target.activate();
  set_token("user-token");
  ASSERT_TRUE(api::set_active(shell_, true, true));
  ASSERT_TRUE(eventually([] { return TAP_RUNNING.load(); }));
  // Switching on fetched the session kept ready.
  ASSERT_TRUE(standin_->wait_for_requests("POST /api/dictation/session", 1));
  // Levels reach the overlay only once a take is shown.
  auto early_levels = std::make_shared<std::atomic<int>>(0);
  shell_.listen("dictation-level", [r = recorded_, early_levels](const std::string&, const Json&) {
    std::lock_guard lock(r->mutex);
    for (const auto& e : r->events)
      if (e.rfind(R"(dictation-overlay {"state":"listening")", 0) == 0) return;
    ++*early_levels;
  });

  // Right Control + C, as a copy is typed: C follows a moment later, well
  // within the time a press needs to become a take.
  key(XK_Control_R, true);
  std::this_thread::sleep_for(50ms);
  key(XK_c, true);
  key(XK_c, false);
  key(XK_Control_R, false);
  // Then the hotkey alone, held: a take. The engine handles the tap's events
  // in order, so the shortcut is behind it once this take is heard.
  ASSERT_TRUE(hold_to_talk());
  ASSERT_TRUE(target.wait_pasted(1, base::testing::wait_limit));
  EXPECT_EQ(target.pasted(), std::vector<std::string>{"会議は三時からです。"});

  // The shortcut made no sound, showed nothing and used no session.
  EXPECT_EQ(sounds_->names(), (std::vector<std::string>{"start", "stop"}));
  EXPECT_EQ(events().front(), R"(dictation-overlay {"state":"listening","latched":false,"app":"エディタ"})");
  EXPECT_EQ(early_levels->load(), 0);
  std::vector<nlohmann::json> streams;
  std::size_t sessions_before_stream = 0;
  for (const auto& line : standin_->log()) {
    const std::string what = line.value("method", "") + " " + line.value("path", "");
    if (what == "POST /api/dictation/session" && streams.empty()) ++sessions_before_stream;
    if (what == "GET /transcribe-websocket" && line.value("action", "") == "websocket") streams.push_back(line);
  }
  EXPECT_EQ(streams.size(), 1u);
  EXPECT_EQ(sessions_before_stream, 1u);

  // The take's audio is the microphone's from the press on: what the stream
  // got is the start of the file.
  ASSERT_TRUE(eventually([&] {
    for (const auto& line : standin_->requests("GET /transcribe-websocket"))
      if (line.value("action", "") == "websocket_end") return true;
    return false;
  }));
  nlohmann::json end;
  for (const auto& line : standin_->requests("GET /transcribe-websocket"))
    if (line.value("action", "") == "websocket_end") end = line;
  const auto sent = end["audio"]["bytes"].get<std::size_t>();
  const std::string mic = base::testing::read(dir_ / "mic.pcm");
  ASSERT_GT(sent, 0u);
  ASSERT_LE(sent, mic.size());
  EXPECT_EQ(end["audio"]["fnv1a"], standins::fnv1a_hex(standins::fnv1a(std::string_view(mic).substr(0, sent))));
}

TEST_F(Activation, SwitchingOnAgainReappliesTheSoundSetting) {
  services("はい。");
  platform::testing::PasteTarget target("エディタ", ::getpid());
  target.activate();
  set_token("user-token");
  ASSERT_TRUE(api::set_active(shell_, true, true));
  const auto generation = running_generation();
  ASSERT_TRUE(eventually([] { return TAP_RUNNING.load(); }));
  // Changed behind the running dictation's back, then switched on again.
  ASSERT_TRUE(store::update_settings([](store::AppSettings& s) { s.dictation_sound = false; }));
  ASSERT_TRUE(api::set_active(shell_, true, true));
  EXPECT_EQ(running_generation(), generation);

  ASSERT_TRUE(hold_to_talk());
  ASSERT_TRUE(target.wait_pasted(1, base::testing::wait_limit));
  EXPECT_EQ(target.pasted(), std::vector<std::string>{"はい。"});
  EXPECT_TRUE(sounds_->names().empty());
}

TEST_F(Activation, ANewHotkeyTakesEffectOnTheRunningTap) {
  ASSERT_TRUE(api::set_active(shell_, true, true));
  ASSERT_TRUE(eventually([] { return TAP_RUNNING.load(); }));
  ASSERT_TRUE(api::set_hotkey("right_option"));
  // Without a token, a press of the new key shows the sign-in message at
  // its release; the old key does nothing.
  key(XK_Control_R, true);
  key(XK_Control_R, false);
  key(XK_Alt_R, true);
  ASSERT_TRUE(wait_event("dictation-token-needed"));
  key(XK_Alt_R, false);
  ASSERT_TRUE(wait_event(R"(dictation-overlay {"state":"error")"));
  EXPECT_EQ(count("dictation-token-needed"), 1u);
}

TEST_F(Activation, ATapThatCouldNotBeMadeIsTriedAgainUntilItListens) {
  // The desktop says yes, but the X server is not up yet: the tap's first
  // start fails, and so does every retry until the server is there.
  use_trust_probe([] { return true; });
  const std::string display = unused_display();
  ScopedEnv not_yet("DISPLAY", display);
  ASSERT_TRUE(api::set_active(shell_, true, true));
  // Four attempts have failed (the 4th is said again in the log): the
  // retries came 2, 4 and 8 s (scaled) after each other.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& line : log_starting(cannot_connect(display)))
          if (line.find("(4 回目") != std::string::npos) return true;
        return false;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>((2s + 4s + 8s) * kScale) + base::testing::prompt_floor));
  EXPECT_EQ(Json(api::status_now())["listeningForKey"], false);

  const auto starting = Clock::now();
  auto server = base::testing::start_xvfb({display, "-screen", "0", "640x480x24"}, SIGKILL,
                                          base::testing::program_start_limit);
  ASSERT_TRUE(server) << "Xvfb did not start on " << display;
  const auto started = Clock::now() - starting;
  // Switched off before the server goes, so that the tap never sees it end.
  struct Off {
    shell::HeadlessShell& shell;
    ~Off() { api::stop_now(shell); }
  } off{shell_};
  // No switching off and on: the next retry listens. Retries are never more
  // than 30 s (scaled) apart; the server took `started` to come up.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(started + 30s * kScale) +
                     base::testing::prompt_floor;
  ASSERT_TRUE(eventually([] { return TAP_RUNNING.load(); }, limit));
  EXPECT_EQ(Json(api::status_now())["listeningForKey"], true);

  // It answers a key on the server that came up: without a token, a press
  // of the hotkey asks for one.
  std::unique_ptr<Display, int (*)(Display*)> x(XOpenDisplay(display.c_str()), XCloseDisplay);
  ASSERT_TRUE(x);
  XTestFakeKeyEvent(x.get(), XKeysymToKeycode(x.get(), XK_Control_R), True, 0);
  XSync(x.get(), False);
  ASSERT_TRUE(wait_event("dictation-token-needed"));
  XTestFakeKeyEvent(x.get(), XKeysymToKeycode(x.get(), XK_Control_R), False, 0);
  XSync(x.get(), False);
  ASSERT_TRUE(wait_event(R"(dictation-overlay {"state":"error")"));

  // Not a line per attempt: of failures of the same step, the 1st, 2nd,
  // 4th, 8th..., each with the wait before the next (2 s, doubling, at most
  // 30 s, named unscaled).
  const auto made = log_starting("[dictation] キーの監視を作れました (");
  ASSERT_EQ(made.size(), 1u) << ::testing::PrintToString(log());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(made[0], m, std::regex(R"(\((\d+) 回失敗した後\))"))) << made[0];
  const int failures = std::stoi(m[1]);
  std::vector<std::string> expected;
  int wait = 2;
  for (int n = 1; n <= failures; ++n, wait = std::min(wait * 2, 30))
    if ((n & (n - 1)) == 0) expected.push_back(fmt::format(" ({} 回目、{} 秒後に再試行します)", n, wait));
  std::vector<std::string> said;
  for (const auto& line : log_starting("[dictation] " + std::string(tap_creation_failed))) {
    EXPECT_TRUE(line.starts_with(cannot_connect(display))) << line;
    said.push_back(line.substr(line.rfind(" (")));
  }
  EXPECT_EQ(said, expected);
}

TEST_F(Activation, SwitchingOffEndsTheRetriesAtOnce) {
  // Retries a long way apart: the first would come 10 s after the failure.
  ScopedEnv slow("QUELLON_TEST_DICTATION_TIME_SCALE", "5");
  use_trust_probe([] { return true; });
  const std::string display = unused_display();
  ScopedEnv never("DISPLAY", display);
  // The wait threads of the tests before have ended.
  ASSERT_TRUE(eventually([] { return !thread_named(wait_thread); }));
  const auto switching_on = Clock::now();
  ASSERT_TRUE(api::set_active(shell_, true, true));
  const auto beside = Clock::now() - switching_on;
  ASSERT_TRUE(eventually([&] { return !log_starting(cannot_connect(display)).empty(); }));
  EXPECT_TRUE(thread_named(wait_thread));

  ASSERT_TRUE(api::set_active(shell_, false, false));
  // Below the 10 s that a thread sleeping out its wait would still take.
  const auto limit = base::testing::prompt_limit(beside, 5s);
  const auto off = Clock::now();
  EXPECT_TRUE(eventually([] { return !thread_named(wait_thread); }, limit))
      << "the waiting thread was still there " << limit.count() << " ms after switching off";
  EXPECT_LT(Clock::now() - off, limit);
  EXPECT_EQ(log_starting(cannot_connect(display)).size(), 1u);
}

}  // namespace
}  // namespace dictation
