#include "base/confine.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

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

}  // namespace

base::Result<base::fs::Fd, int> open_beneath(const stdfs::path& path, const stdfs::path& root, int flags) {
  flags |= O_CLOEXEC;
  if (path.empty()) return base::err(ENOENT);
  // The common case, a path spelled below the root as the root is spelled,
  // opened below the root's descriptor without resolving either first: a
  // search opens thousands of files, and resolving costs a system call per
  // component of each. The kernel still refuses every step out of the root.
  // Anything else it refuses (an absolute link that stays inside, a final
  // link that O_NOFOLLOW stops) is decided by the resolving route below.
  if (openat2_allowed) {
    if (auto rest = plainly_below(path, root)) {
      base::fs::Fd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (dir) {
        const long fd = openat2_beneath(dir.get(), *rest, flags);
        if (fd >= 0) return base::fs::Fd(static_cast<int>(fd));
      }
    }
  }
  auto base = resolved(root);
  if (!base) return base::err(EACCES);
  // The path as the UI spells it may reach the data folder through a link;
  // resolving it only finds the name below the folder. The open that counts
  // is the one below the folder's descriptor.
  std::error_code ec;
  stdfs::path target = stdfs::weakly_canonical(path, ec);
  if (ec) return base::err(ENOENT);
  if (!starts_with(target, *base)) return base::err(stdfs::exists(target, ec) ? EACCES : ENOENT);
  const stdfs::path rest = below(target, *base);

  if (openat2_allowed) {
    base::fs::Fd dir(::open(base->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return base::err(errno);
    const long fd = openat2_beneath(dir.get(), rest, flags);
    if (fd >= 0) return base::fs::Fd(static_cast<int>(fd));
    if (errno == EXDEV) return base::err(EACCES);
    if (errno != ENOSYS && errno != EPERM) return base::err(errno);
  }
  // No openat2 here: the check, then the resolved path without a final link.
  auto checked = confine_existing(target, *base);
  if (!checked) return base::err(stdfs::exists(target, ec) ? EACCES : ENOENT);
  base::fs::Fd fd(::open(checked->c_str(), flags | O_NOFOLLOW));
  if (!fd) return base::err(errno);
  return fd;
}

base::Result<base::fs::Fd, int> open_regular_beneath(const stdfs::path& path, const stdfs::path& root) {
  auto fd = open_beneath(path, root, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return base::err(errno);
  if (S_ISDIR(st.st_mode)) return base::err(EISDIR);
  if (!S_ISREG(st.st_mode)) return base::err(EINVAL);
  return fd;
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
