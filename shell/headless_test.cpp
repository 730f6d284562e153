/*
 * Exercises HeadlessShell, the windowless shell, through its public calls: windows kept by label,
 * dialogs answered from a queue or by a connected page, notifications, opener calls and their
 * bounded records, and the event, state and run-loop parts of Shell. A message_dialog waits until
 * a page answers, so dialog tests ask it from a std::async thread. A Page helper collects what the
 * shell sends one label, so the test can wait for it with a bounded timeout. Each test and each
 * table case builds its own shell, so no state carries over between them.
 */
#include "shell/headless.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/test_hooks.hpp"

namespace shell {
namespace {

// The options every window test creates: a fixed title and a 960 by 680 size with smaller
// minimums. The width and height checks below expect exactly these numbers back from the kept
// geometry.
WindowOptions window_options(std::string label) {
  WindowOptions o;
  o.label = std::move(label);
  o.title = "Quellon";
  o.width = 960;
  o.height = 680;
  o.min_width = 760;
  o.min_height = 500;
  return o;
}

// A second window with a label already in use is refused. Hiding flips only visible. set_geometry
// takes x, y, width and height in that order. Any call naming an unknown label fails rather than
// creating the window.
TEST(HeadlessShell, KeepsWindowsByLabelWithGeometryAndVisibility) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.create_window(window_options("main")).ok());
  EXPECT_FALSE(shell.create_window(window_options("main")).ok());
  auto w = shell.window("main");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->geometry.width, 960u);
  EXPECT_EQ(w->geometry.height, 680u);
  EXPECT_TRUE(w->visible);
  ASSERT_TRUE(shell.hide_window("main").ok());
  EXPECT_FALSE(shell.window("main")->visible);
  ASSERT_TRUE(shell.set_geometry("main", {10, 20, 800, 600}).ok());
  EXPECT_EQ(shell.window("main")->geometry.x, 10);
  EXPECT_FALSE(shell.show_window("nope").ok());
}

TEST(HeadlessShell, CloseRequestGoesThroughTheWindowEventHandler) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.create_window(window_options("main")).ok());
  ASSERT_TRUE(shell.create_window(window_options("meeting-prompt")).ok());
  // Only "main" has its close prevented and is hidden instead. "meeting-prompt" falls through with
  // prevent left false, so its close goes ahead and the shell stops keeping that window.
  shell.on_window_event([&](const std::string& label, WindowEvent e, bool& prevent) {
    if (label == "main" && e == WindowEvent::close_requested) {
      prevent = true;
      (void)shell.hide_window(label);
    }
  });
  ASSERT_TRUE(shell.request_close("main").ok());
  ASSERT_TRUE(shell.window("main"));
  EXPECT_FALSE(shell.window("main")->visible);
  ASSERT_TRUE(shell.request_close("meeting-prompt").ok());
  EXPECT_FALSE(shell.window("meeting-prompt"));
}

// Queued answers are taken in order, one per dialog: the bool by the message dialog, the array by
// the open dialog and the path by the save dialog. Whether they are used depends on the test
// hooks. Once the queue is empty and no page is attached, the dialogs cancel, and each call is
// still recorded: three plus two makes five records.
TEST(HeadlessShell, DialogsTakeQueuedAnswersAndCancelWhenNothingElseCanAnswer) {
  HeadlessShell shell;
  shell.queue_dialog_answer(true);
  shell.queue_dialog_answer(Json::array({"/tmp/a.wav", "/tmp/b.wav"}));
  shell.queue_dialog_answer("/tmp/out.md");
  // A build without the test hooks never answers for the user.
  const bool scripted = base::test_hooks::enabled();
  // message_dialog returns a result holding a bool. It is true only when the queued true was used,
  // so the expected value is the hooks setting itself.
  EXPECT_EQ(*shell.message_dialog({"t", "続けますか？", MessageKind::info, MessageButtons::yes_no}), scripted);
  auto opened = shell.open_dialog({.multiple = true});
  ASSERT_TRUE(opened.ok());
  // The open dialog gives a result holding an optional list of paths. The optional is empty when
  // the dialog was cancelled, and the queued array gives two paths.
  EXPECT_EQ(opened->has_value(), scripted);
  if (scripted) {
    EXPECT_EQ((**opened).size(), 2u);
  }
  EXPECT_EQ(shell.save_dialog({})->has_value(), scripted);
  // No page is connected to ask.
  EXPECT_FALSE(*shell.message_dialog({}));
  EXPECT_FALSE(*shell.open_dialog({}));
  auto records = shell.dialogs();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].message, "続けますか？");
}

// A page of `label` that keeps what it is sent.
struct Page {
  // Guards events: the sink may be called from the shell's own threads while the test thread
  // reads.
  std::mutex mutex;
  // Signalled on every event kept, so wait_for can wake and scan again.
  std::condition_variable changed;
  std::vector<std::pair<std::string, Json>> events;

  // The callback the test attaches for a label. It captures this, so the Page must outlive every
  // use of the sink by the shell.
  EventSink sink() {
    return [this](const std::string& event, const Json& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(event, payload);
      changed.notify_all();
    };
  }
  // The payload of the first `event`, waiting up to 10 s for it.
  std::optional<Json> wait_for(const std::string& event) {
    std::unique_lock lock(mutex);
    std::optional<Json> found;
    // The predicate scans every kept event on each wake, and found ends as the payload of the last
    // matching event scanned. If none arrives within 10 s the empty optional is returned, which
    // the callers' ASSERTs turn into a failure instead of a hang.
    changed.wait_for(lock, std::chrono::seconds(10), [&] {
      for (const auto& [name, payload] : events)
        if (name == event) found = payload;
      return found.has_value();
    });
    return found;
  }
};

// With no window given the question is asked without naming an asker. The first case below expects
// such a question on the main page.
MessageDialog deletion_question(std::optional<std::string> window = std::nullopt) {
  MessageDialog d{"削除の確認", "この会議を削除しますか？", MessageKind::warning, MessageButtons::yes_no};
  d.window = std::move(window);
  return d;
}

// Each case asks from another thread, waits for the dialog event on the page expected to show it,
// checks its fields, and answers by the id the page was sent. In the last case "meeting-prompt"
// has no attached sink, so the question falls back to "main".
TEST(HeadlessShell, AMessageDialogWaitsForTheAnswerOfThePageThatWasAsked) {
  struct Case {
    const char* name;
    std::optional<std::string> asker;  // the window that asks
    std::string shown_in;              // the page that is asked
    bool answer;
  };
  const Case cases[] = {
      {"the main window answers yes", std::nullopt, "main", true},
      {"the main window answers no", std::nullopt, "main", false},
      {"the asking window answers", "mini-recording", "mini-recording", true},
      {"a window without a page sends it to main", "meeting-prompt", "main", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessShell shell;
    Page main_page, mini_page;
    shell.attach_sink("main", main_page.sink());
    shell.attach_sink("mini-recording", mini_page.sink());
    // Asked on its own thread because message_dialog does not return until answered. The lambda
    // captures c and shell by reference, and both outlive the future because it is waited on
    // below.
    auto asked = std::async(std::launch::async, [&] { return shell.message_dialog(deletion_question(c.asker)); });
    Page& page = c.shown_in == "main" ? main_page : mini_page;
    auto shown = page.wait_for(page_dialog_event);
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["message"], "この会議を削除しますか？");
    EXPECT_EQ((*shown)["title"], "削除の確認");
    EXPECT_EQ((*shown)["kind"], "warning");
    EXPECT_EQ((*shown)["buttons"], "yes_no");
    // The id in the event is the only handle for answering. Adding 100 to it gives an id the shell
    // never issued, which the unknown-id check below relies on.
    const auto id = (*shown)["id"].get<std::uint64_t>();
    // A page that listens only now finds it waiting; other windows do not.
    EXPECT_EQ(shell.page_dialogs_waiting(c.shown_in), Json::array({*shown}));
    EXPECT_TRUE(shell.page_dialogs_waiting("dictation-overlay").empty());
    // Another window cannot answer for it, and an unknown id answers nothing.
    EXPECT_FALSE(shell.answer_page_dialog(id, c.shown_in == "main" ? "mini-recording" : "main", true).ok());
    EXPECT_FALSE(shell.answer_page_dialog(id + 100, c.shown_in, true).ok());
    ASSERT_TRUE(shell.answer_page_dialog(id, c.shown_in, c.answer).ok());
    // A bounded wait: if the answer never unblocks the asker, the test fails after 10 s instead of
    // hanging.
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto answer = asked.get();
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, c.answer);
    // A second answer finds nothing waiting; the pages hear that it closed.
    EXPECT_FALSE(shell.answer_page_dialog(id, c.shown_in, !c.answer).ok());
    EXPECT_TRUE(shell.page_dialogs_waiting(c.shown_in).empty());
    // The closed event goes to the page that showed the dialog, so it can take the dialog down.
    EXPECT_TRUE(page.wait_for(page_dialog_closed_event));
  }
}

// Each case ends the wait in a different way after the dialog has reached the main page. Every
// case expects an ok result holding false, a cancel rather than an error.
TEST(HeadlessShell, AWaitingDialogIsCancelledWhenItsPageGoesAwayOrTheProgramEnds) {
  struct Case {
    const char* name;
    std::function<void(HeadlessShell&, std::uint64_t main_sink)> end;
  };
  const Case cases[] = {
      // Another window's page cannot answer it, so it does not keep it waiting.
      {"the window's page leaves", [](HeadlessShell& s, std::uint64_t main) { s.detach_sink(main); }},
      {"the program ends", [](HeadlessShell& s, std::uint64_t) { s.request_exit(0); }},
      {"everything is cancelled", [](HeadlessShell& s, std::uint64_t) { s.cancel_page_dialogs(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessShell shell;
    Page main_page, mini_page;
    // attach_sink returns the id that detach_sink needs. The "page leaves" case detaches main, the
    // only sink of that label.
    auto main = shell.attach_sink("main", main_page.sink());
    shell.attach_sink("mini-recording", mini_page.sink());
    auto asked = std::async(std::launch::async, [&] { return shell.message_dialog(deletion_question()); });
    ASSERT_TRUE(main_page.wait_for(page_dialog_event));
    c.end(shell, main);
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto answer = asked.get();
    ASSERT_TRUE(answer.ok());
    EXPECT_FALSE(*answer);
  }
}

// A window has one live page: a new one (another tab, a reload) takes it
// before the page it replaces lets go, and answers what waited for the old one.
TEST(HeadlessShell, APageThatTakesTheWindowTakesUpTheDialogThatWaits) {
  // The second sink on "main" is attached before the first is detached, so the label never has
  // zero sinks. The question must then stay waiting instead of being cancelled when the old page
  // leaves.
  HeadlessShell shell;
  Page replaced, taking;
  auto a = shell.attach_sink("main", replaced.sink());
  auto asked = std::async(std::launch::async, [&] { return shell.message_dialog(deletion_question()); });
  auto shown = replaced.wait_for(page_dialog_event);
  ASSERT_TRUE(shown);
  shell.attach_sink("main", taking.sink());
  shell.detach_sink(a);
  // 50 ms is long enough to show the asker is still blocked without slowing the test much.
  EXPECT_EQ(asked.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // The new page finds the question waiting, as a page that listens late does.
  EXPECT_EQ(shell.page_dialogs_waiting("main"), Json::array({*shown}));
  ASSERT_TRUE(shell.answer_page_dialog((*shown)["id"].get<std::uint64_t>(), "main", true).ok());
  ASSERT_EQ(asked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(*asked.get());
}

// ask hands the answer to a callback instead of returning it. Twelve questions are asked from one
// thread that never blocks, and each callback stores its answer under the question's index.
TEST(HeadlessShell, AskingReturnsAtOnceAndEachAskerHearsItsOwnAnswer) {
  HeadlessShell shell;
  Page page;
  shell.attach_sink("main", page.sink());
  // More questions than a window's page may have open through the dialog
  // commands: the shell itself keeps every one it is asked until answered.
  constexpr int questions = 12;
  std::mutex mutex;
  std::map<int, base::Result<bool>> answers;
  // Every question is asked from one thread, which no question holds.
  auto asking = std::async(std::launch::async, [&] {
    for (int i = 0; i < questions; ++i) {
      MessageDialog d{"確認", "質問 " + std::to_string(i), MessageKind::info, MessageButtons::yes_no};
      shell.ask(d, [&, i](base::Result<bool> answer) {
        std::lock_guard lock(mutex);
        answers.emplace(i, std::move(answer));
      });
    }
  });
  // The asking thread must finish on its own: a blocking ask would keep it from reaching the
  // second question.
  ASSERT_EQ(asking.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto waiting = shell.page_dialogs_waiting("main");
  ASSERT_EQ(waiting.size(), std::size_t(questions));
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(answers.empty());
  }
  for (const auto& shown : waiting) {
    // Recovers i from the message by skipping the prefix, for example "質問 7" gives 7. The answers
    // are true for i equal to 0, 3, 6 and 9, false otherwise.
    const int i = std::stoi(shown["message"].get<std::string>().substr(std::string("質問 ").size()));
    ASSERT_TRUE(shell.answer_page_dialog(shown["id"].get<std::uint64_t>(), "main", i % 3 == 0).ok());
  }
  // Read right after the last answer_page_dialog with no waiting, so each callback must have run
  // by the time its answer call returned.
  std::lock_guard lock(mutex);
  ASSERT_EQ(answers.size(), std::size_t(questions));
  for (const auto& [i, answer] : answers) {
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, i % 3 == 0) << i;
  }
  EXPECT_TRUE(shell.page_dialogs_waiting("main").empty());
}

// The question is asked on the loop thread itself, with a page attached. Waiting there would block
// the loop that must carry the answer, so an error result is expected instead. request_exit is
// inside the posted task so that run returns.
TEST(HeadlessShell, ADialogAskedOnTheMainLoopWithAPageOpenFailsInsteadOfWaiting) {
  HeadlessShell shell;
  Page page;
  shell.attach_sink("main", page.sink());
  std::optional<base::Result<bool>> answer;
  shell.post([&] {
    answer = shell.message_dialog(deletion_question());
    shell.request_exit(0);
  });
  shell.run();
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok());
}

// The records tests read are kept within a budget of bytes, each long text
// as its start and its size, however many and however large the calls.
TEST(HeadlessShell, RecordsKeepTheLatestCallsWithinTheirBudget) {
  HeadlessShell shell;
  const std::string long_text(64 * 1024, 'x');
  for (int i = 0; i < 3000; ++i) {
    const std::string n = std::to_string(i);
    (void)shell.open_url("https://example.invalid/" + n + "/" + long_text);
    (void)shell.notify({n + long_text, long_text});
    (void)shell.message_dialog({n, n + long_text});
  }
  auto opened = shell.opener_calls();
  auto notices = shell.notifications();
  auto dialogs = shell.dialogs();
  std::size_t kept = 0;
  for (const auto& c : opened) kept += c.target.size();
  EXPECT_LE(kept, call_records::default_budget);
  kept = 0;
  for (const auto& n : notices) kept += n.title.size() + n.body.size();
  EXPECT_LE(kept, call_records::default_budget);
  kept = 0;
  for (const auto& d : dialogs) kept += d.title.size() + d.message.size();
  EXPECT_LE(kept, call_records::default_budget);
  ASSERT_FALSE(opened.empty());
  ASSERT_FALSE(notices.empty());
  ASSERT_FALSE(dialogs.empty());
  // The latest are kept, clipped to their start and their size.
  EXPECT_EQ(opened.back().target.rfind("https://example.invalid/2999/", 0), 0u);
  // The clipped target keeps the start of the text up to text_limit, plus at most 32 bytes for the
  // size marker.
  EXPECT_LE(opened.back().target.size(), call_records::text_limit + 32);
  EXPECT_EQ(notices.back().title.rfind("2999", 0), 0u);
  // The title was "2999" plus 65536 x's, so 65540 bytes, and it must end "65540 bytes]".
  EXPECT_TRUE(notices.back().title.ends_with(std::to_string(long_text.size() + 4) + " bytes]"));
  EXPECT_EQ(dialogs.back().title, "2999");
  EXPECT_EQ(dialogs.back().message.rfind("2999", 0), 0u);
}

// open_url succeeds, while reveal_item fails with reveal_unavailable, and both calls are still
// recorded, in call order.
TEST(HeadlessShell, RecordsOpenerCalls) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.open_url("https://example.invalid/").ok());
  auto revealed = shell.reveal_item("/tmp/x");
  ASSERT_FALSE(revealed.ok());
  EXPECT_EQ(revealed.error(), reveal_unavailable);
  ASSERT_EQ(shell.opener_calls().size(), 2u);
  EXPECT_EQ(shell.opener_calls()[1].kind, "reveal_item");
}

// desktop absent means no notifier is set, true means it shows the notice, false means it fails.
// The page is used only when the desktop did not show it. When neither shows it, the error names
// the missing page, yet each case still keeps exactly one record.
TEST(HeadlessShell, NotificationsGoToTheDesktopOrElseToTheMainPageAndFailWhenNeitherShowsThem) {
  struct Case {
    const char* name;
    std::optional<bool> desktop;  // absent: no notifier; else whether it shows it
    bool main_page;
    bool shown;
    bool page_hears_it;
  };
  const Case cases[] = {
      {"the desktop shows it", true, true, true, false},
      {"no server: the page shows it", false, true, true, true},
      {"no notifier: the page shows it", std::nullopt, true, true, true},
      {"neither can", false, false, false, false},
      {"nothing at all", std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessShell shell;
    std::vector<Notification> desktop;
    if (c.desktop) {
      // ok is captured by value from the case, so the notifier refuses or accepts as the table
      // says without reading c later.
      shell.set_desktop_notifier([&, ok = *c.desktop](const Notification& n) -> base::Status<> {
        if (!ok) return base::err("no notification server on the session bus");
        desktop.push_back(n);
        return base::ok_status();
      });
    }
    Page page;
    if (c.main_page) shell.attach_sink("main", page.sink());
    auto shown = shell.notify({"議事録", "完成しました"});
    EXPECT_EQ(shown.ok(), c.shown);
    if (!shown.ok()) {
      EXPECT_NE(shown.error().find("no page"), std::string::npos);
    }
    EXPECT_EQ(desktop.size(), c.desktop == true ? 1u : 0u);
    // Locked because the vector is written by the sink under the same mutex.
    std::lock_guard lock(page.mutex);
    ASSERT_EQ(page.events.size(), c.page_hears_it ? 1u : 0u);
    if (c.page_hears_it) {
      EXPECT_EQ(page.events[0].first, page_notification_event);
      EXPECT_EQ(page.events[0].second["title"], "議事録");
      EXPECT_EQ(page.events[0].second["body"], "完成しました");
    }
    EXPECT_EQ(shell.notifications().size(), 1u);
  }
}

// emit reaches every attached sink and then the listeners of that event name, in attach order.
// emit_to "mini-recording" reaches only that sink, and no listener listens for "tray-action".
// After detach and unlisten only main hears the second emit, whose payload 1 dumps as "1".
TEST(Shell, EventsReachEveryWindowOrOneLabelAndBackendListeners) {
  HeadlessShell shell;
  std::vector<std::string> seen;
  shell.attach_sink("main", [&](const std::string& e, const Json& p) { seen.push_back("main:" + e + p.dump()); });
  auto mini = shell.attach_sink("mini-recording", [&](const std::string& e, const Json&) { seen.push_back("mini:" + e); });
  auto l = shell.listen("recording-state", [&](const std::string& e, const Json&) { seen.push_back("backend:" + e); });
  shell.emit("recording-state", Json{{"recording", true}});
  shell.emit_to("mini-recording", "tray-action", nullptr);
  shell.detach_sink(mini);
  shell.unlisten(l);
  shell.emit("recording-state", 1);
  EXPECT_EQ(seen, (std::vector<std::string>{"main:recording-state{\"recording\":true}", "mini:recording-state",
                                            "backend:recording-state", "mini:tray-action", "main:recording-state1"}));
}

// state<T> is looked up by type: null before manage, and the managed object afterwards, with its
// value 3 intact.
TEST(Shell, ManagedStateIsReachedByType) {
  struct Counter {
    int n = 0;
  };
  HeadlessShell shell;
  EXPECT_EQ(shell.state<Counter>(), nullptr);
  shell.manage(std::make_shared<Counter>(Counter{3}));
  ASSERT_NE(shell.state<Counter>(), nullptr);
  EXPECT_EQ(shell.state<Counter>()->n, 3);
}

// request_exit(3) is posted from the ready handler, so the loop is running when it quits. run
// returns that code, and exit is delivered after ready.
TEST(Shell, RunDeliversReadyFirstAndExitLast) {
  HeadlessShell shell;
  std::vector<RunEvent> events;
  shell.on_run_event([&](RunEvent e) {
    events.push_back(e);
    if (e == RunEvent::ready) shell.post([&] { shell.request_exit(3); });
  });
  EXPECT_EQ(shell.run(), 3);
  EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::ready, RunEvent::exit}));
}

// The first request to end (a quit or a restart, from any thread) is heard
// once, before the loop has ended; a listener set after it hears it at once.
TEST(Shell, TheFirstExitRequestIsHeardOnceBeforeTheExitEvent) {
  // Each case ends the run from a task posted at ready. The exit-request listener must fire once,
  // before the exit run event, even with two requests from two threads. A listener added after the
  // run is called at once, so late reaches 1.
  struct Case {
    const char* name;
    std::function<void(Shell&)> end;
  };
  const Case cases[] = {
      {"quit", [](Shell& s) { s.request_exit(0); }},
      {"restart", [](Shell& s) { s.request_restart(); }},
      {"quit from another thread, twice", [](Shell& s) {
         std::thread([&s] { s.request_exit(0); }).join();
         s.request_exit(1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessShell shell;
    std::vector<std::string> heard;
    shell.on_exit_requested([&] { heard.push_back("requested"); });
    shell.on_run_event([&](RunEvent e) {
      if (e == RunEvent::ready) shell.post([&] { c.end(shell); });
      if (e == RunEvent::exit) heard.push_back("exit");
    });
    shell.run();
    EXPECT_EQ(heard, (std::vector<std::string>{"requested", "exit"}));
    int late = 0;
    shell.on_exit_requested([&] { ++late; });
    EXPECT_EQ(late, 1);
  }
}

}  // namespace
}  // namespace shell
