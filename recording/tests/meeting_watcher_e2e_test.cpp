// The watcher thread end to end: the audio-client list and window titles come
// from the file-backed stand-ins, waits are shortened by the test time scale,
// and the prompt, its suppression and its notification fallback are observed
// through the event log and the hooks.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/testing.hpp"
#include "platform/meetings/audio_clients.hpp"
#include "platform/meetings/window_titles.hpp"
#include "recording/meeting_watcher.hpp"
#include "store/settings.hpp"

namespace micwatch {
namespace {

using namespace std::chrono_literals;
using base::testing::read;
using base::testing::write;

// What the watcher asked of the application.
struct Calls {
  // Guards every field below: the hooks write them on the watcher thread while the test reads them
  // from its own thread.
  std::mutex mutex;
  // Every hook notifies after recording its call, so a pending wait() re-checks its predicate.
  std::condition_variable changed;
  std::vector<std::string> prompts;  // "service/attempt/hold"
  // Counts calls of open_meeting_prompt, including calls where the hook reports a failure.
  int opened = 0;
  std::vector<std::pair<std::string, std::string>> notifications;
  // When each of its steps began (it asks whether a recording runs first).
  std::vector<std::chrono::steady_clock::time_point> steps;

  // Runs `pred` under the mutex, so it may read the fields directly; a false result means the
  // timeout passed with the predicate still false.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return pred(*this); });
  }
};

class WatcherThread : public ::testing::Test {
 protected:
  base::testing::TempDir dir;
  base::testing::ScopedEnv data{"QUELLON_DATA_DIR", dir.path().string()};
  base::testing::ScopedEnv clients{platform::meetings::fake_audio_clients_env, (dir / "clients.json").string()};
  base::testing::ScopedEnv titles{platform::meetings::fake_window_titles_env, (dir / "titles.json").string()};
  base::testing::ScopedEnv scale{time_scale_env, "0.01"};  // 30 s -> 0.3 s, 5 s -> 0.05 s
  // Held by shared_ptr so that the hook lambdas, copied into the watcher thread, share this one
  // Calls object with the test.
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  // Both flags are read by start() and copied into the hooks, so setting them after start() has no
  // effect.
  bool blocked = false;
  bool window_opens = true;
  // Empty until start(), so TearDown stops and joins only a thread that was actually started.
  std::optional<std::jthread> thread;

  // Stopping and joining here ensures the watcher has exited before the temp folder and
  // environment entries it reads are torn down.
  void TearDown() override {
    if (thread) {
      thread->request_stop();
      thread->join();
    }
  }

  // Both writers may be called before start(); the watcher reads these files through the
  // environment variables set above.
  void running(const std::string& json) { write(dir / "clients.json", json); }
  void on_screen(const std::string& json) { write(dir / "titles.json", json); }

  void start() {
    WatcherHooks hooks;
    // Stamps the start of each step and answers that no recording runs, so a recording never holds
    // back a prompt in these tests.
    hooks.recording = [c = calls] {
      std::lock_guard lock(c->mutex);
      c->steps.push_back(std::chrono::steady_clock::now());
      c->changed.notify_all();
      return false;
    };
    hooks.prompt_blocked = [b = blocked] { return b; };
    // Flattens each call to "service/attempt/hold", e.g. "Zoom/1/30", so a whole sequence of
    // prompts compares as one vector.
    hooks.set_meeting_prompt = [c = calls](const std::string& service, std::uint32_t attempt, std::uint64_t hold) {
      std::lock_guard lock(c->mutex);
      c->prompts.push_back(service + "/" + std::to_string(attempt) + "/" + std::to_string(hold));
      c->changed.notify_all();
    };
    // The open is counted before failing; the error text returned here must reach the
    // notification_fallback event unchanged.
    hooks.open_meeting_prompt = [c = calls, opens = window_opens]() -> base::Status<> {
      std::lock_guard lock(c->mutex);
      ++c->opened;
      c->changed.notify_all();
      if (!opens) return base::err("呼びかけの窓の作成に失敗: no display");
      return base::ok_status();
    };
    hooks.notify = [c = calls](const std::string& title, const std::string& body) -> base::Status<> {
      std::lock_guard lock(c->mutex);
      c->notifications.emplace_back(title, body);
      c->changed.notify_all();
      return base::ok_status();
    };
    // The hooks are copied into the thread; the stop token is what TearDown's request_stop
    // reaches.
    thread.emplace([hooks](std::stop_token stop) { run_meeting_watcher(hooks, stop); });
  }

  // Waits until the watcher has begun a step at `t` or later and then the
  // next one: by then the first of them has logged and asked for all it was
  // going to, on a clock `t` had reached.
  bool stepped_past(std::chrono::steady_clock::time_point t) {
    // Finds the first step that began at or after `t` and requires one more after it, so the
    // earlier step has fully finished.
    return calls->wait(
        [t](Calls& c) {
          auto at = std::find_if(c.steps.begin(), c.steps.end(), [t](auto began) { return began >= t; });
          return at != c.steps.end() && std::next(at) != c.steps.end();
        },
        base::testing::wait_limit);
  }

  std::vector<base::json::Ordered> events() {
    std::vector<base::json::Ordered> out;
    // An absent log counts as no events at all.
    if (!std::filesystem::exists(dir / "micwatch_events.jsonl")) return out;
    std::istringstream in(read(dir / "micwatch_events.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(*base::json::parse(line));
    return out;
  }

  // Re-reads the whole log every 20 ms and returns the first event of `kind`; with a 10 ms timeout
  // this amounts to about a single check.
  std::optional<base::json::Ordered> wait_for_event(const std::string& kind, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& e : events())
        if (e["kind"] == kind) return e;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
};

TEST_F(WatcherThread, ZoomCallIsPromptedOnce) {
  // Only zoom both records and plays; paplay plays only, so it must not be picked.
  running(R"([{"pid": 4242, "binary": "zoom", "input": true, "output": true},
              {"pid": 77, "binary": "paplay", "input": false, "output": true}])");
  start();
  auto shown = wait_for_event("prompt_shown");
  ASSERT_TRUE(shown);
  const auto& detail = (*shown)["detail"];
  EXPECT_EQ(detail["service"], "Zoom");
  EXPECT_EQ(detail["attempt"], 1);
  // The reported active time must fall between 20 and 30 seconds of watcher time.
  EXPECT_GE(detail["active_secs"].get<std::uint64_t>(), 20u);
  EXPECT_LE(detail["active_secs"].get<std::uint64_t>(), 30u);
  ASSERT_TRUE(calls->wait([](Calls& c) { return c.opened == 1; }));
  // 150 s of watcher time later: still one prompt.
  ASSERT_TRUE(stepped_past(std::chrono::steady_clock::now() + 1500ms));
  int shown_count = 0;
  for (auto& e : events()) shown_count += e["kind"] == "prompt_shown";
  EXPECT_EQ(shown_count, 1);
  std::lock_guard lock(calls->mutex);
  // One prompt request at attempt 1 with a hold of 30, and no notification because the window
  // opened.
  EXPECT_EQ(calls->prompts, std::vector<std::string>{"Zoom/1/30"});
  EXPECT_TRUE(calls->notifications.empty());
}

// With prompts blocked, only a suppression carrying just the attempt is logged; no prompt is set
// and no window is opened.
TEST_F(WatcherThread, SuppressedPromptIsLoggedAndNothingOpens) {
  blocked = true;
  running(R"([{"binary": "zoom", "input": true, "output": true}])");
  start();
  auto suppressed = wait_for_event("prompt_suppressed");
  ASSERT_TRUE(suppressed);
  EXPECT_EQ(base::json::dump_compact((*suppressed)["detail"]), R"({"attempt":1})");
  ASSERT_TRUE(stepped_past(std::chrono::steady_clock::now() + 500ms));
  // Checked after a full later step, so a delayed prompt_shown would already be in the log.
  EXPECT_FALSE(wait_for_event("prompt_shown", 10ms));
  std::lock_guard lock(calls->mutex);
  EXPECT_TRUE(calls->prompts.empty());
  EXPECT_EQ(calls->opened, 0);
}

// When the window fails, the same service is announced through notify instead; teams-for-linux
// maps to the name Microsoft Teams in the body.
TEST_F(WatcherThread, WindowFailureFallsBackToANotification) {
  window_opens = false;
  running(R"([{"binary": "teams-for-linux", "input": true, "output": true}])");
  start();
  ASSERT_TRUE(calls->wait([](Calls& c) { return !c.notifications.empty(); }));
  auto fallback = wait_for_event("notification_fallback");
  ASSERT_TRUE(fallback);
  EXPECT_EQ((*fallback)["detail"]["error"], "呼びかけの窓の作成に失敗: no display");
  std::lock_guard lock(calls->mutex);
  EXPECT_EQ(calls->notifications[0].first, "録音しますか？");
  EXPECT_EQ(calls->notifications[0].second,
            "Microsoft Teams で会議が始まったようです。トレイから録音できます。");
}

TEST_F(WatcherThread, BrowserMeetingTitleIsUsedButNeverLogged) {
  running(R"([{"binary": "chromium", "input": true, "output": true}])");
  // The Meet code and the other window title may steer detection, but neither may be written to
  // the log file.
  on_screen(R"(["Meet – abc-defg-hij - Chromium", "Inbox (3) - mail"])");
  start();
  auto shown = wait_for_event("prompt_shown");
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["detail"]["service"], "Google Meet");
  const auto log = read(dir / "micwatch_events.jsonl");
  EXPECT_EQ(log.find("abc-defg-hij"), std::string::npos);
  EXPECT_EQ(log.find("Inbox"), std::string::npos);
}

TEST_F(WatcherThread, DetectionSwitchedOffRunsNoTickUntilSwitchedOn) {
  // Stored under the temporary data folder, so the setting stays local to this test.
  ASSERT_TRUE(store::set_meeting_detection(false));
  running(R"([{"binary": "zoom", "input": true, "output": true}])");
  start();
  // At the 0.01 time scale this covers 150 s, far past the hold, yet nothing may be logged;
  // switching detection on must take effect without a restart.
  std::this_thread::sleep_for(1500ms);  // 150 s of watcher time
  EXPECT_TRUE(events().empty());
  ASSERT_TRUE(store::set_meeting_detection(true));
  EXPECT_TRUE(wait_for_event("prompt_shown"));
}

TEST_F(WatcherThread, NothingRunningMeansNothingLogged) {
  running("[]");
  start();
  // Waits for one full step to start and end after 1 s of real time, then requires an empty log
  // and no opened window.
  ASSERT_TRUE(stepped_past(std::chrono::steady_clock::now() + 1000ms));
  EXPECT_TRUE(events().empty());
  std::lock_guard lock(calls->mutex);
  EXPECT_EQ(calls->opened, 0);
}

TEST(MeetingDetectionSupported, TrueWithTheStandInList) {
  base::testing::TempDir dir;
  base::testing::ScopedEnv clients(platform::meetings::fake_audio_clients_env, (dir / "clients.json").string());
  // Pointing the variable at a path suffices; the file itself is never written here.
  EXPECT_TRUE(meeting_detection_supported());
}

TEST(MeetingDetectionSupported, FalseWithoutASoundServer) {
  base::testing::TempDir dir;
  base::testing::ScopedEnv clients(platform::meetings::fake_audio_clients_env, std::nullopt);
  base::testing::ScopedEnv server("PULSE_SERVER", "unix:" + (dir / "no-such-socket").string());
  EXPECT_FALSE(meeting_detection_supported());
}

}  // namespace
}  // namespace micwatch
