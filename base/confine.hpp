#pragma once
// Confinement of paths that arrive from the UI or from synced data: a path is
// accepted only when, with every symbolic link and ".." resolved, it lies
// inside the folder its command may touch. Callers then use the resolved path,
// so a link cannot lead a later step elsewhere.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"
#include "base/result.hpp"

namespace base {

// The resolved form of an existing `path` when it is `root` itself or lies
// below it (`root` is resolved too); nothing otherwise or when either cannot
// be resolved.
std::optional<std::filesystem::path> confine_existing(const std::filesystem::path& path,
                                                      const std::filesystem::path& root);

// ---- paths as spelled ---------------------------------------------------------
// The parts of `path` that follow those of `folder`, both as spelled and
// compared part by part without resolving anything; nothing when `path` does
// not begin with `folder`'s parts. A trailing separator of `folder` is no
// part; what follows is as written ("" for a trailing separator, "." and "..").
std::optional<std::vector<std::filesystem::path>> parts_below(const std::filesystem::path& path,
                                                              const std::filesystem::path& folder);

// Whether `path`, as written, goes through `folder`: it begins with the
// folder's parts and has more (a path named by way of the output folder's
// link, say).
bool spelled_through(const std::filesystem::path& path, const std::filesystem::path& folder);

// The same folder, spelled alike but for "." parts and separators.
bool same_folder_lexically(const std::filesystem::path& a, const std::filesystem::path& b);

// Why the output folder cannot be used for this use. `reason` is what a
// command answers in place of its own failure: the output-folder-missing
// text for a link that leads nowhere, or why a link is refused. Empty for any
// other failure to open it, whose errno value is `error`.
struct OutputRootError {
  std::string reason;
  int error = 0;
  // `reason`, or the system's text of `error`.
  std::string text() const;
  // `reason`, or `own`: the command's own words for a failure the folder
  // gave no reason for.
  std::string reason_or(std::string own) const { return reason.empty() ? std::move(own) : reason; }
};

// ---- a folder opened for one use -------------------------------------------
// A folder opened by descriptor (O_PATH) for one use, with where it lies as
// read from the descriptor: every check is made on what was opened and every
// step below it is taken through the descriptor, so a link swapped between
// a check and the work that follows leads nowhere else.
class OpenedRoot {
 public:
  OpenedRoot() = default;
  // Opens the folder `folder` (links followed); the error is an errno value.
  static base::Result<OpenedRoot, int> of(const std::filesystem::path& folder);

  int fd() const { return fd_.get(); }
  // The folder as the program spells it (the data folder's `output`, say).
  const std::filesystem::path& spelled() const { return spelled_; }
  // Where it lay when it was opened, every link resolved: for telling whether
  // a path named from outside lies here and for showing where a file lies,
  // never to be handed to a child or used to open a file by name after the
  // check, since a link on the way may lead elsewhere by then (work through
  // `fd()`).
  const std::filesystem::path& real() const { return real_; }

  // Opens `path` (with `flags`, O_CLOEXEC added) beneath this folder, in one
  // step: the kernel resolves the path below the folder's descriptor and
  // refuses any step out of it (openat2 with RESOLVE_BENEATH), so a folder
  // swapped for a link after a check cannot lead outside. On a kernel
  // without openat2 the check of `confine_existing` is made and the resolved
  // path opened without following a final link. `path` is spelled below
  // `spelled()` or `real()`, relative to the folder, or any absolute path
  // that, its links resolved, stays beneath it. The error is an errno value
  // (EACCES for a path outside).
  base::Result<base::fs::Fd, int> open(const std::filesystem::path& path, int flags) const;
  // Opens `path` for reading as `open` does, when it is a regular file: the
  // open never waits (O_NONBLOCK), and anything but a regular file is
  // refused: a folder with EISDIR (as reading it would), a FIFO or a device
  // with EINVAL.
  base::Result<base::fs::Fd, int> open_regular(const std::filesystem::path& path) const;

  // The name of `path` when it names an entry directly in this folder by a
  // plain name (not ".", ".." or empty): its folder, spelled as this one or
  // leading to it through links, is this very folder. Nothing otherwise. A
  // writer then works on the name through `fd()` (openat, renameat, unlinkat).
  std::optional<std::string> entry_name(const std::filesystem::path& path) const;

 private:
  friend base::Result<OpenedRoot, OutputRootError> open_output_root(const std::filesystem::path& data_folder);
  OpenedRoot(base::fs::Fd fd, std::filesystem::path spelled, std::filesystem::path real)
      : fd_(std::move(fd)), spelled_(std::move(spelled)), real_(std::move(real)) {}

  base::fs::Fd fd_;
  std::filesystem::path spelled_;
  std::filesystem::path real_;
};

// A file named from outside (a recording the page names), opened for reading
// when it is a regular file, by the rule of `OpenedRoot::open_regular`: one
// spelled through `folder` as the program spells it is opened beneath the
// folder that was opened and checked, never through what its link leads to
// by now; one named anywhere else is opened as it is named, links followed.
// What is read from it, or handed to a child, is then what was opened. The
// error is an errno value (EACCES for a path through the folder that leads
// out of it).
base::Result<base::fs::Fd, int> open_regular_named(const std::filesystem::path& path, const OpenedRoot& folder);

// Opens `path` as `OpenedRoot::open` does, beneath the first of `roots` it
// lies beneath: a path is accepted only when, with its links resolved, it
// stays beneath one of them. EACCES when it lies beneath none.
base::Result<base::fs::Fd, int> open_beneath_any(const std::filesystem::path& path,
                                                 std::span<const OpenedRoot> roots, int flags);

// ---- paths into the data ----------------------------------------------------
// One rule for every path into the data folder that arrives from the UI, from
// synced records or from the page's asset loads: it is accepted when it lies
// beneath the resolved data folder or beneath the resolved output folder, and
// nothing else. A user may move the output folder (recordings, transcripts,
// summaries) to another disk and link it back; the folder the link leads to is
// then the output folder, and what the writers put there must read back. A
// link planted inside either folder that leads out of both is still refused.
//
// The output folder is taken anew at each use: opened once (its link
// followed once), checked by what was opened, and worked beneath. A link
// that leads to `/`, to the home folder itself or to a folder that holds the
// data folder would open to the page everything below it (the user's keys,
// the program's own environment under /proc): such a folder is never used.

// The output folder of `data_folder` opened for one use (made when nothing
// is at its name). A refusal is logged, once while it holds.
base::Result<OpenedRoot, OutputRootError> open_output_root(const std::filesystem::path& data_folder);
// The same for base::paths::data_dir().
base::Result<OpenedRoot, OutputRootError> open_output_root();

// The roots of the rule for the data folder (as spelled), opened for one
// use: the folder itself and, when it can be used, its output folder; when
// it cannot, why not. The output folder stays at hand for the writers.
struct DataRoots {
  std::vector<OpenedRoot> roots;
  std::optional<OutputRootError> output_error;

  // The output folder among the roots; null when it could not be used.
  const OpenedRoot* output() const;
  // The reason the output folder cannot be used, when there is one.
  std::optional<std::string> output_reason() const;

  // `path` opened beneath the first of the roots it lies beneath
  // (`open_beneath_any`); a path spelled through the output folder is taken
  // below the folder opened for this use. EACCES when beneath none.
  base::Result<base::fs::Fd, int> open(const std::filesystem::path& path, int flags) const;
  // The same for reading a regular file, by the rule of `OpenedRoot::open_regular`.
  base::Result<base::fs::Fd, int> open_regular(const std::filesystem::path& path) const;
};
DataRoots open_data_roots(const std::filesystem::path& data_folder);

// The resolved form of an existing `path` when the rule accepts it.
std::optional<std::filesystem::path> confine_to_data(const std::filesystem::path& path,
                                                     const std::filesystem::path& data_folder);

// `DataRoots::open` over the rule's roots, opened for this one call.
base::Result<base::fs::Fd, int> open_in_data(const std::filesystem::path& path,
                                             const std::filesystem::path& data_folder, int flags);

// `DataRoots::open_regular` over the rule's roots, opened for this one call:
// a regular file, opened without waiting.
base::Result<base::fs::Fd, int> open_regular_in_data(const std::filesystem::path& path,
                                                     const std::filesystem::path& data_folder);

// Whether the opens beneath a folder (`OpenedRoot::open` and what builds on
// it) may use openat2; tests turn it off to reach the older check.
void set_openat2_allowed(bool allowed);

}  // namespace base
