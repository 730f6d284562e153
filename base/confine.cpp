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

std::optional<std::vector<stdfs::path>> parts_below(const stdfs::path& path, const stdfs::path& folder) {
  auto i = path.begin();
  for (const auto& part : folder) {
    if (part.empty()) continue;  // a trailing separator
    if (i == path.end() || *i != part) return std::nullopt;
    ++i;
  }
  return std::vector<stdfs::path>(i, path.end());
}

bool spelled_through(const stdfs::path& path, const stdfs::path& folder) {
  const auto parts = parts_below(path, folder);
  return parts && !parts->empty();
}

bool same_folder_lexically(const stdfs::path& a, const stdfs::path& b) {
  const auto parts = [](const stdfs::path& p) {
    std::vector<stdfs::path> out;
    for (const auto& part : p) {
      if (part.empty() || (part == "." && !out.empty())) continue;
      out.push_back(part);
    }
    return out;
  };
  return parts(a) == parts(b);
}

namespace {

// The part of `path` below `root` as spelled, when `path` continues `root`
// component by component with plain names (no ".", "..", or empty part),
// "." for the root itself; nothing otherwise.
std::optional<stdfs::path> plainly_below(const stdfs::path& path, const stdfs::path& root) {
  if (!path.is_absolute() || !root.is_absolute()) return std::nullopt;
  const auto parts = parts_below(path, root);
  if (!parts) return std::nullopt;
  stdfs::path rest;
  for (const auto& part : *parts) {
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    rest /= part;
  }
  if (rest.empty()) return stdfs::path(".");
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

// Opens the resolved `target` below the folder open as `base` (`target`
// known to lie beneath where it lies): below the folder's descriptor, or,
// without openat2, the check of `confine_existing` and the resolved path
// without a final link.
base::Result<base::fs::Fd, int> open_resolved_beneath(const stdfs::path& target, const OpenedRoot& base, int flags) {
  const stdfs::path rest = below(target, base.real());
  if (openat2_allowed) {
    const long fd = openat2_beneath(base.fd(), rest, flags);
    if (fd >= 0) return base::fs::Fd(static_cast<int>(fd));
    if (errno == EXDEV) return base::err(EACCES);
    if (errno != ENOSYS && errno != EPERM) return base::err(errno);
  }
  std::error_code ec;
  auto checked = confine_existing(target, base.real());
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

base::Result<OpenedRoot, int> OpenedRoot::of(const stdfs::path& folder) {
  base::fs::Fd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::err(errno);
  auto real = base::fs::place_of(fd.get());
  if (!real) return base::err(ENOENT);
  return OpenedRoot(std::move(fd), folder, std::move(*real));
}

base::Result<base::fs::Fd, int> OpenedRoot::open(const stdfs::path& path, int flags) const {
  const stdfs::path spelled = path.is_relative() && !path.empty() ? real_ / path : path;
  return open_beneath_any(spelled, std::span<const OpenedRoot>(this, 1), flags);
}

base::Result<base::fs::Fd, int> OpenedRoot::open_regular(const stdfs::path& path) const {
  return regular_only(open(path, read_flags));
}

base::Result<base::fs::Fd, int> open_regular_named(const stdfs::path& path, const OpenedRoot& folder) {
  if (spelled_through(path, folder.spelled())) return folder.open_regular(path);
  base::fs::Fd fd(::open(path.c_str(), read_flags | O_CLOEXEC));
  if (!fd) return base::err(errno);
  return regular_only(std::move(fd));
}

std::optional<std::string> OpenedRoot::entry_name(const stdfs::path& path) const {
  if (path.empty() || !path.has_filename()) return std::nullopt;
  const stdfs::path name = path.filename();
  if (name == "." || name == "..") return std::nullopt;
  const stdfs::path parent = path.parent_path();
  if (parent.empty()) return std::nullopt;
  if (same_folder_lexically(parent, spelled_) || same_folder_lexically(parent, real_)) return name.string();
  // Spelled otherwise: its folder, links followed, must be this very one.
  struct stat self {}, there {};
  if (::fstat(fd_.get(), &self) != 0 || ::stat(parent.c_str(), &there) != 0) return std::nullopt;
  if (self.st_dev != there.st_dev || self.st_ino != there.st_ino) return std::nullopt;
  return name.string();
}

base::Result<base::fs::Fd, int> open_beneath_any(const stdfs::path& path, std::span<const OpenedRoot> roots,
                                                 int flags) {
  flags |= O_CLOEXEC;
  if (path.empty()) return base::err(ENOENT);
  // The common case, a path spelled below a root as the root is spelled (or
  // where it lies), opened below the root's descriptor without resolving
  // anything first: a search opens thousands of files, and resolving costs a
  // system call per component of each. The kernel still refuses every step
  // out of the root. Anything else it refuses (an absolute link that stays
  // inside, a final link that O_NOFOLLOW stops, a root below another reached
  // through a link) is decided by the resolving route below.
  if (openat2_allowed) {
    for (const auto& root : roots) {
      auto rest = plainly_below(path, root.spelled());
      if (!rest) rest = plainly_below(path, root.real());
      if (!rest) continue;
      const long fd = openat2_beneath(root.fd(), *rest, flags);
      if (fd >= 0) return base::fs::Fd(static_cast<int>(fd));
    }
  }
  // The path as the UI spells it may reach a root through a link; resolving
  // it only finds the name below the root. The open that counts is the one
  // below the root's descriptor.
  std::error_code ec;
  const stdfs::path target = stdfs::weakly_canonical(path, ec);
  if (ec) return base::err(ENOENT);
  for (const auto& root : roots) {
    if (starts_with(target, root.real())) return open_resolved_beneath(target, root, flags);
  }
  return base::err(stdfs::exists(target, ec) ? EACCES : ENOENT);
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

// Why the folder open as `fd`, reached through the data folder's `output`
// link, is not to be used; checked on the opened folder itself (by device
// and inode), so what is checked is what is used.
std::optional<std::string> refusal_of_opened(int fd, const stdfs::path& data_folder) {
  struct stat self {};
  if (::fstat(fd, &self) != 0) return std::nullopt;
  const auto is_it = [&](const stdfs::path& place) {
    struct stat st {};
    return !place.empty() && ::stat(place.c_str(), &st) == 0 && st.st_dev == self.st_dev && st.st_ino == self.st_ino;
  };
  if (is_it("/")) return std::string("出力フォルダのリンク先がルートフォルダ (/) のため、使えません。") + relink_advice;
  if (is_it(base::app_location::home_dir()))
    return std::string("出力フォルダのリンク先がホームフォルダそのもののため、使えません。") + relink_advice;
  if (const auto data = resolved(data_folder)) {
    for (stdfs::path place = *data;; place = place.parent_path()) {
      if (is_it(place))
        return std::string("出力フォルダのリンク先がデータフォルダを含むフォルダのため、使えません。") + relink_advice;
      if (place == place.root_path() || place.parent_path() == place) break;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string OutputRootError::text() const { return reason.empty() ? base::fs::errno_text(error) : reason; }

base::Result<OpenedRoot, OutputRootError> open_output_root(const stdfs::path& data_folder) {
  const stdfs::path spelled = data_folder / base::paths::output_folder_name;
  // A real folder in the data folder is one of its own subfolders and is
  // used as it is; only a link can lead anywhere else.
  base::fs::Fd fd(::open(spelled.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd && errno == ENOENT) {
    (void)::mkdir(spelled.c_str(), base::fs::private_dir_mode);
    fd = base::fs::Fd(::open(spelled.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd) {
    const int error = errno;
    if (error != ENOTDIR && error != ELOOP) return base::err(OutputRootError{"", error});
    // A link: followed once, and what it led to is what is checked and used.
    fd = base::fs::Fd(::open(spelled.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) return base::err(OutputRootError{base::paths::output_folder_missing_text, ENOENT});
      return base::err(OutputRootError{"", errno});
    }
    if (auto why = refusal_of_opened(fd.get(), data_folder)) {
      log_refusal(*why);
      return base::err(OutputRootError{*why, EACCES});
    }
  }
  auto real = base::fs::place_of(fd.get());
  if (!real) return base::err(OutputRootError{"", ENOENT});
  return OpenedRoot(std::move(fd), spelled, std::move(*real));
}

base::Result<OpenedRoot, OutputRootError> open_output_root() { return open_output_root(base::paths::data_dir()); }

DataRoots open_data_roots(const stdfs::path& data_folder) {
  DataRoots out;
  if (auto data = OpenedRoot::of(data_folder)) out.roots.push_back(std::move(*data));
  if (auto output = open_output_root(data_folder)) {
    out.roots.push_back(std::move(*output));
  } else {
    out.output_error = std::move(output.error());
  }
  return out;
}

const OpenedRoot* DataRoots::output() const {
  if (output_error || roots.empty()) return nullptr;
  return &roots.back();
}

std::optional<std::string> DataRoots::output_reason() const {
  if (!output_error || output_error->reason.empty()) return std::nullopt;
  return output_error->reason;
}

base::Result<base::fs::Fd, int> DataRoots::open(const stdfs::path& path, int flags) const {
  if (roots.empty()) return base::err(path.empty() ? ENOENT : EACCES);
  // A path spelled through `output` is taken below the folder opened for
  // this use, never by looking the link up again: one swapped meanwhile
  // would refuse a path that was fine when the use began.
  if (const OpenedRoot* folder = output(); folder && path.is_absolute() && folder->spelled().is_absolute()) {
    if (const auto parts = parts_below(path, folder->spelled())) {
      stdfs::path rest;
      for (const auto& part : *parts)
        if (!part.empty()) rest /= part;
      auto opened = folder->open(rest.empty() ? stdfs::path(".") : rest, flags);
      if (opened || opened.error() != EACCES) return opened;
    }
  }
  return open_beneath_any(path, std::span<const OpenedRoot>(roots), flags);
}

base::Result<base::fs::Fd, int> DataRoots::open_regular(const stdfs::path& path) const {
  return regular_only(open(path, read_flags));
}

std::optional<stdfs::path> confine_to_data(const stdfs::path& path, const stdfs::path& data_folder) {
  // Where it lies is read from what the rule opened.
  auto opened = open_in_data(path, data_folder, O_PATH);
  if (!opened) return std::nullopt;
  return base::fs::place_of(opened->get());
}

base::Result<base::fs::Fd, int> open_in_data(const stdfs::path& path, const stdfs::path& data_folder, int flags) {
  return open_data_roots(data_folder).open(path, flags);
}

base::Result<base::fs::Fd, int> open_regular_in_data(const stdfs::path& path, const stdfs::path& data_folder) {
  return open_data_roots(data_folder).open_regular(path);
}

std::optional<stdfs::path> confine_existing(const stdfs::path& path, const stdfs::path& root) {
  if (path.empty()) return std::nullopt;
  auto target = resolved(path);
  auto base = resolved(root);
  if (!target || !base || !starts_with(*target, *base)) return std::nullopt;
  return target;
}

}  // namespace base
