#pragma once
// Which window may use what. The program's own commands are open to every
// window but the few listed for some windows only; the shell's commands
// ("plugin:<plugin>|<command>") and emitting events are granted per window
// label, and a page may only present itself as one of our labels.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::permissions {

inline constexpr std::string_view main_window = "main";
inline constexpr std::string_view mini_recording = "mini-recording";
inline constexpr std::string_view meeting_prompt = "meeting-prompt";
inline constexpr std::string_view dictation_overlay = "dictation-overlay";

// One row of the grants: commands of one shell plugin (empty: all of them)
// and the windows that may use them.
struct Grant {
  std::string_view plugin;
  std::vector<std::string_view> commands;
  std::vector<std::string_view> windows;
};

const std::vector<Grant>& shell_grants();

bool known_label(std::string_view label);
bool is_shell_command(std::string_view command);
bool may_invoke(std::string_view label, std::string_view command);
// Names beginning with "shell-" belong to the shell and are never a page's to emit.
bool is_shell_event(std::string_view event);
bool may_emit(std::string_view label, std::string_view event, bool to_one_window);
// For an emitting IPC command (`plugin:event|emit`, `plugin:event|emit_to`):
// whether this window may emit the named event; nullopt for any other command.
std::optional<bool> may_emit_by_call(std::string_view label, std::string_view command, const std::string* event);
bool may_listen(std::string_view label, std::string_view event);

}  // namespace app::permissions
