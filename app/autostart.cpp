/*
 * Keeps launch at login as an XDG autostart desktop entry plus the stored launch_at_login setting.
 * desktop_exec_value and autostart_entry_text build the entry, enable_autostart writes it
 * atomically and disable_autostart removes it. A freshly written entry has no bundle tag, so each
 * writer is followed by tag_launch_agent_plist, which adds the tag only to an entry naming the
 * running program. set_launch_at_login changes the entry before storing the choice, and
 * apply_launch_at_login_default acts only while no choice is stored.
 */
#include "app/autostart.hpp"

#include <system_error>

#include "base/fs.hpp"
#include "store/data_guard.hpp"
#include "store/event_log.hpp"
#include "store/settings.hpp"

namespace app {

namespace {

constexpr std::string_view entry_tag_key = "X-AssociatedBundleIdentifiers=";
constexpr std::string_view entry_group = "[Desktop Entry]";

// Characters that make the desktop's argument parser need a quoted argument.
constexpr std::string_view reserved_chars = " \t\"'\\><~|&;$*?#()`";

// Desktop entries are readable by all, as the desktop's own are.
constexpr mode_t entry_mode = 0644;

std::string entry_tag() { return std::string(entry_tag_key) + bundle_identifier + "\n"; }

// Offset just past the line that starts at `pos`.
std::size_t next_line(std::string_view text, std::size_t pos) {
  auto nl = text.find('\n', pos);
  return nl == std::string_view::npos ? text.size() : nl + 1;
}

}  // namespace

std::optional<std::filesystem::path> xdg_user_folder(const char* variable, const char* below_home) {
  auto xdg = base::fs::env(variable);
  if (xdg && std::filesystem::path(*xdg).is_absolute()) return std::filesystem::path(*xdg);
  auto home = base::fs::env("HOME");
  if (!home || home->empty()) return std::nullopt;
  return std::filesystem::path(*home) / below_home;
}

std::optional<std::filesystem::path> autostart_entry_path() {
  auto config = xdg_user_folder("XDG_CONFIG_HOME", ".config");
  if (!config) return std::nullopt;
  return *config / "autostart" / autostart_file_name;
}

base::Result<std::string> desktop_exec_value(std::string_view program) {
  if (program.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
    return base::err("the program path cannot be written into a desktop entry");
  std::string arg;
  // One reserved character anywhere quotes the whole path.
  bool quote = program.find_first_of(reserved_chars) != std::string_view::npos;
  if (quote) arg.push_back('"');
  for (char c : program) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg.push_back('\\');
    // A percent would start a field code, so it is doubled with or without quotes:
    // /opt/50%/quellon becomes /opt/50%%/quellon.
    if (c == '%') arg.push_back('%');
    arg.push_back(c);
  }
  if (quote) arg.push_back('"');
  // The key's value is itself a string with backslash escapes.
  std::string value;
  // This pass doubles every backslash, those added above included: /opt/a"b$c/q becomes
  // "/opt/a\"b\$c/q" after the first pass and "/opt/a\\"b\\$c/q" after this one.
  for (char c : arg) {
    if (c == '\\') value.push_back('\\');
    value.push_back(c);
  }
  return value;
}

base::Result<std::string> autostart_entry_text(const std::filesystem::path& program) {
  auto exec = desktop_exec_value(program.native());
  if (!exec) return base::err(exec.error());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quellon\n"
         "Exec=" + *exec + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

base::Status<> enable_autostart() {
  auto path = autostart_entry_path();
  if (!path) return base::err("neither XDG_CONFIG_HOME nor HOME is set");
  auto exe = base::fs::executable_path();
  if (exe.empty()) return base::err("the path of the running program is unknown");
  auto text = autostart_entry_text(exe);
  if (!text) return base::err(text.error());
  // A new file renamed over the name: a link or a second name of another
  // file planted there is replaced, never written through.
  return store::atomic_write_text(*path, *text, entry_mode);
}

base::Status<> disable_autostart() {
  auto path = autostart_entry_path();
  if (!path) return base::err("neither XDG_CONFIG_HOME nor HOME is set");
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec) return base::err(path->string() + ": " + ec.message());
  return base::ok_status();
}

base::Result<bool> autostart_enabled() {
  auto path = autostart_entry_path();
  if (!path) return base::err("neither XDG_CONFIG_HOME nor HOME is set");
  return base::fs::exists_no_follow(*path);
}

std::optional<std::string> tag_autostart_entry_text(std::string_view text, std::string_view own_marker) {
  // Ownership means the escaped program path appears anywhere in the text, and any existing tag
  // line prevents a second one.
  if (text.find(own_marker) == std::string_view::npos) return std::nullopt;
  if (text.find(entry_tag_key) != std::string_view::npos) return std::nullopt;
  // The group runs from its header line to the next header or the end.
  std::optional<std::size_t> group_end;
  // group_end stays unset until a line starting with the group header is seen. After that, each
  // following non-header line, blank ones included, moves it past that line, and the next header
  // ends the scan.
  for (std::size_t pos = 0; pos < text.size(); pos = next_line(text, pos)) {
    auto line = text.substr(pos, next_line(text, pos) - pos);
    if (!line.empty() && line[0] == '[') {
      if (group_end) break;
      if (line.substr(0, entry_group.size()) == entry_group) group_end = next_line(text, pos);
    } else if (group_end) {
      group_end = next_line(text, pos);
    }
  }
  if (!group_end) return std::nullopt;
  std::string out(text.substr(0, *group_end));
  // An unterminated last line gets its newline here so the tag starts a line of its own.
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  return out + entry_tag() + std::string(text.substr(*group_end));
}

void tag_launch_agent_plist() {
  auto path = autostart_entry_path();
  if (!path) return;
  auto text = base::fs::read_file(*path);
  // Every early return leaves the file untouched.
  if (!text) return;
  auto exe = base::fs::executable_path();
  if (exe.empty()) return;
  // The entry names the program in its escaped form.
  auto marker = desktop_exec_value(exe.native());
  if (!marker) return;
  auto tagged = tag_autostart_entry_text(*text, *marker);
  if (!tagged) return;
  if (store::atomic_write_text(*path, *tagged, entry_mode)) store::app_lifecycle_log("launch_agent_tagged");
}

base::Status<> set_launch_at_login(bool enabled) {
  if (enabled) {
    if (auto on = enable_autostart(); !on) return on;
    // Runs after enabling because the entry just written is untagged; a tagging failure does not
    // fail the call.
    tag_launch_agent_plist();
  } else if (auto off = disable_autostart(); !off) {
    return off;
  }
  // Reached only after the entry changed, so a failed switch leaves the stored choice as it was.
  return store::update_settings([&](store::AppSettings& s) { s.launch_at_login = enabled; });
}

bool get_launch_at_login() {
  auto enabled = autostart_enabled();
  return enabled && *enabled;
}

void apply_launch_at_login_default(bool installed) {
  if (!installed) return;
  tag_launch_agent_plist();
  auto settings = store::load_settings();
  // launch_at_login is optional: any stored value, true or false, is the user's choice and ends
  // here, as does a settings load error.
  if (!settings || settings->launch_at_login) return;
  // The outcome is stored, so a failed enable records false and is not retried at later starts.
  bool enabled = enable_autostart().ok();
  (void)store::update_settings([&](store::AppSettings& s) { s.launch_at_login = enabled; });
  // Tags the entry this enable just wrote; the first call only covers a left-over one.
  tag_launch_agent_plist();
}

}  // namespace app
