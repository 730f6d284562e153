/*
 * Keeps a process-wide registry of audio generation jobs and file holds, so that a source audio
 * file or a tool's temporary output is not removed while in use, and so that removing a source can
 * cancel its jobs. A Job reserves an entry keyed by its source, with the folder resolved and a
 * .wav or .flac extension stripped. It records its temporary with prepare or prepare_at, then runs
 * tools whose children are polled under the registry lock. remove_unless_held_at refuses held
 * files, and detail::cancel_and_stop cancels matching jobs, kills their tools and removes their
 * temporaries. All registry access happens under detail::lock().
 */
#include "store/audio_generation.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/utf8.hpp"

namespace store::audio_generation {

namespace {

constexpr auto poll_interval = std::chrono::milliseconds(10);

// `source` and `temporary_key` are resolved keys compared by held_locked. `cancelled` makes runs
// and publishing fail. `released` means the Job handle is gone, so the entry no longer holds files
// and may be erased once cleaned.
struct Running {
  fs::path source;
  std::optional<fs::path> temporary;
  fs::path temporary_key;
  // The folder the temporary was named in when it was made beneath one: its
  // name there is `temporary`'s file name.
  base::fs::Fd temporary_folder;
  std::optional<base::Child> child;
  bool cancelled = false;
  bool released = false;
};

// Both counters are pre-incremented before use, so job numbers start at 1 and 0 can mark an empty
// Job.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, Running> jobs;
  std::uint64_t next_job = 0;
  std::unordered_map<std::uint64_t, fs::path> holds;
  std::uint64_t next_hold = 0;
};

// Created on first use and never destroyed: jobs may still be dropped while
// the process winds down.
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

// Needs the lock held; the pointer stays valid only while it is held and the entry is not erased.
Running* find(std::uint64_t job) {
  auto& jobs = registry().jobs;
  auto it = jobs.find(job);
  return it == jobs.end() ? nullptr : &it->second;
}

// Lowercases ASCII letters only, so ".WAV" and ".Flac" match. An extension that is not valid UTF-8
// never matches.
bool is_wav_or_flac(const fs::path& extension) {
  const std::string& ext = extension.native();
  if (!base::utf8::is_valid(ext)) return false;
  std::string lower;
  for (char c : ext) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == ".wav" || lower == ".flac";
}

using FolderCache = std::unordered_map<std::string, std::optional<fs::path>>;

// The folder resolved and joined with the file name; the path itself when the
// folder cannot be resolved.
fs::path resolved_in_folder(const fs::path& path, FolderCache* cache = nullptr) {
  // Only the parent is canonicalized, never the file itself. A file that does not exist yet still
  // gets a key, and a symlinked file is keyed by its own name.
  const fs::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) return path;
  const auto resolve = [&]() -> std::optional<fs::path> {
    std::error_code ec;
    fs::path folder = fs::canonical(parent, ec);
    if (ec) return std::nullopt;
    return folder;
  };
  std::optional<fs::path> folder;
  if (!cache) {
    folder = resolve();
  } else if (auto hit = cache->find(parent.native()); hit != cache->end()) {
    folder = hit->second;
  } else {
    folder = resolve();
    cache->emplace(parent.native(), folder);
  }
  if (!folder) return path;
  return *folder / path.filename();
}

// For example, "/a/link/x.WAV", where link resolves to /a/real, gives "/a/real/x". So x.wav and
// x.flac in one folder share a key.
fs::path key_of(const fs::path& path, FolderCache* cache) {
  fs::path key = resolved_in_folder(path, cache);
  if (is_wav_or_flac(key.extension())) key.replace_extension();
  return key;
}

// A child that has not exited is sent SIGKILL. If the kill fails but the child has exited
// meanwhile, it is still reaped. An error is returned only when it is still running.
base::Status<> stop_child(std::optional<base::Child>& child) {
  if (!child) return base::ok_status();
  if (!child->try_wait()) {
    if (!child->kill(SIGKILL)) {
      const int error = errno;
      if (!child->try_wait()) return base::err(base::fs::errno_text(error));
    }
  }
  child->wait();
  child.reset();
  return base::ok_status();
}

// With a saved folder descriptor, the file is unlinked relative to that folder rather than by
// path. ENOENT counts as success, since the tool may never have written the file.
base::Status<> remove_temporary(const Running& entry) {
  if (!entry.temporary) return base::ok_status();
  int error = 0;
  if (entry.temporary_folder) {
    if (::unlinkat(entry.temporary_folder.get(), entry.temporary->filename().c_str(), 0) != 0) error = errno;
  } else {
    std::error_code ec;
    fs::remove(*entry.temporary, ec);
    error = ec.value();
  }
  if (error != 0 && error != ENOENT) {
    return base::err(fmt::format("生成中の音声を削除できませんでした ({})", std::generic_category().message(error)));
  }
  return base::ok_status();
}

// Stops the entry's tool and removes its temporary; the first failure text.
base::Status<> stop_and_clean(Running& entry) {
  if (auto stopped = stop_child(entry.child); !stopped) return stopped;
  return remove_temporary(entry);
}

}  // namespace

fs::path source_key(const fs::path& path) { return key_of(path, nullptr); }

std::vector<fs::path> source_keys(const std::vector<std::string>& paths) {
  FolderCache cache;
  std::vector<fs::path> keys;
  keys.reserve(paths.size());
  for (const auto& path : paths) keys.push_back(key_of(path, &cache));
  return keys;
}

bool same_source(const fs::path& a, const fs::path& b) { return source_key(a) == source_key(b); }

// The key is resolved before the lock is taken, because resolving touches the filesystem.
Job Job::reserve(const fs::path& source) {
  fs::path key = source_key(source);
  auto guard = detail::lock();
  auto& reg = registry();
  const std::uint64_t number = ++reg.next_job;
  reg.jobs.emplace(number, Running{.source = std::move(key)});
  return Job(number);
}

// The moved-from handle is set to 0, so its destructor drops nothing.
Job::Job(Job&& other) noexcept : number_(std::exchange(other.number_, 0)) {}

Job& Job::operator=(Job&& other) noexcept {
  if (this != &other) {
    drop();
    number_ = std::exchange(other.number_, 0);
  }
  return *this;
}

Job::~Job() { drop(); }

// Marks the entry cancelled and released before stopping it, so a run loop on another thread
// returns the cancelled text at its next poll.
void Job::drop() {
  if (number_ == 0) return;
  const std::uint64_t number = std::exchange(number_, 0);
  auto guard = detail::lock();
  Running* entry = find(number);
  if (!entry) return;
  entry->cancelled = true;
  entry->released = true;
  // An entry that cannot be cleaned up stays registered; the next deletion of
  // its source retries and removes it.
  if (!stop_and_clean(*entry)) return;
  registry().jobs.erase(number);
}

// Cancellation is checked before the source, so a cancelled job reports cancellation even when its
// source is gone.
base::Status<> Job::note_temporary(bool source_regular, const fs::path& temporary, fs::path key,
                                   base::fs::Fd folder) {
  auto guard = detail::lock();
  Running* entry = find(number_);
  if (!entry || entry->cancelled) return base::err(cancelled_message);
  if (!source_regular) return base::err(source_missing_message);
  entry->temporary = temporary;
  entry->temporary_key = std::move(key);
  entry->temporary_folder = std::move(folder);
  return base::ok_status();
}

// No folder descriptor is kept here, so removal later goes by path. The temporary's key resolves
// its folder like any other path.
base::Status<> Job::prepare(int source_fd, const fs::path& temporary) {
  struct stat st {};
  const bool regular = ::fstat(source_fd, &st) == 0 && S_ISREG(st.st_mode);
  return note_temporary(regular, temporary, resolved_in_folder(temporary), base::fs::Fd());
}

base::Status<> Job::prepare_at(int dir_fd, const fs::path& place, const std::string& source,
                               const std::string& temporary) {
  struct stat st {};
  const bool regular = ::fstatat(dir_fd, source.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
  // Duplicated with close-on-exec at 3 or above, so the entry owns a descriptor that outlives the
  // caller's dir_fd.
  base::fs::Fd folder(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 3));
  if (!folder) return base::err(base::fs::errno_text(errno));
  // Keyed where the folder lies, as it was read from the descriptor.
  return note_temporary(regular, place / temporary, place / temporary, std::move(folder));
}

// Stdout is discarded; only the exit status is returned.
base::Result<base::ExitStatus> Job::run(const std::vector<std::string>& argv, base::SpawnOptions options) {
  auto output = run_inner(argv, false, std::move(options));
  if (!output) return base::err(output.error());
  return output->status;
}

base::Result<RunOutput> Job::run_inner(const std::vector<std::string>& argv, bool capture_stdout,
                                       base::SpawnOptions options) {
  {
    // The check, the spawn and the storing of the child happen under one lock. A concurrent
    // cancel_and_stop therefore sees either the stored child or a cancelled entry before any
    // spawn.
    auto guard = detail::lock();
    Running* entry = find(number_);
    if (!entry || entry->cancelled) return base::err(cancelled_message);
    // All three streams are overridden, whatever the caller passed in.
    options.in = base::Stdio::null;
    options.out = capture_stdout ? base::Stdio::pipe : base::Stdio::null;
    options.err = base::Stdio::null;
    // The temporaries a tool writes are the user's audio: this user's alone.
    options.umask = 077;
    options.ends_with_program = true;
    auto child = base::spawn(argv, options);
    // Refused because the application is exiting: the job is cancelled.
    if (!child) return base::err(base::children_stopped() ? cancelled_message : child.error());
    entry->child = std::move(*child);
  }
  std::string captured;
  // Each poll holds the lock only briefly and sleeps 10 ms outside it, so removals and cancels can
  // take the lock between polls.
  while (true) {
    {
      auto guard = detail::lock();
      Running* entry = find(number_);
      // A deletion kills and reaps the tool and leaves `child` empty.
      if (!entry || entry->cancelled || !entry->child) return base::err(cancelled_message);
      base::Child& child = *entry->child;
      // Drained on every poll too, so a chatty tool never blocks on a full pipe.
      if (capture_stdout) child.read_available(child.stdout_fd(), captured);
      if (auto status = child.try_wait()) {
        if (capture_stdout) child.read_available(child.stdout_fd(), captured);
        entry->child.reset();
        // Stopped by the application's exit, not failed on its own.
        if (!status->code && base::children_stopped()) return base::err(cancelled_message);
        // The capture is cut to max_captured_stdout, here and on every poll below.
        if (captured.size() > max_captured_stdout) captured.resize(max_captured_stdout);
        return RunOutput{*status, std::move(captured)};
      }
      if (captured.size() > max_captured_stdout) captured.resize(max_captured_stdout);
    }
    std::this_thread::sleep_for(poll_interval);
  }
}

// While the hold lives, remove_unless_held_at refuses its exact file. Holds keep the extension,
// unlike source keys, so a hold on x.wav does not cover x.flac.
FileHold::FileHold(const fs::path& path) {
  fs::path key = resolved_in_folder(path);
  auto guard = detail::lock();
  auto& reg = registry();
  id_ = ++reg.next_hold;
  reg.holds.emplace(id_, std::move(key));
}

FileHold::~FileHold() {
  auto guard = detail::lock();
  registry().holds.erase(id_);
}

namespace {

// Whether a live job or a hold has the file keyed `key` (source `source`);
// with the lock held.
bool held_locked(const fs::path& key, const fs::path& source) {
  // Live jobs match either by source key, which ignores the extension, or by the resolved
  // temporary. For example, a job on /d/a.wav holds /d/a.flac too, because both key as /d/a.
  auto& reg = registry();
  for (const auto& [number, entry] : reg.jobs) {
    if (entry.released) continue;
    if (entry.source == source || (entry.temporary && entry.temporary_key == key)) return true;
  }
  for (const auto& [id, held] : reg.holds) {
    if (held == key) return true;
  }
  return false;
}

}  // namespace

// The check and the removal share one lock, so no Job can reserve the file between them. ENOENT
// maps to missing, and any other error maps to failed.
RemoveOutcome remove_unless_held_at(int dir_fd, const fs::path& folder, const std::string& name) {
  const fs::path path = folder / name;
  const fs::path key = resolved_in_folder(path);
  const fs::path source = source_key(path);
  auto guard = detail::lock();
  if (held_locked(key, source)) return RemoveOutcome::held;
  const int error = base::fs::remove_entry(dir_fd, name);
  if (error == 0) return RemoveOutcome::removed;
  return error == ENOENT ? RemoveOutcome::missing : RemoveOutcome::failed;
}

namespace detail {

std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(registry().mutex); }

// Needs the lock held by the caller.
bool publishable(std::uint64_t job) {
  const Running* entry = find(job);
  return entry && !entry->cancelled;
}

std::vector<fs::path> keys_of(const std::vector<std::string>& files) { return source_keys(files); }

// Needs the lock held; it does not take it. Every matching entry is marked cancelled before any is
// stopped. An entry whose tool cannot be stopped, or whose temporary cannot be removed, stays
// registered with its message recorded. Only released entries are erased; the others are erased
// when their Job drops.
Stopped cancel_and_stop(const std::vector<fs::path>& keys) {
  Stopped stopped;
  auto& jobs = registry().jobs;
  const auto matches = [&](const Running& entry) {
    for (const auto& key : keys) {
      if (entry.source == key) return true;
    }
    return false;
  };
  for (auto& [number, entry] : jobs) {
    if (matches(entry)) entry.cancelled = true;
  }
  std::vector<std::uint64_t> finished;
  for (auto& [number, entry] : jobs) {
    if (!matches(entry)) continue;
    if (auto s = stop_child(entry.child); !s) {
      stopped.messages.push_back(fmt::format("音声の生成を停止できませんでした ({})", s.error()));
      stopped.stop_failed = true;
      continue;
    }
    if (auto r = remove_temporary(entry); !r) {
      stopped.messages.push_back(r.error());
      continue;
    }
    if (entry.released) finished.push_back(number);
  }
  for (auto number : finished) jobs.erase(number);
  return stopped;
}

// Joins the messages with '\n' and no trailing break; an empty list gives an empty string.
std::string join_lines(const std::vector<std::string>& messages) {
  std::string joined;
  for (const auto& message : messages) {
    if (!joined.empty()) joined += '\n';
    joined += message;
  }
  return joined;
}

}  // namespace detail

}  // namespace store::audio_generation
