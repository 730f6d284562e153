/*
 * Picks a quit confirmation from the application's state and carries out the answer. quit_prompt
 * tries recording first, then a nonzero processing count, then meeting detection that is both on
 * and supported. run_quit_flow either exits at once or logs the request and hands the prompt to
 * show_quit_prompt. Its detached thread waits on the dialog, then calls answer_quit_prompt.
 */
#include "app/quit.hpp"

#include <memory>
#include <thread>

#include "store/event_log.hpp"
#include "store/settings.hpp"

namespace app {

QuitPrompt recording_quit_prompt() {
  return {"録音中です。終了すると、この録音は保存されません。", "録音中に終了しますか？", "終了する", "戻る", false};
}

QuitPrompt processing_quit_prompt() {
  return {"議事録を作っています。終了すると、作りかけの議事録は途中で止まり、もう一度作るのに時間がかかります。\n"
          "ウィンドウを閉じるだけなら、裏で作り続けます。",
          "議事録を作っている途中です", "終了する", "閉じるだけ", true};
}

QuitPrompt meeting_detection_quit_prompt() {
  return {"終了すると、会議が始まったときの呼びかけも止まります。\nウィンドウを閉じるだけなら常駐したままです。",
          "終了しますか？", "終了する", "閉じるだけ", true};
}

std::optional<QuitPrompt> quit_prompt(const QuitInputs& inputs) {
  if (inputs.recording) return recording_quit_prompt();
  // Any nonzero count picks this prompt, even with detection on and supported.
  if (inputs.processing_count != 0) return processing_quit_prompt();
  if (inputs.meeting_detection && inputs.detection_supported) return meeting_detection_quit_prompt();
  return std::nullopt;
}

QuitInputs read_quit_inputs(bool recording, std::uint64_t processing_count, bool detection_supported) {
  return {recording, processing_count, store::get_meeting_detection(), detection_supported};
}

void answer_quit_prompt(shell::Shell& shell, const QuitPrompt& prompt, bool confirmed) {
  if (confirmed) {
    store::app_lifecycle_log("quit_confirmed");
    shell.request_exit(0);
    return;
  }
  store::app_lifecycle_log("quit_cancelled");
  // The hide only happens when the shell still has a window named "main", so a missing window
  // makes a cancel log and nothing more.
  if (prompt.hide_main_on_cancel && shell.window("main")) (void)shell.hide_window("main");
}

std::future<void> show_quit_prompt(shell::Shell& shell, const QuitPrompt& prompt) {
  shell::MessageDialog dialog;
  dialog.title = prompt.title;
  dialog.message = prompt.message;
  dialog.buttons = shell::MessageButtons::ok_cancel;
  dialog.ok_label = prompt.confirm_label;
  dialog.cancel_label = prompt.cancel_label;
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  // The dialog blocks its thread until answered; the caller (the main loop)
  // goes on meanwhile. A failure to show counts as a dismissal.
  std::thread([&shell, prompt, dialog, done] {
    auto answer = shell.message_dialog(dialog);
    answer_quit_prompt(shell, prompt, answer.ok() && *answer);
    done->set_value();
  }).detach();
  return future;
}

std::future<void> run_quit_flow(shell::Shell& shell, std::string_view origin, const QuitInputs& inputs) {
  auto prompt = quit_prompt(inputs);
  if (!prompt) {
    shell.request_exit(0);
    // An already satisfied promise gives the caller the same future type as the prompt path, ready
    // at once.
    std::promise<void> none;
    none.set_value();
    return none.get_future();
  }
  store::app_lifecycle_log("quit_requested", {{"from", std::string(origin)}});
  return show_quit_prompt(shell, *prompt);
}

}  // namespace app
