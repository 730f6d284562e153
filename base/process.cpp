/*
 * Starts child processes with fork and execve and keeps a registry of the ones not yet reaped, so
 * stop_all_children can signal them at exit. spawn builds the program, argument and environment
 * arrays before forking, registers the new pid under the registry lock, and learns of a failed
 * setup or exec through a close-on-exec report pipe. Child owns the pid and its pipe ends, and
 * every reap happens under that same lock and removes the registry entry. run builds on spawn and
 * Child to collect both output streams within a deadline.
 */
#include "base/process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/fs.hpp"

// Read by build_env as the starting environment when clear_env is not set.
extern char** environ;

namespace base {
namespace {

// An exit sets code, a signal sets signal and leaves code empty, and any other raw status leaves
// the defaults (no code, signal 0), which success() treats as failure.
ExitStatus decode_status(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

// Resets to -1 so a second call, or the destructor after close_stdin, closes nothing twice.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Everything the child needs is prepared before fork: after fork only
// async-signal-safe calls are allowed in a threaded program.
struct Prepared {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  // These point into the strings of args and env, so neither vector may change size once the
  // pointers are taken; each list ends with a null entry, as execve requires.
  std::vector<char*> argv_ptrs;
  std::vector<char*> env_ptrs;
};

// The map drops duplicate names (the later value wins) and sorts the result by name. Example:
// inherited PATH=/bin with env {"PATH": nullopt} leaves no PATH at all. Entries without '=' are
// skipped.
std::vector<std::string> build_env(const SpawnOptions& options) {
  std::map<std::string, std::string> vars;
  if (!options.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string name = entry.substr(0, eq);
      // The secret filter applies only to inherited variables, so a value given in options.env is
      // passed even when its name looks secret.
      if (!options.pass_secrets && is_secret_env_name(name)) continue;
      vars[std::move(name)] = entry.substr(eq + 1);
    }
  }
  for (const auto& [k, v] : options.env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// The children spawned and not reaped yet, each with whether it leads a
// process group of its own. An entry leaves only under the lock, in the same
// step that reaps it, so a pid signalled under the lock is never one the
// system has handed to someone else.
struct LiveChildren {
  std::mutex mutex;
  // Children started for_the_user are never entered here, so neither signal of stop_all_children
  // reaches them.
  std::map<pid_t, bool> own_group;  // the children stop_all_children ends
  // Set once by stop_all_children and never cleared; spawn checks it under the same lock.
  bool stopped = false;
};

// Never destroyed: children may still be reaped while the process winds down.
LiveChildren& live_children() {
  static LiveChildren* instance = new LiveChildren;
  return *instance;
}

// With the lock held: whether `pid` has ended, without reaping it (its owner
// does that).
bool has_ended(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child for its owner to reap. A failure other than EINTR (for example, the
  // pid was already reaped) counts as ended, and EINTR counts as not ended. With WNOHANG, si_pid
  // stays 0 while the child runs.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid == pid;
}

// With the lock held: reaps `pid` when it has ended, and forgets it.
std::optional<ExitStatus> reap_if_ended(pid_t pid) {
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // A result of 0 means the child still runs, so its entry stays.
  if (r == 0) return std::nullopt;
  live_children().own_group.erase(pid);
  // Any other error erases the entry and yields a default status, which reads as a failure with no
  // exit code.
  return r == pid ? decode_status(raw) : ExitStatus{};  // an error: reaped elsewhere; gone
}

// The thread that starts the children which end with the program. It is
// never joined and never ends before the program does: the children's
// parent-death signal fires only when the whole program is gone.
class ProgramLongSpawner {
 public:
  static ProgramLongSpawner& instance() {
    static ProgramLongSpawner* spawner = new ProgramLongSpawner;  // never destroyed
    return *spawner;
  }
  // Runs `job` on the spawner's thread and waits for it.
  Result<Child> run(std::function<Result<Child>()> job) {
    // The packaged_task carries the job's result, or any exception it throws, back to the caller
    // through the future.
    std::packaged_task<Result<Child>()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(task));
    }
    ready_.notify_one();
    // Blocks until the spawner thread has run the job, so references the job captured stay valid
    // while it runs.
    return result.get();
  }

 private:
  ProgramLongSpawner() {
    std::thread([this] {
      // Signals meant for the program are left to its other threads.
      sigset_t all;
      sigfillset(&all);
      ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
      for (;;) {
        std::packaged_task<Result<Child>()> task;
        {
          std::unique_lock lock(mutex_);
          // The predicate guards against spurious wakeups and against a notify that came before
          // the wait.
          ready_.wait(lock, [&] { return !jobs_.empty(); });
          task = std::move(jobs_.front());
          jobs_.pop_front();
        }
        // Runs outside the lock so other callers can queue jobs in the meantime; jobs still run
        // one at a time, in order.
        task();
      }
    }).detach();
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<Result<Child>()>> jobs_;
};

}  // namespace

bool children_stopped() {
  auto& live = live_children();
  std::lock_guard guard(live.mutex);
  return live.stopped;
}

// Three steps, in order: mark stopped and send SIGTERM under the lock, poll every 10 ms until
// every child has ended or grace has passed, then send SIGKILL under the lock to whatever is still
// registered. A negative pid sends the signal to the whole group.
void stop_all_children(std::chrono::milliseconds grace) {
  auto& live = live_children();
  const auto signal_all = [&](int sig) {
    for (const auto& [pid, group] : live.own_group) ::kill(group ? -pid : pid, sig);
  };
  {
    std::lock_guard guard(live.mutex);
    live.stopped = true;
    signal_all(SIGTERM);
  }
  const auto all_ended = [&] {
    std::lock_guard guard(live.mutex);
    for (const auto& [pid, group] : live.own_group)
      if (!has_ended(pid)) return false;
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!all_ended() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Whatever is left: a leader that ignored the request, and the tools of a
  // group whose leader ended but has not been reaped yet.
  std::lock_guard guard(live.mutex);
  signal_all(SIGKILL);
}

int open_descriptor_limit() {
  rlimit limit{};
  // Falls back to 65536 when the limit cannot be read or is unlimited, and caps it at 1<<20.
  // Example: a soft limit of 1024 gives 1024.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

void close_on_exec_from(int first, int limit) {
  // close_range with the CLOEXEC flag marks every descriptor from first upward in one call; the
  // fcntl scan below runs only when that call fails.
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = first; fd < limit; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
}

bool is_secret_env_name(std::string_view name) {
  // Example: API_TOKEN matches, while TOKENS and TOKEN_FILE do not.
  return name == "SLACK_WEBHOOK_URL" || name.ends_with("_TOKEN");
}

bool process_running(pid_t pid) {
  // kill with 0 or a negative pid would target process groups, so such values count as not
  // running.
  if (pid <= 0) return false;
  // Any failure other than ESRCH, such as EPERM, falls through, so a process we may not signal
  // still counts as running.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // An orphan whose adopter does not reap it stays a zombie for ever; the
  // state letter follows the name's closing parenthesis.
  const int fd = ::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC);
  // Only a missing stat file means the process is gone; any other failure to open it counts as
  // running.
  if (fd < 0) return errno != ENOENT;
  char buffer[512];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return true;
  const std::string_view stat(buffer, static_cast<std::size_t>(n));
  // The name may itself contain ')', so the last one is used. Example: "12 (a) b) S 1" gives state
  // S.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  // Z is a zombie and X is dead; any other state letter counts as running.
  return state != 'Z' && state != 'X';
}

std::optional<std::filesystem::path> find_in_path(const std::string& program) {
  // A name containing '/' is returned as given, without any check that it exists.
  if (program.find('/') != std::string::npos) return std::filesystem::path(program);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty PATH entry (a leading, trailing or doubled ':') means the current folder.
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : std::string(dir)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) {
      std::error_code ec;
      // An executable that is a directory is skipped, and the search moves on to later entries.
      if (!std::filesystem::is_directory(candidate, ec)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  // Hands the whole call to the spawner thread with the flag cleared, so the inner call forks
  // there instead of coming back here, and gives it SIGKILL as the default parent-death signal.
  if (options.ends_with_program) {
    SpawnOptions bound = options;
    bound.ends_with_program = false;
    if (bound.parent_death_signal == 0) bound.parent_death_signal = SIGKILL;
    return ProgramLongSpawner::instance().run([&argv, bound = std::move(bound)] { return spawn(argv, bound); });
  }
  if (argv.empty()) return err("spawn: empty argument list");
  auto resolved = find_in_path(argv[0]);
  if (!resolved) return err(fmt::format("{}: {}", argv[0], fs::errno_text(ENOENT)));

  Prepared p;
  p.program = resolved->string();
  p.args = argv;
  p.env = build_env(options);
  // The pointers are taken only after args holds its final strings.
  for (auto& a : p.args) p.argv_ptrs.push_back(a.data());
  p.argv_ptrs.push_back(nullptr);
  for (auto& e : p.env) p.env_ptrs.push_back(e.data());
  p.env_ptrs.push_back(nullptr);
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();

  // The report pipe carries the child's errno when setup or execve fails; because its write end is
  // close-on-exec, a successful exec closes it and the parent reads end of file.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, errp[2] = {-1, -1}, report[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* fds : {in, out, errp, report}) {
      close_fd(fds[0]);
      close_fd(fds[1]);
    }
  };
  // Pipes are made only for streams set to pipe; the report pipe is always made. Every end is
  // close-on-exec, so no other child inherits them.
  if ((options.in == Stdio::pipe && ::pipe2(in, O_CLOEXEC) != 0) ||
      (options.out == Stdio::pipe && ::pipe2(out, O_CLOEXEC) != 0) ||
      (options.err == Stdio::pipe && ::pipe2(errp, O_CLOEXEC) != 0) || ::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    return err(fmt::format("{}: {}", argv[0], fs::errno_text(e)));
  }
  // Captured before fork so the child can tell whether its parent died before the death signal was
  // armed.
  const pid_t parent = ::getpid();
  // Computed before fork, so the child only calls the scan.
  const int descriptor_limit = open_descriptor_limit();

  // Held from the check to the registration, so stop_all_children never
  // misses a child that is being started.
  auto& live = live_children();
  std::unique_lock registry(live.mutex);
  if (live.stopped) {
    registry.unlock();
    cleanup();
    return err(fmt::format("{}: {}", argv[0], fs::errno_text(ECANCELED)));
  }
  pid_t pid = ::fork();
  // Registered before the lock is released, so stop_all_children sees every child it might
  // otherwise miss.
  if (pid > 0 && !options.for_the_user) live.own_group[pid] = options.new_process_group;
  registry.unlock();
  if (pid < 0) {
    int e = errno;
    cleanup();
    return err(fmt::format("{}: {}", argv[0], fs::errno_text(e)));
  }
  if (pid == 0) {
    // Child: async-signal-safe calls only.
    auto fail = [&](int e) {
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    };
    if (options.parent_death_signal != 0) {
      if (::prctl(PR_SET_PDEATHSIG, options.parent_death_signal) != 0) fail(errno);
      // If the parent had already exited before prctl, the signal would never come, so the child
      // ends at once.
      if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    }
    if (options.new_process_group && ::setpgid(0, 0) != 0) fail(errno);
    if (options.umask >= 0) ::umask(static_cast<mode_t>(options.umask));
    auto wire = [&](Stdio mode, int pipe_end, int target, int flags) {
      if (mode == Stdio::pipe) {
        if (::dup2(pipe_end, target) < 0) fail(errno);
      } else if (mode == Stdio::null) {
        int fd = ::open("/dev/null", flags);
        if (fd < 0 || ::dup2(fd, target) < 0) fail(errno);
        // When open returned the target number itself (the slot was free), the descriptor is kept.
        if (fd != target) ::close(fd);
      }
    };
    wire(options.in, in[0], 0, O_RDONLY);
    wire(options.out, out[1], 1, O_WRONLY);
    // err_fd takes precedence over the err mode.
    if (options.err_fd >= 0) {
      if (::dup2(options.err_fd, 2) < 0) fail(errno);
    } else {
      wire(options.err, errp[1], 2, O_WRONLY);
    }
    // Default dispositions and an empty mask, whatever the parent set.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals survive execve, so these are reset to their defaults explicitly.
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP}) ::signal(sig, SIG_DFL);
    if (options.cwd_fd >= 0) {
      if (::fchdir(options.cwd_fd) != 0) fail(errno);
    } else if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      fail(errno);
    }
    // Descriptors 0 to 2, made by dup2, stay open across exec; everything from 3 up is marked
    // close-on-exec.
    close_on_exec_from(3, descriptor_limit);
    for (const int fd : options.inherit_fds) {
      // Runs after the mass marking, so each listed descriptor has its close-on-exec flag cleared;
      // a standard stream number is refused with EBADF.
      if (fd <= 2 || ::fcntl(fd, F_SETFD, 0) != 0) fail(fd <= 2 ? EBADF : errno);
    }
    ::execve(p.program.c_str(), p.argv_ptrs.data(), p.env_ptrs.data());
    fail(errno);
  }

  // Parent.
  close_fd(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    // Reads a whole int when the child failed, or 0 bytes when execve succeeded.
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(report[0]);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(errp[1]);

  Child child;
  child.pid_ = pid;
  child.in_ = in[1];
  child.out_ = out[0];
  child.err_ = errp[0];
  child.own_group_ = options.new_process_group;
  // Only the output pipes are non-blocking, for read_available; stdin stays blocking for
  // write_stdin.
  for (int fd : {child.out_, child.err_}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    // Reaps the child that exited with 127 before reporting its errno.
    child.wait();
    return err(fmt::format("{}: {}", argv[0], fs::errno_text(child_errno)));
  }
  return child;
}

Child::Child(Child&& o) noexcept { *this = std::move(o); }

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    // Runs the destructor on this object first, which kills and reaps a child it still owns and
    // closes its pipes, before taking over o's members.
    this->~Child();
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    own_group_ = o.own_group_;
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  if (running()) {
    kill(SIGKILL, own_group_);
    wait();
  }
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
  pid_ = -1;
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  // Reaps under the registry lock, so stop_all_children never signals a pid after it has been
  // reaped.
  std::lock_guard guard(live_children().mutex);
  status_ = reap_if_ended(pid_);
  return status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout, std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (auto s = try_wait()) return s;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    // Sleeps no longer than the time left, so the deadline is not overshot by a whole poll period.
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(poll, deadline - now));
  }
}

ExitStatus Child::wait() {
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  // Waits without reaping, then reaps under the registry's lock.
  siginfo_t info{};
  // Blocks outside the lock, so stop_all_children is not held up; the lock is taken only for the
  // reap.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard guard(live_children().mutex);
  status_ = reap_if_ended(pid_);
  if (!status_) status_ = ExitStatus{};  // cannot happen once waitid has seen it end
  return *status_;
}

bool Child::kill(int sig, bool group) {
  if (!running()) return false;
  if (group && own_group_) return ::kill(-pid_, sig) == 0;
  return ::kill(pid_, sig) == 0;
}

void Child::close_stdin() { close_fd(in_); }

// Drains the pipe until it would block (true), reaches end of file (false), or fails in some other
// way (false).
bool Child::read_available(int fd, std::string& into) {
  if (fd < 0) return false;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

Status<> Child::write_stdin(std::string_view data) {
  while (!data.empty()) {
    // Writes may be partial, so the loop advances past what was written; a closed in_ (-1) makes
    // write fail and return that error.
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(fs::errno_text(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok_status();
}

std::string inherited_path(int fd, SpawnOptions& options) {
  if (std::find(options.inherit_fds.begin(), options.inherit_fds.end(), fd) == options.inherit_fds.end())
    options.inherit_fds.push_back(fd);
  return fs::fd_path(fd);
}

std::string name_in_folder(int dir_fd, std::string_view name, SpawnOptions& options) {
  // Example: with neither cwd nor cwd_fd set, name "-x" sets cwd_fd to dir_fd and returns "./-x",
  // so the child does not read it as an option.
  if (options.cwd || (options.cwd_fd >= 0 && options.cwd_fd != dir_fd)) {
    std::string path = inherited_path(dir_fd, options);
    if (!name.empty()) path += "/" + std::string(name);
    return path;
  }
  options.cwd_fd = dir_fd;
  if (name.empty()) return ".";
  return name.front() == '-' ? "./" + std::string(name) : std::string(name);
}

Result<Output> run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, SpawnOptions options) {
  // Both output streams are piped whatever the caller asked, since run collects them.
  options.out = Stdio::pipe;
  options.err = Stdio::pipe;
  auto spawned = spawn(argv, options);
  if (!spawned) return err(spawned.error());
  Child& child = *spawned;
  Output result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    // poll ignores entries whose fd is -1, which is how a stream at end of file drops out.
    pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
    if (!out_open) fds[0].fd = -1;
    if (!err_open) fds[1].fd = -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    // Waits at most 100 ms at a time, so the deadline is checked again regularly.
    int r = ::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 100)));
    // A poll error other than EINTR stops reading, and the code goes on to wait with the time that
    // remains.
    if (r < 0 && errno != EINTR) break;
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) out_open = child.read_available(child.stdout_fd(), result.out);
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) err_open = child.read_available(child.stderr_fd(), result.err);
  }
  if (result.timed_out) {
    // Kills the whole group when the child has one of its own, so the tools it started end too.
    child.kill(SIGKILL, true);
    result.status = child.wait();
    return result;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // After both streams close, the child gets only what remains of the timeout to exit, at least
  // zero.
  auto status = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!status) {
    result.timed_out = true;
    child.kill(SIGKILL, true);
    status = child.wait();
  }
  result.status = *status;
  return result;
}

}  // namespace base
