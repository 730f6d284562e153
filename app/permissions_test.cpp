/*
 * Checks the permission rules against the four window labels. Program commands are open to every
 * known label, except the three carried-step commands kept for main. Shell commands follow the
 * grant table. For events, the dictation overlay may only listen, and names beginning with shell-
 * are never a page's to emit.
 */
#include "app/permissions.hpp"

#include <gtest/gtest.h>

namespace app::permissions {
namespace {

TEST(Permissions, ProgramCommandsAreOpenToEveryOneOfOurWindows) {
  for (const char* label : {"main", "mini-recording", "meeting-prompt", "dictation-overlay"}) {
    EXPECT_TRUE(may_invoke(label, "get_data_dir")) << label;
    EXPECT_TRUE(may_invoke(label, "dictation_status")) << label;
  }
  // Labels match exactly: an empty label, a different case, an unknown name or a trailing blank is
  // refused before the command is looked at.
  for (const char* label : {"", "Main", "settings", "main "}) EXPECT_FALSE(may_invoke(label, "get_data_dir")) << label;
}

TEST(Permissions, OnlyTheMainWindowTakesOverTheCarriedSteps) {
  for (const char* command : {"list_transcriptions", "claim_transcription", "release_transcription"}) {
    EXPECT_TRUE(may_invoke("main", command)) << command;
    for (const char* label : {"mini-recording", "meeting-prompt", "dictation-overlay", "Main"})
      EXPECT_FALSE(may_invoke(label, command)) << label << " " << command;
  }
  // Commands missing from program_grants, such as transcribe_only, stay open to every known
  // window.
  EXPECT_TRUE(may_invoke("mini-recording", "transcribe_only"));
}

TEST(Permissions, ShellCommandsFollowTheGrantTable) {
  struct Case {
    const char* label;
    const char* command;
    bool allowed;
  };
  // Rows with an empty command list, such as notification and tray, grant any command of that
  // plugin. Window hide and close each go to one window only. Show and set_size appear in no row.
  // A command with no '|' after the plugin name is refused.
  const Case cases[] = {
      {"main", "plugin:dialog|ask", true},
      {"meeting-prompt", "plugin:dialog|open", true},
      {"dictation-overlay", "plugin:dialog|ask", false},
      {"main", "plugin:opener|open_url", true},
      {"dictation-overlay", "plugin:opener|open_url", false},
      {"main", "plugin:app|version", true},
      {"dictation-overlay", "plugin:app|version", false},
      {"main", "plugin:event|emit", true},
      {"dictation-overlay", "plugin:event|emit", false},
      {"dictation-overlay", "plugin:event|emit_to", false},
      {"dictation-overlay", "plugin:event|listen", true},
      {"main", "plugin:notification|notify", true},
      {"main", "plugin:tray|new", true},
      {"main", "plugin:window|hide", false},
      {"mini-recording", "plugin:window|hide", true},
      {"meeting-prompt", "plugin:window|hide", false},
      {"meeting-prompt", "plugin:window|close", true},
      {"main", "plugin:window|close", false},
      {"main", "plugin:window|show", false},
      {"main", "plugin:window|set_size", false},
      {"main", "plugin:window|is_visible", true},
      {"main", "plugin:updater|check", true},
      {"main", "plugin:process|restart", true},
      {"main", "plugin:shell|execute", false},
      {"main", "plugin:dialog", false},
  };
  for (const auto& c : cases) EXPECT_EQ(may_invoke(c.label, c.command), c.allowed) << c.label << " " << c.command;
}

// Emitting is checked as the emit or emit_to shell command, which the overlay is not granted,
// while listen is granted to all windows. An unknown label fails either way.
TEST(Permissions, TheDictationOverlayListensButNeverEmits) {
  EXPECT_TRUE(may_listen("dictation-overlay", "dictation-overlay"));
  EXPECT_FALSE(may_emit("dictation-overlay", "tray-action", false));
  EXPECT_FALSE(may_emit("dictation-overlay", "tray-action", true));
  EXPECT_TRUE(may_emit("mini-recording", "mini-stop-clicked", true));
  EXPECT_FALSE(may_emit("stranger", "x", false));
}

TEST(Permissions, TheShellsOwnEventsAreNeverAPagesToEmit) {
  struct Case {
    const char* label;
    const char* event;
    bool to_one;
    bool allowed;
  };
  // Only the exact prefix shell- counts: shelldialog and my-shell-dialog are ordinary events,
  // while shell- on its own is reserved.
  const Case cases[] = {
      {"main", "shell-dialog", true, false},
      {"main", "shell-dialog", false, false},
      {"main", "shell-dialog-closed", true, false},
      {"meeting-prompt", "shell-notification", true, false},
      {"mini-recording", "shell-", false, false},
      {"meeting-prompt", "tray-action", true, true},
      {"mini-recording", "mini-stop-clicked", true, true},
      {"mini-recording", "mini-capture-taken", true, true},
      {"mini-recording", "mini-num-speakers-changed", false, true},
      {"main", "shelldialog", true, true},
      {"main", "my-shell-dialog", true, true},
  };
  for (const auto& c : cases) EXPECT_EQ(may_emit(c.label, c.event, c.to_one), c.allowed) << c.label << " " << c.event;

  const std::string forged = "shell-dialog", plain = "tray-action";
  // The prefix rule applies only when an event name is given. With nullptr, the answer falls back
  // to the command grant, and for commands that do not emit it is nullopt.
  EXPECT_EQ(may_emit_by_call("main", "plugin:event|emit_to", &forged), false);
  EXPECT_EQ(may_emit_by_call("main", "plugin:event|emit", &plain), true);
  EXPECT_EQ(may_emit_by_call("main", "plugin:event|emit", nullptr), true);
  EXPECT_EQ(may_emit_by_call("main", "get_data_dir", &forged), std::nullopt);
}

}  // namespace
}  // namespace app::permissions
