#pragma once
// What the summary, notification and local-processing commands share about
// the processing program they start: how long it may run, how it is started
// (the program, or in a development build its script), the message of an
// incomplete installation, and which result files a run wrote.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/confine.hpp"
#include "base/process.hpp"
#include "base/result.hpp"

namespace processing {

namespace fs = std::filesystem;

// The longest each kind of processing child may run before it is killed with
// its whole process group: a hanging program never holds a command (and the
// UI waiting on it) for ever.
inline constexpr std::chrono::milliseconds summary_time_limit = std::chrono::minutes(30);
inline constexpr std::chrono::milliseconds notify_time_limit = std::chrono::minutes(2);
inline constexpr std::chrono::milliseconds local_processing_time_limit = std::chrono::hours(3);

// `limit` times `QUELLON_TEST_PROCESSING_LIMIT_SCALE` (tests only; a positive
// number, default 1), at least one millisecond. The scale of waits
// (`QUELLON_TEST_PROCESSING_TIME_SCALE`) leaves it alone.
std::chrono::milliseconds scaled_time_limit(std::chrono::milliseconds limit);

// A processing child ready to start.
struct PipelineCommand {
  std::vector<std::string> argv;
  base::SpawnOptions options;
  bool using_cli = false;

  // Appends `cli_args` to the program's command line, or `script_args` to
  // the script's.
  void add(const std::vector<std::string>& cli_args, const std::vector<std::string>& script_args);
  // How the child names the entry `name` of the opened `folder` (the folder
  // itself for an empty name), by no path through a link that may change
  // meanwhile: the program is started in the folder and handed plain names,
  // the script (which runs in the scripts folder) reaches it through a
  // descriptor it inherits (base::name_in_folder). The folder stays open
  // until the child has started.
  std::string in_folder(const base::OpenedRoot& folder, std::string_view name = {});
};

// `quellon-cli` when it is found; otherwise the interpreter with
// `<scripts>/<script>`, in the scripts folder. Either way with the processing
// environment (the backend, token and webhook it needs are passed on) and a
// process group of its own. Its arguments follow with `add`.
PipelineCommand pipeline_command(const std::string& script);

// The child's end: its output so far, and whether the time limit ended it.
struct PipelineRun {
  base::ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// Starts the command and waits up to `limit` (scaled); the error is the
// system's reason when it cannot be started.
base::Result<PipelineRun> run_pipeline_child(PipelineCommand command, std::chrono::milliseconds limit);

// The exit status as the diagnostic logs write it.
std::string exit_text(const PipelineRun& run);

// Names of result files: "summary_" or "transcript_" directly followed by an
// ASCII digit, valid UTF-8; the extension is not looked at.
bool is_summary_name(std::string_view name);
bool is_transcript_name(std::string_view name);

// The result files of a folder (named as is_summary_name or
// is_transcript_name accept) and their modification times, taken before a
// child runs, so that afterwards only what that run wrote is considered.
class FolderSnapshot {
 public:
  // An unreadable folder gives an empty snapshot (everything counts as new).
  static FolderSnapshot take(const base::OpenedRoot& folder);
  static FolderSnapshot take(const fs::path& folder);
  // True when `name` was not there, or has been modified since.
  bool written_since(const std::string& name, std::optional<fs::file_time_type> modified) const;

 private:
  std::map<std::string, std::optional<fs::file_time_type>> entries_;
};

// A result file the run wrote.
struct RunFile {
  fs::path path;  // in the folder as the program spells it
  std::string name;
  std::optional<fs::file_time_type> modified;  // none when it cannot be read
};

// The entries of the opened `folder` accepted by `accept` (is_summary_name
// or is_transcript_name, the names a snapshot keeps) that the run wrote, in
// the folder's listing order, looked at beneath its descriptor; an error
// when the folder cannot be listed.
base::Result<std::vector<RunFile>> run_files(const base::OpenedRoot& folder, const FolderSnapshot& before,
                                             bool (*accept)(std::string_view name));
base::Result<std::vector<RunFile>> run_files(const fs::path& folder, const FolderSnapshot& before,
                                             bool (*accept)(std::string_view name));

// The last of the files that the program reported on its stdout, one path a
// line (as the folder is spelled, or in `child_folder`, the folder as the
// child was told it), when it names any of them; none otherwise (an older
// script reports none). Files written into the folder by another run at the
// same time are so told apart from this run's own.
const RunFile* pick_reported_file(const std::vector<RunFile>& written, std::string_view child_stdout,
                                  const fs::path& child_folder = {});

// The summary of a `summarize` run among the files it wrote: the one the
// program reported on its stdout when it names one of them (two summaries
// written into the folder at the same time are told apart), else the last by
// name. None when the run wrote none.
const RunFile* pick_summary_file(const std::vector<RunFile>& written, std::string_view child_stdout,
                                 const fs::path& child_folder = {});

// The most recently modified of the files (an unreadable time counts as the
// oldest; of equal times the one listed later). None when there are none.
const RunFile* pick_newest_file(const std::vector<RunFile>& written);

// The file of a `process` run: the one it reported, else the newest.
const RunFile* pick_process_file(const std::vector<RunFile>& written, std::string_view child_stdout,
                                 const fs::path& child_folder = {});

}  // namespace processing
