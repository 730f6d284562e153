/*
 * Tests the quit confirmation against RecordingShell, whose shown dialogs, exit requests and
 * queued answers the checks read. It covers which prompt the inputs choose, the prompts' exact
 * texts, how the meeting-detection setting is read, and the whole flow for each prompt and answer.
 * Each test that touches settings or the event log first points QUELLON_DATA_DIR at a fresh
 * temporary folder.
 */
#include "app/quit.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "app/desktop_test_support.hpp"
#include "base/testing.hpp"
#include "store/settings.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
using testing::app_events;
using testing::Events;
using testing::RecordingShell;

struct PromptCase {
  const char* name;
  QuitInputs inputs;
  std::optional<QuitPrompt> expected;
};

TEST(QuitPrompt, TakesTheFirstThatHoldsRecordingThenProcessingThenDetection) {
  // Inputs are in field order recording, processing_count, meeting_detection, detection_supported.
  // For example, {false, 1, true, true} has both processing and supported detection, and must give
  // the processing prompt.
  const PromptCase cases[] = {
      {"nothing", {false, 0, true, false}, std::nullopt},
      {"detection off", {false, 0, false, true}, std::nullopt},
      {"detection on, unsupported", {false, 0, true, false}, std::nullopt},
      {"detection on and supported", {false, 0, true, true}, meeting_detection_quit_prompt()},
      {"processing", {false, 2, false, false}, processing_quit_prompt()},
      {"processing beats detection", {false, 1, true, true}, processing_quit_prompt()},
      {"recording", {true, 0, false, false}, recording_quit_prompt()},
      {"recording beats processing", {true, 3, true, true}, recording_quit_prompt()},
  };
  for (const auto& c : cases) {
    auto got = quit_prompt(c.inputs);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      // Only titles are compared; the three prompts' titles all differ, so the title tells which
      // prompt came back.
      EXPECT_EQ(got->title, c.expected->title) << c.name;
    }
  }
}

TEST(QuitPrompt, HasTheExactTexts) {
  struct Row {
    QuitPrompt prompt;
    const char* title;
    const char* message;
    const char* confirm;
    const char* cancel;
    bool hide;
  };
  // Each row pins every field, so a changed text or hide flag in any prompt must be matched here.
  const Row rows[] = {
      {recording_quit_prompt(), "録音中に終了しますか？", "録音中です。終了すると、この録音は保存されません。", "終了する",
       "戻る", false},
      {processing_quit_prompt(), "議事録を作っている途中です",
       "議事録を作っています。終了すると、作りかけの議事録は途中で止まり、もう一度作るのに時間がかかります。\n"
       "ウィンドウを閉じるだけなら、裏で作り続けます。",
       "終了する", "閉じるだけ", true},
      {meeting_detection_quit_prompt(), "終了しますか？",
       "終了すると、会議が始まったときの呼びかけも止まります。\nウィンドウを閉じるだけなら常駐したままです。",
       "終了する", "閉じるだけ", true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.prompt.title, r.title);
    EXPECT_EQ(r.prompt.message, r.message);
    EXPECT_EQ(r.prompt.confirm_label, r.confirm);
    EXPECT_EQ(r.prompt.cancel_label, r.cancel);
    EXPECT_EQ(r.prompt.hide_main_on_cancel, r.hide);
  }
}

TEST(QuitPrompt, ReadsTheDetectionSettingUnsetAndUnreadableAsOn) {
  base::testing::TempDir dir;
  base::testing::ScopedEnv data("QUELLON_DATA_DIR", dir.path().string());
  // Nothing is stored yet in the fresh folder, so the unset setting reads as on.
  EXPECT_TRUE(read_quit_inputs(false, 0, true).meeting_detection);
  ASSERT_TRUE(store::set_meeting_detection(false).ok());
  auto inputs = read_quit_inputs(true, 4, true);
  EXPECT_FALSE(inputs.meeting_detection);
  EXPECT_TRUE(inputs.recording);
  EXPECT_EQ(inputs.processing_count, 4u);
  // A settings file that is not JSON makes the setting unreadable, which again reads as on.
  base::testing::write(dir / "settings.json", "{not json");
  EXPECT_TRUE(read_quit_inputs(false, 0, true).meeting_detection);
}

struct FlowCase {
  const char* name;
  QuitInputs inputs;
  base::json::Ordered answer;  // the dialog's answer; null dismisses
  bool exits;
  // Only a cancel of a prompt with hide_main_on_cancel set hides window "main". A confirmed quit
  // only requests the exit, so the window stays visible.
  bool main_visible_after;
  const char* answer_kind;
};

TEST(QuitFlow, EachPromptAndEachAnswer) {
  const FlowCase cases[] = {
      {"recording, confirmed", {true, 0, false, false}, true, true, true, "quit_confirmed"},
      {"recording, back", {true, 0, false, false}, false, false, true, "quit_cancelled"},
      {"recording, dismissed", {true, 0, false, false}, nullptr, false, true, "quit_cancelled"},
      {"processing, confirmed", {false, 1, false, false}, true, true, true, "quit_confirmed"},
      {"processing, close only", {false, 1, false, false}, false, false, false, "quit_cancelled"},
      {"processing, dismissed", {false, 1, false, false}, nullptr, false, false, "quit_cancelled"},
      {"detection, confirmed", {false, 0, true, true}, true, true, true, "quit_confirmed"},
      {"detection, close only", {false, 0, true, true}, false, false, false, "quit_cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir dir;
    base::testing::ScopedEnv data("QUELLON_DATA_DIR", dir.path().string());
    RecordingShell shell;
    shell.add_main();
    // With a null answer nothing is queued, and the case expects the flow to end as a cancel.
    if (!c.answer.is_null()) shell.queue_dialog_answer(c.answer);
    // Dereferenced unchecked because every case here has inputs that choose a prompt.
    auto prompt = *quit_prompt(c.inputs);

    auto done = run_quit_flow(shell, "tray", c.inputs);
    // The answer is handled on the dialog's detached thread, so the test waits on the future
    // before reading the shell or the log.
    ASSERT_EQ(done.wait_for(base::testing::wait_limit), std::future_status::ready);

    auto shown = shell.shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, prompt.title);
    EXPECT_EQ(shown[0].message, prompt.message);
    EXPECT_EQ(shown[0].ok_label, prompt.confirm_label);
    EXPECT_EQ(shown[0].cancel_label, prompt.cancel_label);
    EXPECT_EQ(shell.exits(), c.exits ? std::vector<int>{0} : std::vector<int>{});
    EXPECT_EQ(shell.window("main")->visible, c.main_visible_after);
    // quit_requested carries the origin passed to run_quit_flow; the answer's event carries no
    // fields.
    EXPECT_EQ(app_events(), (Events{{"quit_requested", R"({"from":"tray"})"}, {c.answer_kind, "{}"}}));
  }
}

TEST(QuitFlow, WithNothingToLoseExitsAtOnceWithoutDialogOrLog) {
  base::testing::TempDir dir;
  base::testing::ScopedEnv data("QUELLON_DATA_DIR", dir.path().string());
  RecordingShell shell;
  shell.add_main();
  // Detection is on but unsupported, so no prompt holds and the flow exits at once.
  auto done = run_quit_flow(shell, "menu", {false, 0, true, false});
  // A zero wait is enough because this path returns an already satisfied future.
  EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(shell.shown().empty());
  EXPECT_EQ(shell.exits(), std::vector<int>{0});
  EXPECT_TRUE(app_events().empty());
}

TEST(QuitFlow, ReturnsBeforeTheDialogIsAnswered) {
  base::testing::TempDir dir;
  base::testing::ScopedEnv data("QUELLON_DATA_DIR", dir.path().string());
  // A dialog that stays open until the test lets it go.
  struct SlowShell : RecordingShell {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    base::Result<bool> message_dialog(const shell::MessageDialog& dialog) override {
      // The dialog thread blocks here until release is set, so the answer cannot come before the
      // checks below.
      released.wait();
      return RecordingShell::message_dialog(dialog);
    }
  } shell;
  shell.add_main();
  shell.queue_dialog_answer(true);
  auto done = run_quit_flow(shell, "menu", {true, 0, false, false});
  // A timeout here shows run_quit_flow returned while the dialog was still open.
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  // The request is logged before the dialog is shown, so it is present while no answer is.
  EXPECT_EQ(app_events(), (Events{{"quit_requested", R"({"from":"menu"})"}}));
  // Letting the dialog go delivers the queued true, which confirms and requests exit code 0.
  shell.release.set_value();
  ASSERT_EQ(done.wait_for(base::testing::wait_limit), std::future_status::ready);
  EXPECT_EQ(shell.exits(), std::vector<int>{0});
}

}  // namespace
}  // namespace app
