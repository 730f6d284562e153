#pragma once
// Launch at login, as an XDG autostart entry:
// `$XDG_CONFIG_HOME/autostart/Quellon.desktop` (`~/.config` when unset).
// The entry exists while launch at login is on; the user's choice is kept in
// the settings as `launch_at_login`, and the first start of an installed
// application turns it on.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace app {

inline constexpr const char* bundle_identifier = "com.quellon.desktop";
inline constexpr const char* autostart_file_name = "Quellon.desktop";

// ---- the autostart facility ---------------------------------------------------

// A user folder of the XDG base directories: `variable` when it holds an
// absolute path (a relative one is ignored, as those directories' rules
// say), else `below_home` under HOME; nullopt when neither is set.
std::optional<std::filesystem::path> xdg_user_folder(const char* variable, const char* below_home);

// Where the entry lives; nullopt when neither XDG_CONFIG_HOME (absolute) nor
// HOME is set.
std::optional<std::filesystem::path> autostart_entry_path();

// The value of an Exec key that runs `program` with no arguments, quoted and
// escaped as desktop entries require; an error for a path that cannot be
// written on one line. Field codes such as "%u" may follow it after a blank.
base::Result<std::string> desktop_exec_value(std::string_view program);

// The entry that starts `program` at login.
base::Result<std::string> autostart_entry_text(const std::filesystem::path& program);

// Writes the entry for the running executable (replacing an older one).
base::Status<> enable_autostart();
// Removes the entry; one that is already gone is no failure.
base::Status<> disable_autostart();
// Whether the entry exists.
base::Result<bool> autostart_enabled();

// ---- tagging ----------------------------------------------------------------------

// The autostart entry with the line
// "X-AssociatedBundleIdentifiers=com.quellon.desktop" added at the end of the
// [Desktop Entry] group; nullopt when not ours, already tagged or without
// that group.
std::optional<std::string> tag_autostart_entry_text(std::string_view text, std::string_view own_marker);

// Tags the autostart entry when it is ours (its text names the running
// executable) and untagged; logs "launch_agent_tagged" after a successful
// write. Every failure leaves the file as it was, silently.
void tag_launch_agent_plist();

// ---- commands and start-up ---------------------------------------------------------

// Switches the entry, then stores the choice. The facility's error text, the
// settings' load error or the write result is the failure.
base::Status<> set_launch_at_login(bool enabled);
// Whether the entry exists; false on an error.
bool get_launch_at_login();
// Once at start-up of an installed application (`installed`): tags a
// left-over entry and, when the user never chose, turns launch at login on and
// records whether that worked. A run from the source tree leaves the user's
// autostart and the stored choice alone: an entry naming a build folder would
// start a program that is gone once the clone is; the settings switch still
// turns it on and off when asked.
void apply_launch_at_login_default(bool installed);

}  // namespace app
