#pragma once
// The programs' own diagnostic log: where the records written with base::log
// end up, so the failures shown to the user in a few bare words can still be
// diagnosed afterwards.
#include <cstddef>
#include <string>

#include "base/result.hpp"

namespace store {

struct DiagnosticLog {
  // The file in `<data folder>/logs/`, "quellon.log" or "quellon-cli.log".
  std::string file_name;
  // Also every record to stderr (the application, whose stderr a terminal or
  // the session's journal keeps; not the processing program, whose stderr
  // its parent reads as the child's output).
  bool to_stderr = false;
  // The file is moved aside as `quellon.1.log` once a record would take it
  // past this size; `quellon.1.log` becomes `quellon.2.log`, and so on up to
  // `kept_files` old files.
  std::size_t rotate_above = 1024 * 1024;
  std::size_t kept_files = 3;
};

// Installs the receiver of base::log records at info level and above: one
// line per record with its local time and level, the secrets this process
// knows replaced as in the child logs, the file 0600 in a 0700 `logs`. No
// link is followed: a link or anything but a plain file at a log's name, and
// a link or anything but a folder at `logs`, is moved aside as damage
// (`<name>.corrupt_<unix seconds>`) and a fresh private one made. A file that
// cannot be opened is reported and leaves stderr (when asked for) as the only
// receiver.
base::Status<> install_diagnostic_log(const DiagnosticLog& log);

}  // namespace store
