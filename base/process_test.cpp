#include "base/process.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fs.hpp"
#include "base/testing.hpp"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Process, RunsWithArgvEnvAndCwd) {
  SpawnOptions options;
  options.env["QUELLON_PROBE"] = "値 with spaces";
  options.env["HOME"] = std::nullopt;
  options.cwd = "/tmp";
  auto r = run({"sh", "-c", "printf '%s|%s|%s' \"$QUELLON_PROBE\" \"${HOME-unset}\" \"$(pwd)\"; echo oops >&2; exit 3"},
               5s, options);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "値 with spaces|unset|/tmp");
  EXPECT_EQ(r->err, "oops\n");
  ASSERT_TRUE(r->status.code);
  EXPECT_EQ(*r->status.code, 3);
  EXPECT_FALSE(r->timed_out);
}

// A child prints its environment: the secrets of this process reach it only
// when it is a backend-calling child on purpose.
TEST(Process, SecretsStayOutOfAChildUnlessItCallsTheBackend) {
  const std::map<std::string, std::string> ours{{"QUELLON_APP_TOKEN", "tok-1"},
                                               {"QUELLON_OTHER_TOKEN", "tok-2"},
                                               {"SLACK_WEBHOOK_URL", "https://hooks.example/T/B/x"},
                                               {"QUELLON_TOKENS_SEEN", "kept"}};
  for (const auto& [name, value] : ours) ::setenv(name.c_str(), value.c_str(), 1);
  auto env_of = [](SpawnOptions options) {
    auto r = run({"env"}, 5s, options);
    EXPECT_TRUE(r) << r.error();
    std::map<std::string, std::string> seen;
    std::istringstream lines(r ? r->out : "");
    for (std::string line; std::getline(lines, line);)
      if (auto eq = line.find('='); eq != std::string::npos) seen[line.substr(0, eq)] = line.substr(eq + 1);
    return seen;
  };

  const auto plain = env_of({});
  EXPECT_FALSE(plain.count("QUELLON_APP_TOKEN"));
  EXPECT_FALSE(plain.count("QUELLON_OTHER_TOKEN"));
  EXPECT_FALSE(plain.count("SLACK_WEBHOOK_URL"));
  EXPECT_EQ(plain.at("QUELLON_TOKENS_SEEN"), "kept");
  EXPECT_TRUE(plain.count("PATH"));

  SpawnOptions processing;
  processing.pass_secrets = true;
  const auto with = env_of(processing);
  for (const auto& [name, value] : ours) EXPECT_EQ(with.at(name), value) << name;

  SpawnOptions named;  // a value the caller sets itself is passed as given
  named.env["QUELLON_APP_TOKEN"] = "chosen";
  EXPECT_EQ(env_of(named).at("QUELLON_APP_TOKEN"), "chosen");
  EXPECT_FALSE(env_of(named).count("SLACK_WEBHOOK_URL"));

  for (const auto& [name, value] : ours) ::unsetenv(name.c_str());
}

TEST(Process, ArgumentsAreNeverAShellLine) {
  auto r = run({"printf", "%s", "$(echo injected); rm -rf /nonexistent"}, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "$(echo injected); rm -rf /nonexistent");
}

TEST(Process, MissingProgramIsAnError) {
  auto r = spawn({"/nonexistent/quellon-tool"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("No such file"), std::string::npos) << r.error();
  EXPECT_FALSE(spawn({"quellon-no-such-program-anywhere"}));
}

TEST(Process, TimedWaitAndKill) {
  auto child = spawn({"sleep", "30"});
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->try_wait());
  EXPECT_FALSE(child->wait_for(50ms));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(child->kill(SIGTERM));
  auto status = child->wait_for(base::testing::wait_limit);
  ASSERT_TRUE(status);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // ended by the signal, not its 30 s
  EXPECT_FALSE(status->code);
  EXPECT_EQ(status->signal, SIGTERM);
  EXPECT_FALSE(child->kill(SIGTERM));
}

// A killed grandchild is re-parented and may linger as a zombie when the
// init process of a container does not reap; a zombie does not count as alive.
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close == std::string::npos || line.size() < close + 3 || line[close + 2] != 'Z';
}

TEST(Process, GroupKillReachesGrandchildren) {
  SpawnOptions options;
  options.new_process_group = true;
  options.out = Stdio::pipe;
  auto child = spawn({"sh", "-c", "sleep 30 & echo $!; wait"}, options);
  ASSERT_TRUE(child);
  std::string out;
  base::testing::eventually([&] {
    child->read_available(child->stdout_fd(), out);
    return out.find('\n') != std::string::npos;
  });
  const pid_t grandchild = std::stoi(out);
  EXPECT_TRUE(child->kill(SIGKILL, true));
  child->wait();
  EXPECT_TRUE(base::testing::eventually([&] { return !alive(grandchild); }));
}

TEST(Process, RunTimesOut) {
  auto r = run({"sleep", "10"}, 100ms);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
}

TEST(Process, PipesStdin) {
  SpawnOptions options;
  options.in = Stdio::pipe;
  options.out = Stdio::pipe;
  auto child = spawn({"cat"}, options);
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->write_stdin("議事録\n"));
  child->close_stdin();
  std::string out;
  while (child->read_available(child->stdout_fd(), out)) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(out, "議事録\n");
  EXPECT_TRUE(child->wait().success());
}

// A descriptor opened without close-on-exec (as a socket library's accept
// does) stays in this process only: a child holding a copy of a page's
// connection would keep it open after we closed it, and swallow what the
// page sends next.
TEST(Process, ChildrenGetOnlyTheStandardStreams) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);  // no SOCK_CLOEXEC
  const int leaked = ::dup2(pair[0], 200);
  ASSERT_EQ(leaked, 200);
  auto out = run({"sh", "-c", "for fd in 1 200; do if [ -e /proc/self/fd/$fd ]; then echo open; else echo closed; fi; done"},
                 10s);
  ::close(leaked);
  ::close(pair[0]);
  ::close(pair[1]);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->out, "open\nclosed\n");
}

// A child started in an opened folder, or handed a file this process opened,
// works on what was opened: the names that led there lead elsewhere by the
// time it starts, and it never looks at them.
TEST(Process, AChildWorksOnTheFolderAndFileThatWereOpened) {
  testing::TempDir tmp;
  testing::write(tmp / "checked" / "entry.txt", "CHECKED");
  testing::write(tmp / "checked" / "file.txt", "OPENED");
  testing::write(tmp / "elsewhere" / "entry.txt", "ELSEWHERE");
  testing::write(tmp / "elsewhere" / "file.txt", "ELSEWHERE");
  fs::Fd folder(::open((tmp / "checked").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  fs::Fd file(::open((tmp / "checked" / "file.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(folder && file);
  // What was checked moves away; another folder takes its name.
  std::filesystem::rename(tmp / "checked", tmp / "moved");
  std::filesystem::rename(tmp / "elsewhere", tmp / "checked");

  struct Case {
    const char* what;
    std::optional<std::filesystem::path> cwd;  // a working folder of the child's own
  };
  for (const Case& c : {Case{"started in the folder", std::nullopt}, Case{"with a folder of its own", "/"}}) {
    SCOPED_TRACE(c.what);
    SpawnOptions options;
    options.cwd = c.cwd;
    const std::string entry = name_in_folder(folder.get(), "entry.txt", options);
    const std::string opened = inherited_path(file.get(), options);
    const std::string made = name_in_folder(folder.get(), "made.txt", options);
    auto out = run({"sh", "-c", "cat \"$0\" \"$1\"; echo > \"$2\"", entry, opened, made}, 10s, options);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out, "CHECKEDOPENED");
    EXPECT_TRUE(std::filesystem::exists(tmp / "moved" / "made.txt"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "checked" / "made.txt"));
    std::filesystem::remove(tmp / "moved" / "made.txt");
  }
}

// How a child is told an entry's name: plainly when it starts in the folder,
// through the descriptor it inherits when it starts elsewhere.
TEST(Process, NamesInAFolderFollowWhereTheChildStarts) {
  struct Case {
    const char* what;
    std::optional<std::filesystem::path> cwd;
    int cwd_fd;
    std::string name;
    std::string expected;
    int expected_cwd_fd;
    std::vector<int> expected_inherited;
  };
  const Case cases[] = {
      {"a plain name", std::nullopt, -1, "meeting.wav", "meeting.wav", 7, {}},
      {"a name like an option", std::nullopt, -1, "-i.wav", "./-i.wav", 7, {}},
      {"the folder itself", std::nullopt, -1, "", ".", 7, {}},
      {"already started there", std::nullopt, 7, "a.txt", "a.txt", 7, {}},
      {"a working folder of its own", "/srv", -1, "a.txt", "/proc/self/fd/7/a.txt", -1, {7}},
      {"started in another folder", std::nullopt, 9, "a.txt", "/proc/self/fd/7/a.txt", 9, {7}},
      {"the folder itself, from elsewhere", "/srv", -1, "", "/proc/self/fd/7", -1, {7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SpawnOptions options;
    options.cwd = c.cwd;
    options.cwd_fd = c.cwd_fd;
    EXPECT_EQ(name_in_folder(7, c.name, options), c.expected);
    EXPECT_EQ(options.cwd_fd, c.expected_cwd_fd);
    EXPECT_EQ(options.inherit_fds, c.expected_inherited);
  }
  SpawnOptions options;
  EXPECT_EQ(inherited_path(5, options), "/proc/self/fd/5");
  EXPECT_EQ(inherited_path(5, options), "/proc/self/fd/5");
  EXPECT_EQ(options.inherit_fds, std::vector<int>{5});
}

// The application's exit: a child in a group of its own that ignores the
// request (and so does the tool it started) is killed after the grace, one
// that honours it ends on SIGTERM, and nothing new starts afterwards. Run in
// a process of its own, since the refusal lasts for the rest of the process.
TEST(Process, StoppingAllChildrenEndsEveryGroupAndRefusesNewOnes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto scenario = [] {
    const auto fail = [](const char* what) {
      std::fprintf(stderr, "%s\n", what);
      std::_Exit(1);
    };
    SpawnOptions stubborn;
    stubborn.new_process_group = true;
    stubborn.out = Stdio::pipe;
    auto ignoring = spawn({"sh", "-c", "trap '' TERM; sleep 300 & echo $!; wait"}, stubborn);
    auto honouring = spawn({"sleep", "300"});
    if (!ignoring || !honouring) fail("not started");
    std::string out;
    base::testing::eventually([&] {
      ignoring->read_available(ignoring->stdout_fd(), out);
      return out.find('\n') != std::string::npos;
    });
    if (out.find('\n') == std::string::npos) fail("no grandchild");
    const pid_t grandchild = std::stoi(out);

    stop_all_children(200ms);
    if (ignoring->wait().signal != SIGKILL) fail("the stubborn child was not killed");
    if (honouring->wait().signal != SIGTERM) fail("the honouring child was not asked to end");
    if (!base::testing::eventually([&] { return !alive(grandchild); })) fail("the grandchild outlived the stop");
    if (!children_stopped()) fail("not marked stopped");
    auto late = spawn({"true"});
    if (late || late.error() != "true: " + fs::errno_text(ECANCELED)) fail("a child started after the stop");
    std::_Exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
  EXPECT_FALSE(children_stopped());  // only the scenario's own process stopped
}

// The parent-death signal follows the thread that started a child: a child
// that ends with the program is not ended by the end of the (pool) thread
// that asked for it, while one started with the signal from such a thread is.
TEST(Process, AChildThatEndsWithTheProgramOutlivesTheThreadThatAskedForIt) {
  std::optional<Child> with_program, with_thread;
  std::thread([&] {
    auto started = spawn({"sleep", "30"}, SpawnOptions{.ends_with_program = true});
    ASSERT_TRUE(started) << started.error();
    with_program.emplace(std::move(*started));
  }).join();
  std::thread([&] {
    auto started = spawn({"sleep", "30"}, SpawnOptions{.parent_death_signal = SIGKILL});
    ASSERT_TRUE(started) << started.error();
    with_thread.emplace(std::move(*started));
  }).join();
  ASSERT_TRUE(with_program && with_thread);
  auto ended = with_thread->wait_for(base::testing::wait_limit);
  ASSERT_TRUE(ended) << "the thread's child outlived its thread";
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_FALSE(with_program->try_wait()) << "the program's child ended with the thread that asked for it";
  with_program->kill(SIGKILL);
  EXPECT_EQ(with_program->wait().signal, SIGKILL);
}

// A child that ends with the program may ask for a gentler signal than the
// kill (a recorder told to stop and save): it outlives the thread that asked
// for it, and gets that signal once the program has gone.
TEST(Process, AChildThatEndsWithTheProgramGetsItsOwnSignalWhenTheProgramGoes) {
  // A process of its own started anew: the thread that starts such children
  // is made once per process and would not survive a plain fork. That
  // process runs this body again up to the scenario, so the folder reaches
  // it through the environment rather than being made twice.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr const char* folder_variable = "QUELLON_TEST_SIGNAL_FOLDER";
  std::optional<testing::TempDir> own;
  if (!std::getenv(folder_variable)) own.emplace();
  const std::filesystem::path folder = own ? own->path() : std::filesystem::path(std::getenv(folder_variable));
  testing::ScopedEnv pass_folder(folder_variable, folder.string());
  const std::filesystem::path heard = folder / "heard";
  const std::filesystem::path started = folder / "started";
  const std::string script = fmt::format(
      "trap 'echo INT > \"{0}.tmp\"; mv \"{0}.tmp\" \"{0}\"; kill $!; exit 0' INT\n"
      "sleep 30 &\ntouch \"{1}\"\nwait\n",
      heard.string(), started.string());
  auto scenario = [&] {
    std::optional<Child> child;
    std::thread([&] {
      auto spawned = spawn({"sh", "-c", script}, SpawnOptions{.parent_death_signal = SIGINT, .ends_with_program = true});
      if (spawned) child.emplace(std::move(*spawned));
    }).join();
    if (!child) std::_Exit(1);
    base::testing::eventually([&] { return std::filesystem::exists(started); });
    if (!std::filesystem::exists(started) || child->try_wait()) std::_Exit(2);  // it must outlive its thread
    // Leaves without reaping it: the program goes, the child stays alone.
    std::_Exit(0);
  };
  EXPECT_EXIT(scenario(), ::testing::ExitedWithCode(0), "");
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(heard); })) << "the child never heard its signal";
  EXPECT_EQ(testing::read(heard), "INT\n");
}

TEST(Process, DestructorReapsRunningChild) {
  pid_t pid;
  {
    auto child = spawn({"sleep", "30"});
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

// Running means able to act: a zombie nobody reaped yet (what an orphan
// stays where the adopter does not reap) has ended as much as a reaped one.
TEST(Process, OnlyALiveProcessCountsAsRunning) {
  EXPECT_TRUE(process_running(::getpid()));
  EXPECT_FALSE(process_running(0));
  EXPECT_FALSE(process_running(-1));

  auto sleeping = spawn({"sleep", "30"});
  ASSERT_TRUE(sleeping);
  EXPECT_TRUE(process_running(sleeping->pid()));

  auto ended = spawn({"true"});
  ASSERT_TRUE(ended);
  siginfo_t info{};
  // Waits for the end but leaves the child unreaped.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(ended->pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(process_running(ended->pid())) << "a zombie counts as running";
  const pid_t reaped = ended->pid();
  ended->wait();
  EXPECT_FALSE(process_running(reaped));
}

}  // namespace
}  // namespace base
