// The desktop's choice of handler is read here file by file, the way GLib
// reads `mimeapps.list`, the entries and `mimeinfo.cache`, because the
// program itself does not link GLib (only its desktop module does).
#include "app/link_handler.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "app/autostart.hpp"
#include "app/link_handler_entry.inc"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "store/data_guard.hpp"

namespace app {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view default_group = "Default Applications";
constexpr std::string_view added_group = "Added Associations";
constexpr std::string_view removed_group = "Removed Associations";
constexpr std::string_view cache_group = "MIME Cache";
constexpr std::string_view entry_group = "Desktop Entry";
constexpr std::string_view exec_placeholder = "@QUELLON_DESKTOP_EXEC@";
constexpr const char* mimeapps_name = "mimeapps.list";

// Entries are readable by all, as the desktop's own are; a new
// `mimeapps.list` is too, as the desktop writes it.
constexpr mode_t shared_file_mode = 0644;

// How long a writer waits for another writer of this program to let go of
// the folder: one write of a small file, however slow the disk.
constexpr auto lock_wait = std::chrono::seconds(10);

// Subfolders of an applications folder the desktop names entries from
// ("sub/x.desktop" is "sub-x.desktop"); deeper ones are not looked into.
constexpr int entry_folder_depth = 8;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_left(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trim_right(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// One line of a key file, as GLib reads it.
struct KeyLine {
  enum Kind { other, group, key, invalid } kind = other;  // other: blank or comment
  std::string_view name;                                  // the group's or the key's
  std::string_view value;                                 // a key's, escapes not undone
};

// `line` without its line break.
KeyLine read_key_line(std::string_view line) {
  const std::string_view s = trim_left(line);
  if (s.empty() || s.front() == '#') return {};
  if (s.front() == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos || s.substr(close + 1).find_first_not_of(" \t\r") != std::string_view::npos)
      return {KeyLine::invalid};
    return {KeyLine::group, s.substr(1, close - 1)};
  }
  const auto eq = s.find('=');
  if (eq == std::string_view::npos || eq == 0) return {KeyLine::invalid};
  return {KeyLine::key, trim_right(s.substr(0, eq)), trim_left(trim_right(s.substr(eq + 1)))};
}

// Calls `each(line, with_break)` for every line of `text`.
template <class F>
void each_line(std::string_view text, F each) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view whole = text.substr(pos, end - pos);
    std::string_view line = whole;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    each(line, whole);
    pos = end;
  }
}

// A key file's groups; a group written twice is one group, and a key written
// twice keeps its last value, as GLib reads it.
struct KeyFile {
  std::string first_group;
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> groups;

  std::optional<std::string_view> get(std::string_view group, std::string_view key) const {
    auto g = groups.find(group);
    if (g == groups.end()) return std::nullopt;
    auto k = g->second.find(key);
    if (k == g->second.end()) return std::nullopt;
    return k->second;
  }
};

// Nothing for a file the desktop ignores whole: invalid UTF-8, a line that is
// none of a blank, a comment, a group or a key, or a key before any group.
std::optional<KeyFile> parse_key_file(std::string_view text) {
  if (!base::utf8::is_valid(text)) return std::nullopt;
  KeyFile file;
  bool valid = true;
  std::map<std::string, std::string, std::less<>>* keys = nullptr;
  each_line(text, [&](std::string_view line, std::string_view) {
    const KeyLine l = read_key_line(line);
    if (l.kind == KeyLine::invalid || (l.kind == KeyLine::key && !keys)) valid = false;
    if (!valid) return;
    if (l.kind == KeyLine::group) {
      if (!keys) file.first_group = std::string(l.name);
      keys = &file.groups[std::string(l.name)];
    } else if (l.kind == KeyLine::key) {
      (*keys)[std::string(l.name)] = std::string(l.value);
    }
  });
  if (!valid) return std::nullopt;
  return file;
}

// A key's value with its escapes undone: \s, \n, \t, \r and \\ (\; too,
// within a list).
std::string unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    constexpr std::string_view escaped = "sntr\\;", meant = " \n\t\r\\;";
    const char c = value[++i];
    if (auto at = escaped.find(c); at != std::string_view::npos) {
      out.push_back(meant[at]);
    } else {
      out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

// A list value: items ended by ";" ("\;" is none), each unescaped; empty
// ones left out, as they name nothing.
std::vector<std::string> string_list(std::string_view value) {
  std::vector<std::string> items;
  std::string item;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      item.push_back(value[i]);
      item.push_back(value[++i]);
    } else if (value[i] == ';') {
      if (!item.empty()) items.push_back(unescape(item));
      item.clear();
    } else {
      item.push_back(value[i]);
    }
  }
  if (!item.empty()) items.push_back(unescape(item));
  return items;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Appends the items not yet there and not in `unless`.
void add_new(std::vector<std::string>& list, const std::vector<std::string>& items,
             const std::vector<std::string>& unless = {}) {
  for (const auto& item : items)
    if (!contains(list, item) && !contains(unless, item)) list.push_back(item);
}

// A program as the desktop finds one: a name with a slash as it is, any
// other on PATH; an executable that is not a folder.
std::optional<fs::path> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  auto found = base::find_in_path(name);
  struct stat st;
  if (!found || ::stat(found->c_str(), &st) != 0 || S_ISDIR(st.st_mode) || ::access(found->c_str(), X_OK) != 0)
    return std::nullopt;
  return found;
}

// One folder the desktop reads: what its lists say about one type and, for
// an applications folder, the entries it holds by desktop id.
struct ChoiceFolder {
  std::map<std::string, fs::path> entries;
  std::vector<std::string> defaults, additions, removals;
};

void scan_entries(const fs::path& folder, const std::string& prefix, int depth, std::map<std::string, fs::path>& out) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind;
    if (it->is_directory(kind)) {
      if (depth > 0) scan_entries(it->path(), prefix + name + "-", depth - 1, out);
    } else if (name.size() > 8 && name.ends_with(".desktop")) {
      out.emplace(prefix + name, it->path());
    }
  }
}

std::optional<KeyFile> read_key_file(const fs::path& path) {
  auto text = base::fs::read_file(path);
  if (!text) return std::nullopt;
  return parse_key_file(*text);
}

ChoiceFolder read_choice_folder(const fs::path& path, bool applications, const std::vector<std::string>& desktops,
                                std::string_view type) {
  ChoiceFolder f;
  if (applications) scan_entries(path, "", entry_folder_depth, f.entries);
  struct ListFile {
    std::string name;
    std::string_view added;
    bool removals;
  };
  // In the order of their weight; the desktop-specific lists first.
  std::vector<ListFile> files;
  for (const auto& desktop : desktops) files.push_back({desktop + "-" + mimeapps_name, added_group, true});
  files.push_back({mimeapps_name, added_group, true});
  if (applications) {
    files.push_back({"defaults.list", added_group, false});
    files.push_back({"mimeinfo.cache", cache_group, true});
  }
  for (const auto& file : files) {
    auto keys = read_key_file(path / file.name);
    if (!keys) continue;
    auto list = [&](std::string_view group) {
      auto value = keys->get(group, type);
      return value ? string_list(*value) : std::vector<std::string>{};
    };
    add_new(f.defaults, list(default_group));
    add_new(f.additions, list(file.added), f.removals);
    if (file.removals) add_new(f.removals, list(removed_group), f.additions);
  }
  return f;
}

// The entry at `path` as a program the desktop would start: a "Desktop
// Entry" first, of type Application, whose TryExec and Exec programs exist.
std::optional<LinkHandler> load_handler(const std::string& id, const fs::path& path) {
  auto keys = read_key_file(path);
  if (!keys || keys->first_group != entry_group) return std::nullopt;
  auto type = keys->get(entry_group, "Type");
  if (!type || unescape(*type) != "Application") return std::nullopt;
  if (auto try_exec = keys->get(entry_group, "TryExec"); try_exec && !try_exec->empty())
    if (!find_program(unescape(*try_exec))) return std::nullopt;
  LinkHandler handler{id, path, {}};
  if (auto exec = keys->get(entry_group, "Exec"); exec && !exec->empty()) {
    auto program = exec_program(*exec);
    auto found = program ? find_program(*program) : std::nullopt;
    if (!found) return std::nullopt;
    handler.program = *found;
  }
  return handler;
}

// The pieces of a colon-separated list, empty ones left out.
std::vector<std::string> colon_list(std::string_view list) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < list.size();) {
    auto end = list.find(':', start);
    if (end == std::string_view::npos) end = list.size();
    if (end > start) out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The folders of an XDG list variable, `fallback` when it is unset or empty;
// relative ones are ignored.
std::vector<fs::path> system_folders(const char* variable, const char* fallback) {
  std::string list = base::fs::env(variable).value_or("");
  if (list.empty()) list = fallback;
  std::vector<fs::path> out;
  for (const auto& folder : colon_list(list))
    if (fs::path(folder).is_absolute()) out.emplace_back(folder);
  return out;
}

// Holds the exclusive lock of a folder while it lives.
class FolderLock {
 public:
  static base::Result<FolderLock> take(int dir_fd) {
    const auto until = std::chrono::steady_clock::now() + lock_wait;
    while (::flock(dir_fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) return base::err(base::fs::errno_text(errno));
      if (std::chrono::steady_clock::now() > until) return base::err("another writer holds the folder");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return FolderLock(dir_fd);
  }
  FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

struct ListContent {
  std::string text;
  mode_t mode = shared_file_mode;
};

// `name` in the folder, read through a link as the desktop reads it; a
// missing file is an empty one.
base::Result<ListContent> read_list(int dir_fd, const char* name) {
  base::fs::Fd file(::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    if (errno == ENOENT) return ListContent{};
    return base::err(base::fs::errno_text(errno));
  }
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return base::err(base::fs::errno_text(errno));
  if (!S_ISREG(st.st_mode)) return base::err(base::fs::not_a_regular_file);
  auto text = base::fs::read_fd(file.get());
  if (!text) return base::err(text.error());
  return ListContent{std::move(*text), static_cast<mode_t>(st.st_mode & 07777)};
}

}  // namespace

std::optional<DesktopFolders> desktop_folders() {
  auto config = xdg_user_folder("XDG_CONFIG_HOME", ".config");
  auto data = xdg_user_folder("XDG_DATA_HOME", ".local/share");
  if (!config || !data) return std::nullopt;
  DesktopFolders f;
  f.config.push_back(*config);
  for (auto& folder : system_folders("XDG_CONFIG_DIRS", "/etc/xdg")) f.config.push_back(folder);
  f.applications.push_back(*data / "applications");
  for (auto& folder : system_folders("XDG_DATA_DIRS", "/usr/local/share/:/usr/share/"))
    f.applications.push_back(folder / "applications");
  for (auto desktop : colon_list(base::fs::env("XDG_CURRENT_DESKTOP").value_or(""))) {
    std::transform(desktop.begin(), desktop.end(), desktop.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    f.desktops.push_back(std::move(desktop));
  }
  return f;
}

std::optional<LinkHandler> default_handler(const DesktopFolders& folders, std::string_view type) {
  std::vector<ChoiceFolder> all;
  for (const auto& path : folders.config) all.push_back(read_choice_folder(path, false, folders.desktops, type));
  for (const auto& path : folders.applications) all.push_back(read_choice_folder(path, true, folders.desktops, type));
  // Every folder's defaults come first, then the entries that declare the
  // type, less those a more important folder removed. An entry that a more
  // important folder has under the same id stands for it there.
  std::vector<std::string> candidates;
  for (const auto& f : all) add_new(candidates, f.defaults);
  std::vector<std::string> removed;
  for (std::size_t i = 0; i < all.size(); ++i) {
    auto masked = [&](const std::string& id) {
      return std::any_of(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(i),
                         [&](const ChoiceFolder& f) { return f.entries.count(id) != 0; });
    };
    for (const auto& id : all[i].additions)
      if (!masked(id) && !contains(removed, id) && !contains(candidates, id)) candidates.push_back(id);
    for (const auto& id : all[i].removals)
      if (!masked(id) && !contains(removed, id) && !contains(candidates, id)) removed.push_back(id);
  }
  // The first that loads wins; an id that does not load in one folder may in
  // a less important one.
  for (const auto& id : candidates)
    for (const auto& f : all) {
      auto entry = f.entries.find(id);
      if (entry == f.entries.end()) continue;
      if (auto handler = load_handler(id, entry->second)) return handler;
    }
  return std::nullopt;
}

std::optional<std::string> exec_program(std::string_view exec_value) {
  // The desktop parses the unescaped value as a shell would its words.
  const std::string exec = unescape(exec_value);
  std::string word;
  std::size_t i = exec.find_first_not_of(" \t\n");
  if (i == std::string::npos) return std::nullopt;
  for (; i < exec.size(); ++i) {
    const char c = exec[i];
    if (c == ' ' || c == '\t' || c == '\n') break;
    if (c == '\\') {
      if (++i == exec.size()) return std::nullopt;
      word.push_back(exec[i]);
    } else if (c == '\'') {
      auto close = exec.find('\'', i + 1);
      if (close == std::string::npos) return std::nullopt;
      word += exec.substr(i + 1, close - i - 1);
      i = close;
    } else if (c == '"') {
      for (++i;; ++i) {
        if (i == exec.size()) return std::nullopt;
        if (exec[i] == '"') break;
        if (exec[i] == '\\' && i + 1 < exec.size() &&
            std::string_view("\"`$\\\n").find(exec[i + 1]) != std::string_view::npos)
          ++i;
        word.push_back(exec[i]);
      }
    } else {
      word.push_back(c);
    }
  }
  return word;
}

std::string with_default_application(std::string_view text, std::string_view type, std::string_view id) {
  const std::string line = fmt::format("{}={}", type, id);
  std::string out;
  bool in_defaults = false;
  bool found = false;
  std::size_t insert_at = std::string::npos;  // after the defaults group's last key
  each_line(text, [&](std::string_view content, std::string_view whole) {
    const KeyLine l = read_key_line(content);
    if (l.kind == KeyLine::group) in_defaults = l.name == default_group;
    const bool ours = in_defaults && l.kind == KeyLine::key && l.name == type;
    if (ours && string_list(l.value) != std::vector<std::string>{std::string(id)}) {
      // The key's line alone changes, its line break kept.
      out += line;
      out += whole.substr(content.size());
    } else {
      out += whole;
    }
    found = found || ours;
    if (in_defaults && (l.kind == KeyLine::group || l.kind == KeyLine::key)) insert_at = out.size();
  });
  if (found) return out;
  if (insert_at != std::string::npos) {
    // A last line without its break gets one before the new key.
    const bool broken = insert_at > 0 && out[insert_at - 1] != '\n';
    out.insert(insert_at, (broken ? "\n" : "") + line + (broken ? "" : "\n"));
    return out;
  }
  if (!out.empty()) out += out.back() == '\n' ? "\n" : "\n\n";
  return out + fmt::format("[{}]\n{}\n", default_group, line);
}

base::Status<> set_default_application(const fs::path& folder, std::string_view type, std::string_view id) {
  if (auto made = base::fs::create_dirs(folder); !made) return made;
  base::fs::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return base::err(base::fs::errno_text(errno));
  // Two starts of this program at once take turns, each reading what the
  // other wrote; the lock is the folder's own, so no file is added for it.
  auto lock = FolderLock::take(dir.get());
  if (!lock) return base::err(lock.error());
  auto current = read_list(dir.get(), mimeapps_name);
  if (!current) return base::err(current.error());
  const std::string next = with_default_application(current->text, type, id);
  if (next == current->text) return base::ok_status();
  return store::atomic_write_text_at(dir.get(), mimeapps_name, next, current->mode);
}

base::Result<std::string> link_handler_entry_text(const fs::path& program) {
  auto exec = desktop_exec_value(program.native());
  if (!exec) return base::err(exec.error());
  std::string text(generated::installed_entry_template);
  const auto at = text.find(exec_placeholder);
  if (at == std::string::npos) return base::err("the entry template names no program");
  return text.replace(at, exec_placeholder.size(), *exec);
}

void register_link_handler() {
  auto fail = [](const std::string& why) {
    base::log::warn(fmt::format("[deep link] quellon: links reach no program: {}", why));
  };
  auto folders = desktop_folders();
  if (!folders) return fail("neither the XDG user folders nor HOME are set");
  if (auto handler = default_handler(*folders, link_handler_type)) {
    base::log::info(fmt::format("[deep link] quellon: links open {} ({}); left as it is", handler->id,
                                base::fs::lossy(handler->entry)));
    return;
  }
  const fs::path program = base::fs::executable_path();
  if (program.empty()) return fail("the path of the running program is unknown");
  auto text = link_handler_entry_text(program);
  if (!text) return fail(text.error());
  const fs::path entry = folders->applications.front() / link_handler_id;
  // A new file renamed over the name: a link planted there is replaced.
  if (auto written = store::atomic_write_text(entry, *text, shared_file_mode); !written)
    return fail(fmt::format("{}: {}", base::fs::lossy(entry), written.error()));
  const fs::path config = folders->config.front();
  if (auto set = set_default_application(config, link_handler_type, link_handler_id); !set)
    return fail(fmt::format("{}: {}", base::fs::lossy(config / mimeapps_name), set.error()));
  base::log::info(fmt::format("[deep link] quellon: links now open this program: {}, the default in {}",
                              base::fs::lossy(entry), base::fs::lossy(config / mimeapps_name)));
}

}  // namespace app
