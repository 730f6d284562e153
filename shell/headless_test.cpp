#include "shell/headless.hpp"

#include <gtest/gtest.h>

namespace shell {
namespace {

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

TEST(HeadlessShell, DialogsTakeQueuedAnswersAndCancelWhenTheQueueIsEmpty) {
  HeadlessShell shell;
  shell.queue_dialog_answer(true);
  shell.queue_dialog_answer(Json::array({"/tmp/a.wav", "/tmp/b.wav"}));
  shell.queue_dialog_answer("/tmp/out.md");
  EXPECT_TRUE(*shell.message_dialog({"t", "続けますか？", MessageKind::info, MessageButtons::yes_no}));
  auto opened = shell.open_dialog({.multiple = true});
  ASSERT_TRUE(opened.ok() && *opened);
  EXPECT_EQ((*opened)->size(), 2u);
  EXPECT_EQ(**shell.save_dialog({}), "/tmp/out.md");
  EXPECT_FALSE(*shell.message_dialog({}));
  EXPECT_FALSE(*shell.open_dialog({}));
  auto records = shell.dialogs();
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[0].message, "続けますか？");
}

TEST(HeadlessShell, RecordsNotificationsAndOpenerCalls) {
  HeadlessShell shell;
  ASSERT_TRUE(shell.notify({"議事録", "完成しました"}).ok());
  ASSERT_TRUE(shell.open_url("https://example.invalid/").ok());
  ASSERT_TRUE(shell.reveal_item("/tmp/x").ok());
  ASSERT_EQ(shell.notifications().size(), 1u);
  EXPECT_EQ(shell.notifications()[0].body, "完成しました");
  ASSERT_EQ(shell.opener_calls().size(), 2u);
  EXPECT_EQ(shell.opener_calls()[1].kind, "reveal_item");
}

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

}  // namespace
}  // namespace shell
