#pragma once
// Child processes: started from an argv array (never a shell line), with an
// optional environment, working folder, pipes, a process group of their own
// and a parent-death signal. Waiting can poll, time out, or block.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

#include "base/result.hpp"

namespace base {

enum class Stdio { inherit, null, pipe };

struct SpawnOptions {
  // Environment changes on top of this process's environment; a nullopt value
  // removes the variable. With `clear_env` the child starts from an empty one.
  std::map<std::string, std::optional<std::string>> env;
  bool clear_env = false;
  // The secrets this process holds in its environment (`is_secret_env_name`)
  // are left out of what the child inherits unless it calls the backend on
  // purpose (the processing children). Values named in `env` are passed as
  // given either way.
  bool pass_secrets = false;
  std::optional<std::filesystem::path> cwd;
  // When >= 0, the child starts in the folder open as this descriptor (an
  // O_PATH one will do) rather than in `cwd`: the folder as it was opened and
  // checked, whatever a link on the way to it leads to by the time the child
  // starts. The caller keeps the descriptor.
  int cwd_fd = -1;
  // Descriptors the child keeps, under the same numbers (each above 2; the
  // caller keeps its own): "/proc/self/fd/N" in the child then names what
  // this process opened, not whatever a path leads to later.
  std::vector<int> inherit_fds;
  Stdio in = Stdio::null;
  Stdio out = Stdio::inherit;
  Stdio err = Stdio::inherit;
  // When set (>= 0), the child's standard error is this open descriptor (a
  // log file, say) instead of what `err` says; the caller keeps it.
  int err_fd = -1;
  // When >= 0, the child's file mode creation mask (077: whatever it
  // creates is readable by this user only).
  int umask = -1;
  // Put the child in a new process group, so the whole group can be
  // signalled (tools that start tools of their own).
  bool new_process_group = false;
  // Signal the child receives when the spawning thread exits (Linux
  // PR_SET_PDEATHSIG); 0 for none.
  int parent_death_signal = 0;
  // A child of our own work that must not outlive this program, not even a
  // crash of it (a conversion or processing run would go on writing into the
  // data folder): it is started from a thread that lives as long as the
  // program, and SIGKILL (or `parent_death_signal` when set) reaches it when
  // that thread ends. The parent-death signal follows the thread that
  // forked, so a pool thread that ends, or stays while the program dies,
  // would not do.
  bool ends_with_program = false;
  // A program started for the user rather than for our own work (the
  // browser an opener starts, the system settings): left running when
  // stop_all_children ends the others at exit.
  bool for_the_user = false;
};

struct ExitStatus {
  // Exit code when the child exited; nullopt when a signal ended it.
  std::optional<int> code;
  int signal = 0;
  bool success() const { return code && *code == 0; }
};

class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();  // Kills (SIGKILL) and reaps a child still running: no zombies.

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }

  // Non-blocking: the status when the child has ended.
  std::optional<ExitStatus> try_wait();
  // Polls every `poll` until the child ends or `timeout` passes.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout,
                                     std::chrono::milliseconds poll = std::chrono::milliseconds(10));
  ExitStatus wait();

  // Sends `sig` to the child (or to its whole group when it has one of its
  // own and `group` is true). False when the child is already gone.
  bool kill(int sig, bool group = false);

  // Pipe ends (-1 when not piped). Reads are non-blocking.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdin();
  // Appends whatever is readable now; false on end of file.
  bool read_available(int fd, std::string& into);
  // Writes all of `data` to the child's stdin (blocking).
  Status<> write_stdin(std::string_view data);

 private:
  friend Result<Child> spawn(const std::vector<std::string>&, const SpawnOptions&);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool own_group_ = false;
  std::optional<ExitStatus> status_;
};

// Starts argv[0] (looked up in PATH when it holds no '/'). The error text
// names the program and the reason.
// The child gets its standard streams and nothing else this process holds:
// a listening socket or a page's connection kept open by a long-lived child
// would swallow requests meant for us.
Result<Child> spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Ends every child `spawn` started that has not been reaped yet (but those
// started `for_the_user`), for the application's exit and restart: a
// conversion or a processing run must not go on writing into the data folder
// after we are gone. Each is asked first
// (SIGTERM to its whole group when it has one, so the tools it started go
// too), and whatever still runs after `grace` is killed (SIGKILL). The
// owners still reap their children and see them end by a signal. From the
// first call on, `spawn` refuses (the reason is ECANCELED's text): nothing
// new starts while the application winds down.
void stop_all_children(std::chrono::milliseconds grace);
// Whether stop_all_children has been called in this process.
bool children_stopped();

// Marks every descriptor from `first` on close-on-exec (async-signal-safe;
// `limit` bounds the fallback scan where the kernel lacks close_range).
void close_on_exec_from(int first, int limit);
// The scan bound for close_on_exec_from: the soft descriptor limit.
int open_descriptor_limit();

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;
};

// How a child started with `options` reaches the entry `name` of the folder
// open as `dir_fd` (an empty name: the folder itself), never by a path
// spelled through a link that may change before the child looks: a child
// with a working folder of its own (`cwd`, or `cwd_fd` set to another
// folder) inherits the descriptor and is handed "/proc/self/fd/N/name"; any
// other is started in the folder (`cwd_fd`) and handed the name itself
// ("./name" when it starts with '-', "." for the folder). `options` is
// changed accordingly, and the caller keeps `dir_fd` open until the child
// has started. It must be called after `options.cwd` or `options.cwd_fd` is
// set as the child will have it, since what it hands out is decided by them
// and a working folder set afterwards would make the name lead elsewhere.
std::string name_in_folder(int dir_fd, std::string_view name, SpawnOptions& options);
// The path through which a child started with `options` reads the file open
// as `fd`: it inherits the descriptor ("/proc/self/fd/N").
std::string inherited_path(int fd, SpawnOptions& options);

// Runs a short tool to its end, collecting stdout and stderr; killed (and
// reported as timed out) when `timeout` passes.
Result<Output> run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                   SpawnOptions options = {});

// Environment names that carry secrets: the application token and any other
// `*_TOKEN`, and the Slack webhook URL (whoever knows it can post).
bool is_secret_env_name(std::string_view name);

// Whether the process `pid` still runs: it exists and is not a zombie that
// waits to be reaped (whose files are closed: it writes nothing more). A
// process we may not signal still counts as running.
bool process_running(pid_t pid);

// The absolute path of `program` found in PATH, or nullopt.
std::optional<std::filesystem::path> find_in_path(const std::string& program);

}  // namespace base
