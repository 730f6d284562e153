/*
 * Starts the processing child and works out which result files it wrote. pipeline_command picks
 * the CLI binary or the interpreter with a script, add appends the matching arguments, and
 * run_pipeline_child runs it under a scaled limit. A FolderSnapshot must be taken before the run.
 * Afterwards run_files keeps only entries that are new or have a changed time, and the pick
 * functions choose one, preferring a path the child printed over name or time order.
 */
#include "processing/pipeline_child.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "processing/timing.hpp"
#include "processing/transcribe.hpp"
#include "store/child_env.hpp"
#include "store/tool_env.hpp"

namespace processing {

namespace {

// The size check keeps the digit read in range: "summary_1.md" passes, while "summary_" and
// "summary_a" fail.
bool digit_at(std::string_view name, std::string_view prefix) {
  return name.size() > prefix.size() && name.substr(0, prefix.size()) == prefix &&
         name[prefix.size()] >= '0' && name[prefix.size()] <= '9' && base::utf8::is_valid(name);
}

// Without a stat result the time is none, and two nones compare equal in snapshots.
std::optional<fs::file_time_type> modified_time(const base::fs::FolderEntry& entry) {
  if (!entry.stat_ok) return std::nullopt;
  const auto since_epoch = std::chrono::seconds(entry.st.st_mtim.tv_sec) + std::chrono::nanoseconds(entry.st.st_mtim.tv_nsec);
  return std::chrono::file_clock::from_sys(
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch)));
}

}  // namespace

std::chrono::milliseconds scaled_time_limit(std::chrono::milliseconds limit) {
  const double scale = limit_scale();
  // Scale 1 leaves the limit exact; otherwise 120000 ms at scale 0.001 rounds to 120 ms, and
  // anything rounding below 1 ms becomes 1 ms.
  if (scale == 1.0) return limit;
  const auto ms = static_cast<std::int64_t>(std::llround(static_cast<double>(limit.count()) * scale));
  return std::chrono::milliseconds(std::max<std::int64_t>(ms, 1));
}

PipelineCommand pipeline_command(const std::string& script) {
  PipelineCommand command;
  // Only the script branch sets a working directory, the scripts folder; the CLI keeps the
  // inherited one.
  if (auto cli = store::cli_binary_path()) {
    command.using_cli = true;
    command.argv.push_back(cli->string());
  } else {
    const fs::path scripts = store::scripts_dir();
    command.argv = {store::python_path().string(), (scripts / script).string()};
    command.options.cwd = scripts;
  }
  store::inject_env_from_settings(command.options);
  // The program starts tools of its own (ffmpeg): a time-out ends them all.
  command.options.new_process_group = true;
  command.options.ends_with_program = true;
  return command;
}

void PipelineCommand::add(const std::vector<std::string>& cli_args, const std::vector<std::string>& script_args) {
  // Only one list is appended, so callers give both forms of each argument set.
  const auto& args = using_cli ? cli_args : script_args;
  argv.insert(argv.end(), args.begin(), args.end());
}

std::string PipelineCommand::in_folder(const base::OpenedRoot& folder, std::string_view name) {
  // It works on options, so call it on the command that will run, before run_pipeline_child moves
  // the options away.
  return base::name_in_folder(folder.fd(), name, options);
}

base::Result<PipelineRun> run_pipeline_child(PipelineCommand command, std::chrono::milliseconds limit) {
  // A failed start is the only error; a nonzero exit or a time-out still comes back as a
  // PipelineRun.
  auto ran = base::run(command.argv, scaled_time_limit(limit), std::move(command.options));
  if (!ran) return base::err(ran.error());
  return PipelineRun{ran->status, std::move(ran->out), std::move(ran->err), ran->timed_out};
}

std::string exit_text(const PipelineRun& run) {
  // A normal exit has code set, as in "exit status: 1"; otherwise the signal number is written.
  std::string text = run.status.code ? fmt::format("exit status: {}", *run.status.code)
                                     : fmt::format("signal: {}", run.status.signal);
  if (run.timed_out) text += " (time limit reached, killed)";
  return text;
}

bool is_summary_name(std::string_view name) { return digit_at(name, "summary_"); }
bool is_transcript_name(std::string_view name) { return digit_at(name, "transcript_"); }

FolderSnapshot FolderSnapshot::take(const base::OpenedRoot& folder) {
  FolderSnapshot snapshot;
  auto listed = base::fs::list_folder(folder.fd(), true, [](std::string_view name) {
    return is_summary_name(name) || is_transcript_name(name);
  });
  // A folder that cannot be listed leaves the snapshot empty, so every file found afterwards
  // counts as this run's.
  if (!listed) return snapshot;
  for (const auto& entry : *listed) snapshot.entries_[entry.name] = modified_time(entry);
  return snapshot;
}

FolderSnapshot FolderSnapshot::take(const fs::path& folder) {
  auto opened = base::OpenedRoot::of(folder);
  if (!opened) return FolderSnapshot();
  return take(*opened);
}

bool FolderSnapshot::written_since(const std::string& name, std::optional<fs::file_time_type> modified) const {
  auto it = entries_.find(name);
  // A file unreadable both before and after counts as unchanged; a file rewritten within the same
  // timestamp is also missed.
  return it == entries_.end() || it->second != modified;
}

base::Result<std::vector<RunFile>> run_files(const base::OpenedRoot& folder, const FolderSnapshot& before,
                                             bool (*accept)(std::string_view name)) {
  auto listed = base::fs::list_folder(folder.fd(), true, accept);
  if (!listed) return base::err(std::generic_category().message(listed.error()));
  std::vector<RunFile> files;
  for (auto& entry : *listed) {
    auto modified = modified_time(entry);
    if (!before.written_since(entry.name, modified)) continue;
    // The path uses the folder as the program spells it, which pick_reported_file compares with
    // the child's printed lines.
    fs::path path = folder.spelled() / entry.name;
    files.push_back({std::move(path), std::move(entry.name), modified});
  }
  return files;
}

base::Result<std::vector<RunFile>> run_files(const fs::path& folder, const FolderSnapshot& before,
                                             bool (*accept)(std::string_view name)) {
  auto opened = base::OpenedRoot::of(folder);
  if (!opened) return base::err(std::generic_category().message(opened.error()));
  return run_files(*opened, before, accept);
}

const RunFile* pick_reported_file(const std::vector<RunFile>& written, std::string_view child_stdout,
                                  const fs::path& child_folder) {
  const RunFile* reported = nullptr;
  // A later matching line overwrites an earlier one, so the last reported file wins; the returned
  // pointer points into written.
  base::text::for_each_line(child_stdout, [&](std::string_view line) {
    const fs::path named(std::string(base::text::trim_white_space(line)));
    for (const auto& file : written)
      if (file.path == named || (!child_folder.empty() && child_folder / file.name == named)) reported = &file;
  });
  return reported;
}

const RunFile* pick_summary_file(const std::vector<RunFile>& written, std::string_view child_stdout,
                                 const fs::path& child_folder) {
  if (const RunFile* reported = pick_reported_file(written, child_stdout, child_folder)) return reported;
  const RunFile* last = nullptr;
  // Names compare as bytes, so "summary_10" sorts before "summary_9".
  for (const auto& file : written)
    if (!last || file.name > last->name) last = &file;
  return last;
}

const RunFile* pick_newest_file(const std::vector<RunFile>& written) {
  std::vector<const RunFile*> order;
  for (const auto& file : written) order.push_back(&file);
  // An unreadable time sorts before every other; the sort is stable, so of
  // equal times the one listed later stays last.
  std::stable_sort(order.begin(), order.end(), [](const RunFile* a, const RunFile* b) {
    // A missing time is less than a present one, and two missing times are equal.
    if (!a->modified) return b->modified.has_value();
    if (!b->modified) return false;
    return *a->modified < *b->modified;
  });
  return order.empty() ? nullptr : order.back();
}

const RunFile* pick_process_file(const std::vector<RunFile>& written, std::string_view child_stdout,
                                 const fs::path& child_folder) {
  // Like pick_summary_file, but the fallback is the newest by time, not the last by name.
  if (const RunFile* reported = pick_reported_file(written, child_stdout, child_folder)) return reported;
  return pick_newest_file(written);
}

}  // namespace processing
