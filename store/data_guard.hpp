#pragma once
// Data safety: crash-safe replacement of a file, quarantine of a file that
// does not parse, and the start-up backups of the important files.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "base/fs.hpp"
#include "base/result.hpp"

namespace store {

namespace fs = std::filesystem;

// Counter that keeps temporaries of concurrent writers apart.
extern std::atomic<std::size_t> TMP_SEQ;

// A fresh sibling temporary name for `path` in this process:
// `<name>.tmp.<pid>.<seq>`, the form the start-up sweep removes once its
// writer has ended, so a temporary left by a crash does not stay.
fs::path fresh_temporary_for(const fs::path& path);

// Names an atomic write tries for its temporary before it gives up: each one
// found taken (something planted at a name that can be foretold) moves it on.
inline constexpr std::size_t temporary_name_attempts = 16;

// Writes `bytes` to the sibling temporary `<name>.tmp.<pid>.<seq>` (`mode`,
// before the umask), flushes it, renames it over `path` and flushes the
// folder. Missing parent folders are created (0700). The temporary is always a new file of this
// call's own, never written through a link: when something is already at its
// name, the next counter value is tried, up to a bound. On failure the target
// keeps its old content, the temporary (only one this call made) is removed
// and the error text is returned.
base::Status<> atomic_write_text(const fs::path& path, std::string_view bytes,
                                 mode_t mode = base::fs::private_file_mode);

// The same for the entry `name` of the folder open as `dir_fd` (an O_PATH
// descriptor will do): the temporary, the rename and the flush all happen
// beneath that descriptor, so a folder reached through a link that changes
// meanwhile is never left. No folder is created.
base::Status<> atomic_write_text_at(int dir_fd, const std::string& name, std::string_view bytes,
                                    mode_t mode = base::fs::private_file_mode);

// Whether `st` (of a data file's name, links followed) is neither a regular
// file nor a folder: a FIFO, a device or a socket holds no data, and opening
// one to read could wait for good. Loaders take it as damage and move it
// aside without opening it.
bool is_special_file(const struct stat& st);

// Moves a damaged file aside to `<name>.corrupt_<unix seconds>` (with a
// `.N` suffix when that name is already taken) and prints the data-guard line.
// Never fails. Returns the quarantined path (empty when the rename failed).
fs::path quarantine_corrupt_file(const fs::path& path);

// The same for the entry `name` of the folder open as `dir_fd` (`folder` is
// its path, for the line printed): the folder cannot be swapped between the
// look at the entry and its move.
fs::path quarantine_corrupt_file_at(int dir_fd, const fs::path& folder, const std::string& name);

// Whether a file name is a temporary of `atomic_write_text` whose writer has
// ended: `<name>.tmp.<pid>.<seq>` with a pid other than `own_pid` that no
// process has.
bool is_stale_temporary_name(std::string_view name, pid_t own_pid);

// Removes such temporaries (a write cut short by a crash or a full disk)
// from the data folder and the folders directly inside it; links are removed
// as links. The number removed.
std::size_t remove_stale_temporaries_in(const fs::path& folder);
std::size_t remove_stale_temporaries();

// The files backed up at every start, in order: meetings, settings, speaker
// profiles, folders in the data folder, then `dictionary_file`.
std::vector<fs::path> important_files(const fs::path& dictionary_file);

// Keeps up to three generations of each important file in
// `<data folder>/backups`, each copy opened as the logs are
// (store/private_log.hpp): never through a link. Never fails; problems only
// print data-guard lines.
void backup_important_data(const fs::path& dictionary_file);

}  // namespace store
