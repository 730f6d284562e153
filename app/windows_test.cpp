/*
 * Tests the helper windows against a headless shell: the placement arithmetic, how the mini bar
 * and meeting prompt are built, moved and closed, the prompt's timed close, the finish notice's
 * wording, and the notification rules reached both directly and through the command dispatcher.
 * ScreenShell records what the code asks of the shell. ManualTimers holds closing tasks until a
 * test moves its clock. The prompt record and generation counter are process-wide, so tests
 * compare against values read when they start.
 */
#include "app/windows.hpp"

#include <future>
#include <map>
#include <thread>
#include <set>

#include <gtest/gtest.h>

#include "app/window_commands.hpp"
#include "base/testing.hpp"
#include "shell/headless.hpp"
#include "store/settings.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
using base::testing::ScopedEnv;
using base::testing::TempDir;

// The headless shell with a screen: a primary monitor, window styles and
// build options recorded, and failures on request.
class ScreenShell : public shell::HeadlessShell, public shell::WindowExtras {
 public:
  // Empty means no primary monitor is known; the prompt must then still open, with placement left
  // to the shell.
  std::optional<shell::Monitor> monitor;
  std::map<std::string, shell::WindowStyle> styles;
  // Options of each window built through the overriding create_window, keyed by label; a later
  // build of the same label overwrites the entry.
  std::map<std::string, shell::WindowOptions> built;
  // Labels whose build fails with "no display", which the failure test expects inside the returned
  // message.
  std::set<std::string> refuse_build;
  // When set, every notify call fails with this text before reaching the headless shell.
  std::optional<std::string> notify_error;

  // A desktop that shows every notification.
  ScreenShell() {
    // The notifier accepts every notification, so notices are shown unless notify_error is set.
    set_desktop_notifier([](const shell::Notification&) { return base::ok_status(); });
  }

  // A refused label fails before anything is recorded, so a failed build leaves neither an entry
  // in built nor a window.
  base::Status<> create_window(const shell::WindowOptions& options) override {
    if (refuse_build.count(options.label)) return base::err("no display");
    built[options.label] = options;
    return HeadlessShell::create_window(options);
  }
  std::optional<shell::Monitor> primary_monitor() const override { return monitor; }
  base::Status<> set_window_style(const std::string& label, const shell::WindowStyle& style) override {
    styles[label] = style;
    return base::ok_status();
  }
  base::Status<> notify(const shell::Notification& n) override {
    if (notify_error) return base::err(*notify_error);
    return HeadlessShell::notify(n);
  }
};

// Collects scheduled tasks and runs them as a hand-moved clock passes their time.
struct ManualTimers {
  std::chrono::steady_clock::duration now{};
  // Tasks keyed by due time; multimap keeps equal keys in insertion order, so tasks due at the
  // same moment run in the order they were scheduled.
  std::multimap<std::chrono::steady_clock::duration, std::function<void()>> due;

  Scheduler scheduler() {
    return [this](std::chrono::steady_clock::duration delay, std::function<void()> task) {
      // The due time counts from the clock's current value, which advance_to sets to each task's
      // own time while it runs, so a task scheduled from inside a task counts from that moment.
      due.emplace(now + delay, std::move(task));
    };
  }
  void advance_to(std::chrono::steady_clock::duration t) {
    while (!due.empty() && due.begin()->first <= t) {
      // The task is moved out and erased before it runs, so a task that schedules another can add
      // to due while the loop re-reads begin() afterwards; tasks due exactly at t still run
      // because of the <=.
      auto task = std::move(due.begin()->second);
      now = due.begin()->first;
      due.erase(due.begin());
      task();
    }
    now = t;
  }
};

// ---- arithmetic ------------------------------------------------------------------------

TEST(WindowPlacement, MiniBarSitsInTheMainWindowsBottomRightCorner) {
  struct Case {
    shell::Geometry outer;
    double scale;
    double x, y;
  };
  // The bar sits 24 points in from the right and bottom, so it starts 432+24 = 456 points left of
  // the right edge and 104+24 = 128 points above the bottom. First case: the frame divided by
  // scale 2 gives 100,50 and 960x680, so x = 100+960-456 = 604 and y = 50+680-128 = 602.
  const Case cases[] = {
      {{200, 100, 1920, 1360}, 2.0, 604, 602},  // 100 + 960 - 456, 50 + 680 - 128
      {{0, 0, 960, 680}, 1.0, 504, 552},
      {{-300, 40, 1440, 1020}, 1.5, -200 + 960 - 456, 26.666666666666668 + 680 - 128},
      {{10, 20, 960, 680}, 0.0, 10 + 504, 20 + 552},  // unreadable scale counts as 1
      {{10, 20, 960, 680}, std::nan(""), 10 + 504, 20 + 552},
      {{0, 0, 400, 100}, 1.0, -56, -28},  // a main window smaller than the bar
  };
  // Nothing is clamped: a 400x100 main window puts the bar at 400-456 = -56 and 100-128 = -28.
  for (const auto& c : cases) {
    auto p = mini_recording_position(c.outer, c.scale);
    EXPECT_DOUBLE_EQ(p.x, c.x) << c.outer.x << "," << c.scale;
    EXPECT_DOUBLE_EQ(p.y, c.y) << c.outer.y << "," << c.scale;
  }
}

TEST(WindowPlacement, PromptSitsAtThePrimaryMonitorsTopRight) {
  struct Case {
    shell::Monitor monitor;
    double x, y;
  };
  // The prompt's x is the monitor's logical right edge minus 520+16 = 536. At scale 1.5, 2880
  // pixels are 1920 points and an x of 1920 pixels is 1280, giving 1280+1920-536; y is 200/1.5
  // plus 40. The negative scale is treated like scale 1.
  const Case cases[] = {
      {{0, 0, 1920, 1080, 1.0}, 1920 - 536, 40},
      {{0, 0, 3840, 2160, 2.0}, 1920 - 536, 40},
      {{1920, 200, 2880, 1800, 1.5}, 1280 + 1920 - 536, 133.33333333333334 + 40},
      {{0, 0, 1920, 1080, -1.0}, 1920 - 536, 40},
  };
  for (const auto& c : cases) {
    auto p = meeting_prompt_position(c.monitor);
    EXPECT_DOUBLE_EQ(p.x, c.x) << c.monitor.x << "," << c.monitor.scale_factor;
    EXPECT_DOUBLE_EQ(p.y, c.y) << c.monitor.y << "," << c.monitor.scale_factor;
  }
}

TEST(WindowPlacement, PhysicalPositionsAreTruncated) {
  struct Case {
    Point logical;
    double scale;
    int x, y;
  };
  // Each coordinate is multiplied by the scale and truncated toward zero: 100.4*1.5 = 150.6 gives
  // 150, 50.4*1.5 = 75.6 gives 75, -10.7 gives -10 and -0.5 gives 0.
  const Case cases[] = {
      {{604, 602}, 2.0, 1208, 1204},
      {{100.7, 50.2}, 1.0, 100, 50},
      {{100.4, 50.4}, 1.5, 150, 75},
      {{-10.7, -0.5}, 1.0, -10, 0},  // toward zero
  };
  for (const auto& c : cases) {
    auto g = to_physical(c.logical, c.scale, 432, 104);
    EXPECT_EQ(g.x, c.x);
    EXPECT_EQ(g.y, c.y);
    EXPECT_EQ(g.width, 432u);
    EXPECT_EQ(g.height, 104u);
  }
}

// ---- mini recording bar -----------------------------------------------------------------

struct Windows : ::testing::Test {
  ScreenShell shell;
  ManualTimers timers;

  void open_main(shell::Geometry g) {
    shell::WindowOptions main;
    main.label = "main";
    main.title = "Quellon";
    // Calls the headless base directly, so main is never recorded in built and never refused.
    ASSERT_TRUE(shell.HeadlessShell::create_window(main).ok());
    ASSERT_TRUE(shell.set_geometry("main", g).ok());
  }
  int count(const std::string& label) {
    int n = 0;
    for (const auto& w : shell.windows()) n += w.label == label;
    return n;
  }
};

TEST_F(Windows, MiniBarIsBuiltBorderlessOnTopAndPlacedAtTheMainWindowsCorner) {
  open_main({200, 100, 960, 680});
  ASSERT_TRUE(open_mini_recording(shell).ok());

  // These are the options recorded when the window was built; the live window's state is checked
  // below.
  const auto& o = shell.built.at("mini-recording");
  EXPECT_EQ(o.title, "録音中");
  EXPECT_EQ(o.url, "index.html");
  EXPECT_EQ(o.width, 432u);
  EXPECT_EQ(o.height, 104u);
  EXPECT_FALSE(o.resizable);
  EXPECT_FALSE(o.decorations);
  EXPECT_TRUE(o.always_on_top);
  EXPECT_TRUE(o.focus);
  const auto& style = shell.styles.at("mini-recording");
  EXPECT_TRUE(style.transparent);
  EXPECT_FALSE(style.shadow);
  EXPECT_FALSE(style.all_workspaces);

  auto w = shell.window("mini-recording");
  ASSERT_TRUE(w);
  // The expected position is the main frame's x plus width minus 456, and its y plus height minus
  // 128.
  EXPECT_EQ(w->geometry.x, 200 + 960 - 456);
  EXPECT_EQ(w->geometry.y, 100 + 680 - 128);
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
}

TEST_F(Windows, OpeningTheMiniBarAgainMovesTheOneThereIs) {
  open_main({0, 0, 960, 680});
  ASSERT_TRUE(open_mini_recording(shell).ok());
  // Moving main, hiding the bar and focusing main first shows that the second call moves, reshows
  // and refocuses the existing window instead of building another.
  ASSERT_TRUE(shell.set_geometry("main", {300, 200, 1200, 800}).ok());
  ASSERT_TRUE(shell.hide_window("mini-recording").ok());
  ASSERT_TRUE(shell.focus_window("main").ok());

  ASSERT_TRUE(open_mini_recording(shell).ok());
  EXPECT_EQ(count("mini-recording"), 1);
  auto w = shell.window("mini-recording");
  EXPECT_EQ(w->geometry.x, 300 + 1200 - 456);
  EXPECT_EQ(w->geometry.y, 200 + 800 - 128);
  EXPECT_EQ(w->geometry.width, 432u);
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
}

TEST_F(Windows, WithoutAMainWindowTheShellPlacesTheMiniBar) {
  ASSERT_TRUE(open_mini_recording(shell).ok());
  auto w = shell.window("mini-recording");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->geometry.x, 0);  // the headless back end's own default
  EXPECT_EQ(w->geometry.y, 0);
  EXPECT_TRUE(w->visible);
}

TEST_F(Windows, BuildFailuresNameTheWindowAndTheShellsReason) {
  shell.refuse_build = {"mini-recording", "meeting-prompt"};
  auto mini = open_mini_recording(shell);
  ASSERT_FALSE(mini.ok());
  EXPECT_EQ(mini.error(), "ミニウィンドウの作成に失敗: no display");

  // A failed build must neither bump the shared counter nor schedule a closing task.
  auto before = MEETING_PROMPT_GENERATION.load();
  auto prompt = open_meeting_prompt(shell, timers.scheduler());
  ASSERT_FALSE(prompt.ok());
  EXPECT_EQ(prompt.error(), "呼びかけの窓の作成に失敗: no display");
  EXPECT_EQ(MEETING_PROMPT_GENERATION.load(), before);
  EXPECT_TRUE(timers.due.empty());
}

TEST_F(Windows, ClosingTheMiniBarIsQuietWhenThereIsNone) {
  close_mini_recording(shell);
  ASSERT_TRUE(open_mini_recording(shell).ok());
  close_mini_recording(shell);
  EXPECT_EQ(count("mini-recording"), 0);
}

TEST_F(Windows, ShowMainWindowBringsItForwardAndIgnoresItsAbsence) {
  show_main_window(shell);
  EXPECT_TRUE(shell.windows().empty());

  open_main({0, 0, 960, 680});
  ASSERT_TRUE(open_mini_recording(shell).ok());
  // Hiding main while the new bar holds focus shows that show_main_window both reveals main and
  // takes the focus from the bar.
  ASSERT_TRUE(shell.hide_window("main").ok());
  show_main_window(shell);
  auto main = shell.window("main");
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->focused);
  EXPECT_FALSE(shell.window("mini-recording")->focused);
}

// ---- meeting prompt ---------------------------------------------------------------------

TEST_F(Windows, PromptIsBuiltWithoutFocusOnEveryWorkspaceAtTheMonitorsTopRight) {
  // A 3840-pixel monitor at scale 2 is 1920 points wide, so the expected x is 1920-536 = 1384 and
  // y is 40. The prompt is built without focus and must not take it from the user.
  shell.monitor = shell::Monitor{0, 0, 3840, 2160, 2.0};
  ASSERT_TRUE(open_meeting_prompt(shell, timers.scheduler()).ok());

  const auto& o = shell.built.at("meeting-prompt");
  EXPECT_EQ(o.title, "会議が始まりました");
  EXPECT_EQ(o.width, 520u);
  EXPECT_EQ(o.height, 108u);
  EXPECT_FALSE(o.focus);
  EXPECT_FALSE(o.decorations);
  EXPECT_FALSE(o.resizable);
  EXPECT_TRUE(o.always_on_top);
  EXPECT_TRUE(shell.styles.at("meeting-prompt").all_workspaces);
  EXPECT_TRUE(shell.styles.at("meeting-prompt").transparent);

  auto w = shell.window("meeting-prompt");
  EXPECT_EQ(w->geometry.x, 1920 - 536);
  EXPECT_EQ(w->geometry.y, 40);
  EXPECT_TRUE(w->visible);
  EXPECT_FALSE(w->focused);
}

TEST_F(Windows, PromptWithoutAKnownMonitorIsPlacedByTheShell) {
  ASSERT_TRUE(open_meeting_prompt(shell, timers.scheduler()).ok());
  EXPECT_EQ(shell.window("meeting-prompt")->geometry.x, 0);
  EXPECT_TRUE(shell.window("meeting-prompt")->visible);
}

TEST_F(Windows, EachPromptClosesFortySecondsAfterItsOwnOpeningAndNotBefore) {
  std::vector<std::string> closed;
  shell.on_window_event([&](const std::string& label, shell::WindowEvent e, bool&) {
    if (e == shell::WindowEvent::destroyed) closed.push_back(label);
  });
  // Read before opening because earlier tests may already have advanced the counter; each
  // successful open adds one.
  auto first_generation = MEETING_PROMPT_GENERATION.load() + 1;
  ASSERT_TRUE(open_meeting_prompt(shell, timers.scheduler()).ok());
  EXPECT_EQ(MEETING_PROMPT_GENERATION.load(), first_generation);

  // At 30s the first prompt is still open; the second open destroys it at once and schedules its
  // own close for 30+40 = 70s.
  timers.advance_to(30s);
  EXPECT_EQ(count("meeting-prompt"), 1);
  ASSERT_TRUE(open_meeting_prompt(shell, timers.scheduler()).ok());  // replaces the first
  EXPECT_EQ(closed.size(), 1u);
  EXPECT_EQ(count("meeting-prompt"), 1);

  timers.advance_to(40s);  // the first prompt's task: no longer the latest
  EXPECT_EQ(count("meeting-prompt"), 1);
  timers.advance_to(69s);
  EXPECT_EQ(count("meeting-prompt"), 1);
  // At 70s the second task is still the latest generation, so it closes the prompt and fires the
  // second destroyed event.
  timers.advance_to(70s);
  EXPECT_EQ(count("meeting-prompt"), 0);
  EXPECT_EQ(closed.size(), 2u);
}

TEST_F(Windows, ClosingTaskOfAPromptThePageClosedDoesNothing) {
  ASSERT_TRUE(open_meeting_prompt(shell, timers.scheduler()).ok());
  // Main is opened after the page closed the prompt, so the test can check that the task at 40s,
  // still the latest generation, leaves every other window alone.
  ASSERT_TRUE(shell.request_close("meeting-prompt").ok());  // the page's own close
  open_main({0, 0, 960, 680});
  timers.advance_to(40s);
  EXPECT_EQ(shell.windows().size(), 1u);
  EXPECT_EQ(shell.windows()[0].label, "main");
}

// The only test that sets the record, so "never set" holds when it starts.
TEST_F(Windows, PromptRecordIsNullUntilSetAndThenKeepsTheLastOne) {
  EXPECT_FALSE(get_meeting_prompt());
  set_meeting_prompt({"Zoom", 1, 30});
  set_meeting_prompt({"Google Meet", 2, 30});
  // Opening a prompt and its timed close leave the record as the detector last set it.
  ASSERT_TRUE(open_meeting_prompt(shell, timers.scheduler()).ok());
  timers.advance_to(40s);
  ASSERT_EQ(count("meeting-prompt"), 0);

  base::json::Ordered j = *get_meeting_prompt();
  EXPECT_EQ(j.dump(), R"({"service":"Google Meet","attempt":2,"holdSecs":30})");
}

TEST(MeetingPromptTimer, TheDefaultSchedulerRunsTheTaskOnTheRuntime) {
  std::promise<std::thread::id> ran;
  auto future = ran.get_future();
  // The task records its thread; an id different from the test's shows that it ran off the calling
  // thread.
  runtime_scheduler()(1ms, [&] { ran.set_value(std::this_thread::get_id()); });
  // The wait is bounded, so a task that never runs fails the test instead of hanging it.
  ASSERT_EQ(future.wait_for(base::testing::wait_limit), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
}

TEST(DevMeetingPrompt, AlwaysRefuses) {
  auto r = dev_meeting_prompt();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "dev ビルド専用です");
}

// ---- finish notification ------------------------------------------------------------------

TEST(FinishNotice, HeadingAndBodyFollowTheKind) {
  struct Case {
    const char* title;
    const char* kind;
    std::uint32_t items;
    const char* heading;
    const char* body;
  };
  // Titles lose surrounding ASCII and ideographic spaces and newlines, and a blank title becomes a
  // fixed placeholder. Kind must equal "done" or "summary_failed" exactly, so "Done" and " done"
  // count as failures. Zero action items selects the plain done body, and the largest uint32 is
  // printed in full.
  const Case cases[] = {
      {"定例会議", "done", 3, "議事録ができました", "「定例会議」— アクションアイテム 3 件"},
      {"  定例会議\u3000\n", "done", 0, "議事録ができました", "「定例会議」の議事録ができました"},
      {" \t", "done", 0, "議事録ができました", "「打ち合わせ」の議事録ができました"},
      {"", "summary_failed", 5, "要約だけ作れませんでした",
       "「打ち合わせ」の文字起こしはできています。開いて再試行できます。"},
      {"A", "failed", 0, "議事録を作れませんでした", "「A」は処理できませんでした。録音は保存されています。"},
      {"A", "Done", 2, "議事録を作れませんでした", "「A」は処理できませんでした。録音は保存されています。"},
      {"A", " done", 2, "議事録を作れませんでした", "「A」は処理できませんでした。録音は保存されています。"},
      {"A", "done", 4294967295u, "議事録ができました", "「A」— アクションアイテム 4294967295 件"},
  };
  for (const auto& c : cases) {
    auto n = finish_notice(c.title, c.kind, c.items);
    EXPECT_EQ(n.heading, c.heading) << c.kind;
    EXPECT_EQ(n.body, c.body) << c.kind;
  }
}

struct FinishNotification : Windows {
  // Declared before data_dir, so the directory exists when the environment variable is pointed at
  // it; settings in these tests are read and written there.
  TempDir data;
  ScopedEnv data_dir{"QUELLON_DATA_DIR", data.path().string()};
};

TEST_F(FinishNotification, NoNoticeWhileTheUserLooksAtTheMainWindow) {
  open_main({0, 0, 960, 680});
  ASSERT_TRUE(shell.focus_window("main").ok());
  // With main focused, each kind answers ok and shows nothing, so suppression is not an error.
  for (const char* kind : {"done", "summary_failed", "failed"})
    EXPECT_TRUE(notify_meeting_finished(shell, "t", kind, 1).ok());
  EXPECT_TRUE(shell.notifications().empty());

  ASSERT_TRUE(shell.hide_window("main").ok());
  ASSERT_TRUE(notify_meeting_finished(shell, "t", "done", 1).ok());
  ASSERT_EQ(shell.notifications().size(), 1u);
  EXPECT_EQ(shell.notifications()[0].title, "議事録ができました");
  EXPECT_EQ(shell.notifications()[0].body, "「t」— アクションアイテム 1 件");
}

TEST_F(FinishNotification, ShownWhenAnotherWindowHasTheFocusOrThereIsNoMainWindow) {
  // The first call has no main window; the second has main open while the bar holds the focus.
  ASSERT_TRUE(notify_meeting_finished(shell, "", "done", 0).ok());
  open_main({0, 0, 960, 680});
  ASSERT_TRUE(open_mini_recording(shell).ok());  // takes the focus
  ASSERT_TRUE(notify_meeting_finished(shell, "", "summary_failed", 0).ok());
  EXPECT_EQ(shell.notifications().size(), 2u);
}

TEST_F(FinishNotification, SwitchedOffInTheSettingsShowsNothing) {
  // The setting goes to the temporary data directory, and the next call already follows it.
  ASSERT_TRUE(store::set_finish_notification(false).ok());
  ASSERT_TRUE(notify_meeting_finished(shell, "t", "failed", 0).ok());
  EXPECT_TRUE(shell.notifications().empty());

  ASSERT_TRUE(store::set_finish_notification(true).ok());
  ASSERT_TRUE(notify_meeting_finished(shell, "t", "failed", 0).ok());
  EXPECT_EQ(shell.notifications().size(), 1u);
}

TEST_F(FinishNotification, UnreadableSettingsCountAsOn) {
  // Malformed JSON in the settings file does not fail the call, and the notice is shown.
  base::testing::write(data.path() / "settings.json", "{not json");
  ASSERT_TRUE(notify_meeting_finished(shell, "t", "done", 0).ok());
  EXPECT_EQ(shell.notifications().size(), 1u);
}

TEST_F(FinishNotification, AFailedNoticeGivesTheServicesReason) {
  shell.notify_error = "no notification daemon";
  auto r = notify_meeting_finished(shell, "t", "done", 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "通知を出せませんでした: no notification daemon");
}

// ---- through the dispatcher -----------------------------------------------------------------

TEST_F(FinishNotification, CommandsAnswerThroughTheDispatcher) {
  base::Runtime runtime{{.task_threads = 1, .blocking_threads = 1}};
  Dispatcher d{shell, runtime};
  register_window_commands(d, std::make_shared<processing::CarriedSteps>());
  open_main({0, 0, 960, 680});

  // Each call blocks on its future until the dispatcher answers, which keeps the promise captured
  // by reference alive.
  auto call = [&](const std::string& name, const char* args) {
    std::promise<Answer> answered;
    auto future = answered.get_future();
    EXPECT_TRUE(d.dispatch({name, Json::parse(args), "main"}, [&](Answer a) { answered.set_value(std::move(a)); }));
    return future.get();
  };
  EXPECT_EQ(call("open_mini_recording", "{}").value, nullptr);
  EXPECT_TRUE(shell.window("mini-recording"));
  EXPECT_EQ(call("close_mini_recording", "{}").value, nullptr);
  EXPECT_FALSE(shell.window("mini-recording"));
  EXPECT_EQ(call("show_main_window", "{}").value, nullptr);

  auto dev = call("dev_meeting_prompt", "{}");
  EXPECT_FALSE(dev.ok);
  // A refusal answers not ok, with the error text as its value.
  EXPECT_EQ(dev.value, "dev ビルド専用です");

  EXPECT_TRUE(call("notify_meeting_finished", R"({"title":"t","kind":"done","actionItems":2})").ok);
  // A negative count does not fit a uint32, so the arguments are rejected.
  auto bad = call("notify_meeting_finished", R"({"title":"t","kind":"done","actionItems":-1})");
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(call("get_meeting_prompt", "{}").ok);
}

// Asked for a meeting whose summary the program keeps, the notice is that
// summary's follow-up: shown once, a repeat answered at once with nothing
// shown. Asked for no meeting, or one without a summary kept, it is shown
// each time, as always.
TEST_F(FinishNotification, AMeetingsNoticeIsShownOncePerSummary) {
  base::Runtime runtime{{.task_threads = 1, .blocking_threads = 1}};
  Dispatcher d{shell, runtime};
  auto steps = std::make_shared<processing::CarriedSteps>();
  register_window_commands(d, steps);
  auto notify = [&](const char* args) {
    std::promise<Answer> answered;
    auto future = answered.get_future();
    EXPECT_TRUE(d.dispatch({"notify_meeting_finished", Json::parse(args), "main"},
                           [&](Answer a) { answered.set_value(std::move(a)); }));
    auto answer = future.get();
    EXPECT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, nullptr);
    return shell.notifications().size();
  };
  const char* for_meeting = R"({"title":"t","kind":"done","actionItems":0,"meetingId":"m-1"})";
  EXPECT_EQ(notify(for_meeting), 1u) << "no summary kept: shown as always";
  EXPECT_EQ(notify(for_meeting), 2u);

  // Beginning and ending a summary step for m-1 makes the program keep that meeting's summary;
  // from then on only the first notice for it is shown.
  const auto run = steps->begin({.key = {std::string(processing::CarriedSteps::summary), "m-1", ""}},
                                [](const processing::CarriedSteps::Outcome&) {});
  steps->end(run.run, Json{{"summary", "# 議事録"}}, Json{{"result", {{"summary", "# 議事録"}}}});
  EXPECT_EQ(notify(for_meeting), 3u);
  EXPECT_EQ(notify(for_meeting), 3u) << "a repeat shows nothing";
  EXPECT_EQ(notify(R"({"title":"t","kind":"done","actionItems":0})"), 4u) << "asked for no meeting";
  EXPECT_EQ(notify(R"({"title":"t","kind":"done","actionItems":0,"meetingId":"m-2"})"), 5u);
}

}  // namespace
}  // namespace app
