#pragma once
// The desktop's program for links of our scheme. A link opened in a browser
// or another program reaches Quellon only when the desktop starts it for the
// type `x-scheme-handler/quellon`; the desktop picks that program as GLib's
// look-up does (what `gio mime x-scheme-handler/quellon` shows): the default
// keys of every `mimeapps.list` first, then the entries that declare the type,
// over the XDG configuration folders and then the applications folders, most
// important first; an entry whose program cannot be found is passed over.
//
// The instance that goes on running makes itself that program when there is
// none: its own entry in the user's applications folder and the type's
// default key in the user's `mimeapps.list`. A program that works is left as
// it is, whoever it is: a later launch of any Quellon hands its links to the
// running one anyway.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace app {

inline constexpr const char* link_handler_type = "x-scheme-handler/quellon";
// The entry's name, the same as the installed tree's: a user's entry of that
// name stands for the installed one.
inline constexpr const char* link_handler_id = "quellon.desktop";

// The folders the desktop reads the choice from, most important first.
struct DesktopFolders {
  // XDG_CONFIG_HOME, then XDG_CONFIG_DIRS: `mimeapps.list` files only.
  std::vector<std::filesystem::path> config;
  // The `applications` folders of XDG_DATA_HOME, then of XDG_DATA_DIRS:
  // entries, `mimeapps.list`, `defaults.list` and `mimeinfo.cache`.
  std::vector<std::filesystem::path> applications;
  // XDG_CURRENT_DESKTOP in lower case, for `<desktop>-mimeapps.list`.
  std::vector<std::string> desktops;
};

// The folders as this process's environment names them; the user's own are
// missing (and nullopt returned) when neither their variable (absolute) nor
// HOME is set.
std::optional<DesktopFolders> desktop_folders();

struct LinkHandler {
  std::string id;                 // the entry's desktop id, "quellon.desktop"
  std::filesystem::path entry;    // the entry file
  std::filesystem::path program;  // its Exec program, where it was found
};

// The program the desktop starts for `type`, nothing when it starts none.
std::optional<LinkHandler> default_handler(const DesktopFolders& folders, std::string_view type);

// The first word of an Exec value (as read from the file, before its string
// escapes are undone), unquoted; nothing when it cannot be parsed.
std::optional<std::string> exec_program(std::string_view exec_value);

// A `mimeapps.list` text with the default of `type` set to `id`: the key's
// lines in "[Default Applications]" rewritten, or one added at the end of that
// group (made at the end when missing). Every other byte stays as it was.
std::string with_default_application(std::string_view text, std::string_view type, std::string_view id);

// Sets that key in `folder/mimeapps.list`, written as a new file renamed over
// the name (a link there is replaced, never written through) with the mode of
// the file it replaces. Writers of this program take the folder's lock and
// read the file under it, so two starts at once keep each other's keys.
base::Status<> set_default_application(const std::filesystem::path& folder, std::string_view type, std::string_view id);

// The link handler's entry for `program`: the installed entry's text with
// `Exec` naming `program` as the autostart entry does.
base::Result<std::string> link_handler_entry_text(const std::filesystem::path& program);

// The running instance's step at start: looks the handler up and, when there
// is none, makes this program it. Says in the log what it found and did; a
// folder it cannot write is logged and nothing else happens.
void register_link_handler();

}  // namespace app
