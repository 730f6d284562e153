/*
 * Resolves the project root, the data folder and the output folder on every call, creating folders
 * as it goes. On an installed run it first copies an older layout's data into the new root. Both
 * recursive copies share one walk, `walk_copy`, which makes the destination and hands each entry
 * to a per-entry rule; the two copies differ in how they treat symbolic links.
 */
#include "base/paths.hpp"

#include <system_error>

#include "base/fs.hpp"
#include "base/utf8.hpp"

namespace base::paths {
namespace {

// Folder-creation errors are ignored here on purpose: the first real read or
// write inside the folder reports the problem to the user.
void ensure_dir(const fs::path& dir) { (void)base::fs::create_dirs(dir); }

bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  // `exists` follows links, so a link whose target is gone counts as absent here, unlike
  // `exists_no_follow` below.
  return fs::exists(p, ec);
}

// Copies the data folder of an older layout into the current place, once.
// The old folder is left untouched.
void legacy_move(const fs::path& home, const fs::path& root) {
  // A data folder already at the new root, even one reached through a link, ends the move, so the
  // copy runs only until one exists.
  if (exists_following_links(root / "data")) return;
  const fs::path legacy = home / "Documents" / "quellon";
  if (base::fs::exists_no_follow(legacy / "data")) (void)copy_dir_recursive(legacy / "data", root / "data");
  // .env is copied only when the new root has none, so an existing file is kept; a copy error is
  // dropped.
  if (base::fs::exists_no_follow(legacy / ".env") && !base::fs::exists_no_follow(root / ".env")) {
    std::error_code ec;
    fs::copy_file(legacy / ".env", root / ".env", ec);
  }
}

template <class Walk>
base::Status<> walk_copy(const fs::path& source, const fs::path& destination, Walk&& per_entry) {
  if (auto made = base::fs::create_dirs(destination); !made) return made;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return base::err(ec.message());
  // An error from the increment is checked on the next pass or, if the loop has ended, after it.
  for (const auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) return base::err(ec.message());
    const fs::path target = destination / it->path().filename();
    if (auto r = per_entry(it->path(), target); !r) return r;
  }
  if (ec) return base::err(ec.message());
  return base::ok_status();
}

base::Status<> copy_file_replacing(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Overwriting means that copying into a folder that already holds the files refreshes them.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return base::err(ec.message());
  return base::ok_status();
}

}  // namespace

fs::path project_root() {
  if (is_bundled_app()) {
    const fs::path home = home_dir();
    const fs::path root = home / ".quellon";
    ensure_dir(root);
    legacy_move(home, root);
    return root;
  }
  return base::app_location::development_root();
}

fs::path data_dir() {
  // Absolute whatever it is built from (a setting, HOME): the program's
  // children start in other folders and must find the same place.
  const auto configured = base::fs::env("QUELLON_DATA_DIR");
  const fs::path dir = base::fs::absolute_setting(configured ? fs::path(*configured) : project_root() / "data");
  ensure_dir(dir);
  return dir;
}

fs::path output_dir() {
  fs::path dir = output_dir_spelled();
  ensure_dir(dir);
  return dir;
}

fs::path output_dir_spelled() { return data_dir() / output_folder_name; }

bool output_folder_missing() {
  const fs::path dir = output_dir_spelled();
  std::error_code ec;
  // symlink_status looks at the link itself, so a plain folder or no entry at all does not count
  // as missing.
  if (!fs::is_symlink(fs::symlink_status(dir, ec))) return false;
  // status follows the link, so only a link with no existing target answers true.
  return !fs::exists(fs::status(dir, ec));
}

base::Status<> copy_dir_recursive(const fs::path& source, const fs::path& destination) {
  return walk_copy(source, destination, [](const fs::path& entry, const fs::path& target) -> base::Status<> {
    std::error_code ec;
    // A link to a folder reports its type as symlink, not directory, so it goes to
    // copy_file_replacing rather than being walked.
    const auto type = fs::symlink_status(entry, ec).type();
    if (ec) return base::err(ec.message());
    if (type == fs::file_type::directory) return copy_dir_recursive(entry, target);
    return copy_file_replacing(entry, target);
  });
}

base::Status<> copy_dir_recursive_simple(const fs::path& source, const fs::path& destination) {
  return walk_copy(source, destination, [](const fs::path& entry, const fs::path& target) -> base::Status<> {
    std::error_code ec;
    const auto type = fs::symlink_status(entry, ec).type();
    if (ec) return base::err(ec.message());
    if (type == fs::file_type::symlink) {
      fs::path link = fs::read_symlink(entry, ec);
      // A link that cannot be read is skipped instead of stopping the walk.
      if (ec) return base::ok_status();
      if (link.is_relative()) {
        const fs::path parent = entry.parent_path();
        // A relative target is resolved from the link's own folder: for example, `a/l -> f` is
        // looked up as `a/f`.
        link = (parent.empty() ? fs::path(".") : parent) / link;
      }
      if (!fs::is_regular_file(link, ec)) return base::ok_status();
      return copy_file_replacing(link, target);
    }
    if (type == fs::file_type::directory) return copy_dir_recursive_simple(entry, target);
    return copy_file_replacing(entry, target);
  });
}

std::string get_data_dir() { return base::fs::lossy(data_dir()); }

base::Result<std::string> get_output_dir() {
  const fs::path dir = output_dir();
  // A path that is not valid UTF-8 gets this error rather than a lossy text.
  if (!base::utf8::is_valid(dir.native())) return base::err("出力ディレクトリのパスを取得できませんでした。");
  return dir.string();
}

}  // namespace base::paths
