#pragma once
// The registry of derived-audio jobs: FLAC compression, preview clips and the
// probes that read a recording in the background. Each job is registered with
// the recording it reads, so that deleting a meeting can cancel the jobs on its
// recordings, kill their tools, remove their half-written files and keep a job
// that finishes at that moment from moving its result into place.
//
// One mutex guards the registry. It is not re-entrant: a publish step or a
// deletion must not call anything of this module.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/result.hpp"

namespace store::audio_generation {

namespace fs = std::filesystem;

inline constexpr const char* cancelled_message = "音声の生成は中止されました";
inline constexpr const char* source_missing_message = "録音のファイルが見つかりません";
inline constexpr const char* publish_refused_message = "議事録が削除されたため音声の生成を中止しました";

// The folder resolved (links followed) and joined with the file name; a .wav
// or .flac extension (any ASCII case) is dropped, so a recording and its
// compressed twin share one key. A path whose folder cannot be resolved keys
// to itself (still without .wav/.flac).
fs::path source_key(const fs::path& path);
bool same_source(const fs::path& a, const fs::path& b);
// The keys of many paths, each distinct folder resolved once.
std::vector<fs::path> source_keys(const std::vector<std::string>& paths);

struct RunOutput {
  base::ExitStatus status;
  std::string stdout_bytes;  // at most `max_captured_stdout` bytes
};
inline constexpr std::size_t max_captured_stdout = 4096;

class Job {
 public:
  // Registers a job on `source`; never fails and does not look at the file.
  static Job reserve(const fs::path& source);

  Job(Job&& other) noexcept;
  Job& operator=(Job&& other) noexcept;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  // Cancels the job, kills its tool, removes its temporary and unregisters it.
  ~Job();

  std::uint64_t number() const { return number_; }

  // Checks that the source this process has open as `source_fd` is a
  // regular file and notes `temporary` as the file this job writes (removed
  // when the job is cancelled or dropped).
  base::Status<> prepare(int source_fd, const fs::path& temporary);
  // The same for a source and a temporary that are the entries `source` and
  // `temporary` of the folder open as `dir_fd`, which lies at `place`: the
  // source is looked at, and the temporary removed, beneath the descriptor
  // (the job keeps a duplicate of its own), so a link on the way to the
  // folder that changes meanwhile leads neither step elsewhere.
  base::Status<> prepare_at(int dir_fd, const fs::path& place, const std::string& source,
                            const std::string& temporary);
  // Runs a tool (argv[0] and its arguments) with stdin, stdout and stderr on
  // the null device, polling it every 10 ms; a deletion kills it. `options`
  // says where the tool starts and what it inherits (base::name_in_folder);
  // its streams and mask are the job's.
  base::Result<base::ExitStatus> run(const std::vector<std::string>& argv, base::SpawnOptions options = {});
  base::Result<RunOutput> run_inner(const std::vector<std::string>& argv, bool capture_stdout,
                                    base::SpawnOptions options = {});

  // Runs `step` under the registry lock unless the job has been cancelled.
  template <class Step>
  base::Result<std::invoke_result_t<Step&>> publish(Step&& step);

 private:
  explicit Job(std::uint64_t number) : number_(number) {}
  base::Status<> note_temporary(bool source_regular, const fs::path& temporary, fs::path key, base::fs::Fd folder);
  void drop();
  std::uint64_t number_ = 0;
};

// An upload's claim on a file (a converted recording it is sending): while the
// hold lives, the retention clean-up leaves the file alone.
class FileHold {
 public:
  explicit FileHold(const fs::path& path);
  ~FileHold();
  FileHold(const FileHold&) = delete;
  FileHold& operator=(const FileHold&) = delete;

 private:
  std::uint64_t id_;
};

enum class RemoveOutcome { removed, held, missing, failed };

// Removes the entry `name` of the folder open as `dir_fd`, which lies at
// `folder` (resolved), unless a live job reads it or writes it, or a FileHold
// holds it; decided by where it lies and done under the registry lock, so no
// job can take the file up in between, and removed beneath the descriptor,
// so a folder reached through a link that changes meanwhile is never left.
RemoveOutcome remove_unless_held_at(int dir_fd, const fs::path& folder, const std::string& name);

namespace detail {

std::unique_lock<std::mutex> lock();
// With the lock held: the job is registered and not cancelled.
bool publishable(std::uint64_t job);

struct Stopped {
  std::vector<std::string> messages;
  bool stop_failed = false;
};
std::vector<fs::path> keys_of(const std::vector<std::string>& files);
// With the lock held: cancels every job on one of `keys`, kills its tool,
// removes its temporary and unregisters the entries whose handle is gone.
Stopped cancel_and_stop(const std::vector<fs::path>& keys);
std::string join_lines(const std::vector<std::string>& messages);

template <class R>
struct is_result : std::false_type {};
template <class T, class E>
struct is_result<base::Result<T, E>> : std::true_type {};

}  // namespace detail

template <class Step>
base::Result<std::invoke_result_t<Step&>> Job::publish(Step&& step) {
  auto guard = detail::lock();
  if (!detail::publishable(number_)) return base::err(publish_refused_message);
  return step();
}

// Cancels and stops the jobs on `files` (twins included) and, unless a tool
// could not be stopped, runs `deletion` while still holding the registry lock.
// `deletion` returns a base::Result; the messages of the stop step come first.
template <class Deletion>
std::invoke_result_t<Deletion&> with_deletion(const std::vector<std::string>& files, Deletion&& deletion) {
  using R = std::invoke_result_t<Deletion&>;
  static_assert(detail::is_result<R>::value, "the deletion returns a base::Result");
  const auto keys = detail::keys_of(files);
  auto guard = detail::lock();
  auto stopped = detail::cancel_and_stop(keys);
  if (stopped.stop_failed) return base::err(detail::join_lines(stopped.messages));
  R result = deletion();
  if (result.ok() && stopped.messages.empty()) return result;
  if (!result.ok()) stopped.messages.push_back(result.error());
  return base::err(detail::join_lines(stopped.messages));
}

}  // namespace store::audio_generation
