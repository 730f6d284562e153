#pragma once
// Finding the capture helper: its program (one rule for recording and the
// microphone-permission queries, so both always talk to the same helper), and
// the running helpers among the processes by their command line.
// Signals go only to helpers of this instance (our own children) and to
// orphaned helpers of this user whose parent is gone, never to a helper that
// another running instance owns.
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <sys/types.h>

namespace recording {

// The capture helper: beside the running executable in an installed
// application; in a development run the first that exists of the build's
// program folder (the executable's own folder when it is that folder), then
// `$QUELLON_BIN_DIR`, then the scripts folder. Nothing when none exists.
std::optional<std::filesystem::path> audiotap_path();

// Extended regular expression matched against a whole command line
// (arguments joined by blanks): every helper started for a recording, never
// a microphone-permission query.
inline constexpr const char* capture_helper_pattern = "audiotap.*-o.*meeting_";

struct ProcessEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  uid_t uid = 0;
  std::string cmdline;  // arguments joined by blanks
};

// The processes visible in /proc (this process excluded).
std::vector<ProcessEntry> list_processes();

// Whether `cmdline` matches the extended regular expression `pattern`.
bool command_line_matches(const std::string& cmdline, const std::string& pattern);

// Recording helpers among `processes` that belong to `uid` and whose parent
// is one of `parents`.
std::vector<pid_t> capture_helpers_of(const std::vector<ProcessEntry>& processes, uid_t uid,
                                      const std::set<pid_t>& parents);

// Sends `signal` to this user's recording helpers whose parent is this
// process or one of `adopters` (orphans are adopted by process 1). Returns
// the pids signalled.
std::vector<pid_t> signal_own_capture_helpers(int signal, const std::set<pid_t>& adopters = {1});

// Whether a capture helper writing the recording with this file stem runs
// (any user, any parent: a read-only check).
bool capture_helper_running_for(const std::string& stem);

}  // namespace recording
