#include "base/confine.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "base/app_location.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"

namespace base {

namespace stdfs = std::filesystem;

namespace {

// True when `inner` equals `root` or continues it component by component
// (both resolved, so neither holds ".", ".." or a trailing separator).
bool starts_with(const stdfs::path& inner, const stdfs::path& root) {
  auto i = inner.begin();
  for (const auto& part : root) {
    if (i == inner.end() || *i != part) return false;
    ++i;
  }
  return true;
}

std::optional<stdfs::path> resolved(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path out = stdfs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

std::atomic<bool> openat2_allowed{true};

// The part of `inner` below `root`; both resolved, `inner` known to start with `root`.
stdfs::path below(const stdfs::path& inner, const stdfs::path& root) {
  stdfs::path rest;
  auto i = inner.begin();
  for (auto r = root.begin(); r != root.end(); ++r) ++i;
  for (; i != inner.end(); ++i) rest /= *i;
  return rest.empty() ? stdfs::path(".") : rest;
}

}  // namespace

void set_openat2_allowed(bool allowed) { openat2_allowed = allowed; }

namespace {

// The part of `path` below `root` as spelled, when `path` continues `root`
// component by component with plain names (no ".", "..", or empty part);
// nothing otherwise.
std::optional<stdfs::path> plainly_below(const stdfs::path& path, const stdfs::path& root) {
  if (!path.is_absolute() || !root.is_absolute()) return std::nullopt;
  auto i = path.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;  // a trailing separator
    if (i == path.end() || *i != part) return std::nullopt;
    ++i;
  }
  stdfs::path rest;
  for (; i != path.end(); ++i) {
    if (i->empty() || *i == "." || *i == "..") return std::nullopt;
    rest /= *i;
  }
  if (rest.empty()) return std::nullopt;
  return rest;
}

long openat2_beneath(int dir, const stdfs::path& rest, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, dir, rest.c_str(), &how, sizeof how);
  } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
  return fd;
}

// Opens the resolved `target` below the resolved `base` (`target` known to
// lie beneath it): below the folder's descriptor, or, without openat2, the
// check of `confine_existing` and the resolved path without a final link.
base::Result<base::fs::Fd, int> open_resolved_beneath(const stdfs::path& target, const stdfs::path& base, int flags) {
  const stdfs::path rest = below(target, base);
  if (openat2_allowed) {
    base::fs::Fd dir(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return base::err(errno);
    const long fd = openat2_beneath(dir.get(), rest, flags);
    if (fd >= 0) return base::fs::Fd(static_cast<int>(fd));
    if (errno == EXDEV) return base::err(EACCES);
    if (errno != ENOSYS && errno != EPERM) return base::err(errno);
  }
  std::error_code ec;
  auto checked = confine_existing(target, base);
  if (!checked) return base::err(stdfs::exists(target, ec) ? EACCES : ENOENT);
  base::fs::Fd fd(::open(checked->c_str(), flags | O_NOFOLLOW));
  if (!fd) return base::err(errno);
  return fd;
}

base::Result<base::fs::Fd, int> regular_only(base::Result<base::fs::Fd, int> fd) {
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::err(errno);
  if (S_ISDIR(st.st_mode)) return base::err(EISDIR);
  if (!S_ISREG(st.st_mode)) return base::err(EINVAL);
  return fd;
}

constexpr int read_flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

}  // namespace

base::Result<base::fs::Fd, int> open_beneath_any(const stdfs::path& path, std::span<const stdfs::path> roots,
                                                 int flags) {
  flags |= O_CLOEXEC;
  if (path.empty()) return base::err(ENOENT);
  // The common case, a path spelled below a root as the root is spelled,
  // opened below the root's descriptor without resolving either first: a
  // search opens thousands of files, and resolving costs a system call per
  // component of each. The kernel still refuses every step out of the root.
  // Anything else it refuses (an absolute link that stays inside, a final
  // link that O_NOFOLLOW stops, a root below another reached through a link)
  // is decided by the resolving route below.
  if (openat2_allowed) {
    for (const auto& root : roots) {
      auto rest = plainly_below(path, root);
      if (!rest) continue;
      base::fs::Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!dir) continue;
      const long fd = openat2_beneath(dir.get(), *rest, flags);
      if (fd >= 0) return base::fs::Fd(static_cast<int>(fd));
    }
  }
  std::vector<stdfs::path> bases;
  for (const auto& root : roots) {
    if (auto base = resolved(root)) bases.push_back(std::move(*base));
  }
  if (bases.empty()) return base::err(EACCES);
  // The path as the UI spells it may reach a root through a link; resolving
  // it only finds the name below the root. The open that counts is the one
  // below the root's descriptor.
  std::error_code ec;
  const stdfs::path target = stdfs::weakly_canonical(path, ec);
  if (ec) return base::err(ENOENT);
  for (const auto& base : bases) {
    if (starts_with(target, base)) return open_resolved_beneath(target, base, flags);
  }
  return base::err(stdfs::exists(target, ec) ? EACCES : ENOENT);
}

base::Result<base::fs::Fd, int> open_beneath(const stdfs::path& path, const stdfs::path& root, int flags) {
  return open_beneath_any(path, std::span<const stdfs::path>(&root, 1), flags);
}

base::Result<base::fs::Fd, int> open_regular_beneath(const stdfs::path& path, const stdfs::path& root) {
  return regular_only(open_beneath(path, root, read_flags));
}

namespace {

constexpr const char* relink_advice = "録音と議事録のためだけのフォルダにリンクし直してください。";

// Logs a refusal when it differs from the last one logged: the rule is
// consulted on every read, and one line says it.
void log_refusal(const std::string& why) {
  static std::mutex mutex;
  static std::string last;
  std::lock_guard lock(mutex);
  if (why == last) return;
  last = why;
  base::log::warn("[data-rule] the output folder is not read or written: " + why);
}

}  // namespace

std::optional<std::string> output_root_refusal(const stdfs::path& data_folder) {
  const stdfs::path output = data_folder / base::paths::output_folder_name;
  // A real folder in the data folder is one of its own subfolders; only a
  // link can lead anywhere else, and only then is anything resolved.
  struct stat st {};
  if (::lstat(output.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  const auto target = resolved(output);
  if (!target) return std::nullopt;
  if (*target == target->root_path())
    return std::string("出力フォルダのリンク先がルートフォルダ (/) のため、使えません。") + relink_advice;
  if (const auto home = resolved(base::app_location::home_dir()); home && *target == *home)
    return std::string("出力フォルダのリンク先がホームフォルダそのもののため、使えません。") + relink_advice;
  if (const auto data = resolved(data_folder); data && starts_with(*data, *target))
    return std::string("出力フォルダのリンク先がデータフォルダを含むフォルダのため、使えません。") + relink_advice;
  return std::nullopt;
}

std::optional<std::string> output_folder_unusable() {
  if (base::paths::output_folder_missing()) return std::string(base::paths::output_folder_missing_text);
  return output_root_refusal(base::paths::data_dir());
}

std::vector<stdfs::path> data_roots(const stdfs::path& data_folder) {
  if (auto why = output_root_refusal(data_folder)) {
    log_refusal(*why);
    return {data_folder};
  }
  return {data_folder, data_folder / base::paths::output_folder_name};
}

std::optional<stdfs::path> confine_to_data(const stdfs::path& path, const stdfs::path& data_folder) {
  if (path.empty()) return std::nullopt;
  auto target = resolved(path);
  if (!target) return std::nullopt;
  for (const auto& root : data_roots(data_folder)) {
    if (auto base = resolved(root); base && starts_with(*target, *base)) return target;
  }
  return std::nullopt;
}

base::Result<base::fs::Fd, int> open_in_data(const stdfs::path& path, const stdfs::path& data_folder, int flags) {
  return open_beneath_any(path, data_roots(data_folder), flags);
}

base::Result<base::fs::Fd, int> open_regular_in_data(const stdfs::path& path, const stdfs::path& data_folder) {
  return regular_only(open_in_data(path, data_folder, read_flags));
}

std::optional<stdfs::path> confine_existing(const stdfs::path& path, const stdfs::path& root) {
  if (path.empty()) return std::nullopt;
  auto target = resolved(path);
  auto base = resolved(root);
  if (!target || !base || !starts_with(*target, *base)) return std::nullopt;
  return target;
}

std::optional<stdfs::path> confine_new_file(const stdfs::path& path, const stdfs::path& folder) {
  if (path.empty() || !path.has_filename()) return std::nullopt;
  const stdfs::path name = path.filename();
  if (name == "." || name == "..") return std::nullopt;
  const stdfs::path parent = path.parent_path();
  auto where = resolved(parent.empty() ? stdfs::path(".") : parent);
  auto base = resolved(folder);
  if (!where || !base || *where != *base) return std::nullopt;
  return *base / name;
}

}  // namespace base
