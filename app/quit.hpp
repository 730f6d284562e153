#pragma once
// The quit confirmation that stands between a quit request (tray menu or the
// main window's quit shortcut) and the exit of the application: the prompt
// depends on what would be lost, and some answers only hide the window.
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.hpp"

namespace app {

struct QuitPrompt {
  std::string message;
  std::string title;
  std::string confirm_label;
  std::string cancel_label;
  bool hide_main_on_cancel = false;
};

// What decides the prompt, read at the moment of the request.
struct QuitInputs {
  // The `recording` flag of the recording state the UI last reported.
  bool recording = false;
  std::uint64_t processing_count = 0;
  // The stored meeting-detection setting is not false (unset and unreadable
  // settings count as on).
  bool meeting_detection = true;
  // The system can list the audio clients that meeting detection watches.
  bool detection_supported = false;
};

// The three prompts, in the order they are tried.
QuitPrompt recording_quit_prompt();
QuitPrompt processing_quit_prompt();
QuitPrompt meeting_detection_quit_prompt();

// recording, then processing, then meeting detection; none when none holds.
std::optional<QuitPrompt> quit_prompt(const QuitInputs& inputs);

// The quit inputs from the plain values of the recording state, with the
// meeting-detection setting read from the settings file.
QuitInputs read_quit_inputs(bool recording, std::uint64_t processing_count, bool detection_supported);

// Shows the prompt as a message dialog and returns at once. The dialog is
// answered on a thread of its own, which then runs `answer_quit_prompt`; the
// future is ready once the answer has been handled (callers may drop it).
std::future<void> show_quit_prompt(shell::Shell& shell, const QuitPrompt& prompt);

// Confirmed: log "quit_confirmed" and exit with code 0. Otherwise log
// "quit_cancelled" and hide window "main" when the prompt says so.
void answer_quit_prompt(shell::Shell& shell, const QuitPrompt& prompt, bool confirmed);

// The quit flow; `origin` is "tray" or "menu". With no prompt the shell is
// asked to exit at once and nothing is logged. The returned future is ready
// once a shown prompt has been answered (at once when none was shown).
std::future<void> run_quit_flow(shell::Shell& shell, std::string_view origin, const QuitInputs& inputs);

}  // namespace app
