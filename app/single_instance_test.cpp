#include "app/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <optional>

#include "app/desktop_test_support.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"

#include <fmt/format.h>

namespace app {
namespace {

using namespace std::chrono_literals;
using testing::app_events;
using testing::Events;

// One running probe program with its output read line by line.
struct Probe {
  base::Child child;
  std::string buffer;

  static Probe start(const std::vector<std::string>& urls) {
    std::vector<std::string> argv{DEEPLINK_PROBE};
    argv.insert(argv.end(), urls.begin(), urls.end());
    base::SpawnOptions o;
    o.in = base::Stdio::pipe;
    o.out = base::Stdio::pipe;
    auto child = base::spawn(argv, o);
    EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
    return Probe{std::move(*child), ""};
  }

  // The next line of output, waiting up to `timeout`; "" at the end or on time-out.
  std::string line(std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto nl = buffer.find('\n');
      if (nl != std::string::npos) {
        std::string out = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return out;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return "";
      pollfd p{child.stdout_fd(), POLLIN, 0};
      ::poll(&p, 1, int(left.count()));
      if (!child.read_available(child.stdout_fd(), buffer) && buffer.find('\n') == std::string::npos) return "";
    }
  }
  void send(const std::string& command) { ASSERT_TRUE(child.write_stdin(command + "\n").ok()); }
};

struct InstanceFixture : ::testing::Test {
  base::testing::TempDir dir;
  base::testing::ScopedEnv runtime{"XDG_RUNTIME_DIR", (dir / "run").string()};
  base::testing::ScopedEnv data{"QUELLON_DATA_DIR", (dir / "data").string()};
  base::testing::ScopedEnv host{"QUELLON_SIGNIN_HOST", "signin.test"};
  void SetUp() override { std::filesystem::create_directory(dir / "run"); }
};

TEST_F(InstanceFixture, SecondLaunchHandsItsLinksToTheRunningInstanceAndExits) {
  const std::string cold = "quellon://auth?link=https%3A%2F%2Fsignin.test%2Fcb%3Fcode%3D1";
  const std::string id(48, 'r');
  Probe first = Probe::start({cold});
  EXPECT_EQ(first.line(), R"(event auth-link-received "https://signin.test/cb?code=1")");
  EXPECT_EQ(first.line(), "ready");

  Probe second = Probe::start({"quellon://oauth?request=" + id});
  auto ended = second.child.wait_for(base::testing::wait_limit);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->success());
  EXPECT_EQ(second.line(), "forwarded");
  EXPECT_EQ(first.line(), "event oauth-approve-request null");

  // A launch without a link is a request to come forward.
  Probe third = Probe::start({});
  ASSERT_TRUE(third.child.wait_for(base::testing::wait_limit));
  EXPECT_EQ(first.line(), "reopen");

  first.send("take");
  EXPECT_EQ(first.line(), R"(taken "https://signin.test/cb?code=1" ")" + id + "\"");
  first.send("take");
  EXPECT_EQ(first.line(), "taken null null");
  first.send("main");
  EXPECT_EQ(first.line(), "main true true");
  first.send("quit");
  auto done = first.child.wait_for(base::testing::wait_limit);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->success());

  EXPECT_EQ(app_events(), (Events{{"deep_link", R"({"cold":true,"host":"auth"})"},
                                  {"deep_link", R"({"cold":false,"host":"oauth"})"}}));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "run/quellon").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(InstanceFixture, TakesOverAStaleSocketAndMakesTheFolderPrivate) {
  std::filesystem::create_directory(dir / "run/quellon");
  std::filesystem::permissions(dir / "run/quellon", std::filesystem::perms(0755));
  base::testing::write(dir / "run/quellon/instance.sock", "left over");

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> got;
  auto claim = claim_single_instance({}, [&](std::vector<std::string> urls) {
    std::lock_guard lock(m);
    got.push_back(std::move(urls));
    cv.notify_all();
  });
  ASSERT_TRUE(claim.ok()) << claim.error();
  ASSERT_FALSE(claim->forwarded);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "run/quellon").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A later claim in this process finds the lock held and forwards.
  auto later = claim_single_instance({"quellon://a", "quellon://b"}, {});
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_TRUE(later->forwarded);
  EXPECT_FALSE(later->refused);
  EXPECT_EQ(later->running_pid, ::getpid());
  std::unique_lock lock(m);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !got.empty(); }));
  EXPECT_EQ(got[0], (std::vector<std::string>{"quellon://a", "quellon://b"}));
}

// Links longer than a hand-over may carry are refused with a message; the
// later launch neither forwards nor becomes a second instance.
TEST_F(InstanceFixture, LinksTooLongToHandOverAreRefused) {
  std::atomic<int> deliveries{0};
  auto first = claim_single_instance({}, [&](std::vector<std::string>) { ++deliveries; });
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string huge = "quellon://auth?link=" + std::string(max_hand_over_bytes, 'x');
  auto later = claim_single_instance({huge}, {});
  ASSERT_TRUE(later.ok()) << later.error();
  EXPECT_FALSE(later->forwarded);
  EXPECT_FALSE(later->server);
  ASSERT_TRUE(later->refused);
  EXPECT_EQ(later->running_pid, ::getpid());
  EXPECT_NE(later->refused->find(fmt::format("another Quellon is running (pid {})", ::getpid())), std::string::npos)
      << *later->refused;
  // Just within the limit still goes over.
  const std::string fits = "quellon://auth?link=" + std::string(max_hand_over_bytes - 40, 'x');
  auto within = claim_single_instance({fits}, {});
  ASSERT_TRUE(within.ok()) << within.error();
  EXPECT_TRUE(within->forwarded);
  base::testing::eventually([&] { return deliveries > 0; });
  EXPECT_EQ(deliveries, 1);
}

// Connects to `path`, sends `message` and returns what comes back.
std::string exchange(const std::filesystem::path& path, const std::string& message) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "<no connection>";
  }
  // A refusing server may close first: no SIGPIPE, just no answer.
  (void)!::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[64];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, std::size_t(n));
  ::close(fd);
  return reply;
}

// An instance in its exit as a launch meets it: the lock held, and either no
// socket at all or one that reads every connection and closes it unanswered.
struct EndingHolder {
  explicit EndingHolder(const std::filesystem::path& folder, bool listening) : folder_(folder) {
    EXPECT_TRUE(instance_paths().ok());
    lock_ = base::fs::Fd(::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(::flock(lock_.get(), LOCK_EX | LOCK_NB), 0);
    if (!listening) return;
    listener_ = base::fs::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (folder / "instance.sock").c_str());
    ::unlink(addr.sun_path);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_.get(), 8), 0);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;  // shut down
        // Read to the end and closed unanswered, as an ending instance does
        // with a launch it accepted (a close before the launch has sent would
        // fail its send instead, a different answer to the same refusal).
        char buf[4096];
        while (::read(c, buf, sizeof buf) > 0) {
        }
        ::close(c);
        ++connections;
      }
    });
  }
  ~EndingHolder() { end(); }
  // The holder is gone: its socket and its lock with it.
  void end() {
    if (thread_.joinable()) {
      ::shutdown(listener_.get(), SHUT_RDWR);
      thread_.join();
    }
    listener_.reset();
    lock_.reset();
  }
  std::atomic<int> connections{0};

 private:
  std::filesystem::path folder_;
  base::fs::Fd lock_;
  base::fs::Fd listener_;
  std::thread thread_;
};

// What a launch on a thread of its own ended with, and the links that later
// launches handed to it.
struct Launch {
  explicit Launch(std::vector<std::string> urls, std::chrono::milliseconds patience = hand_over_patience) {
    thread = std::thread([this, urls = std::move(urls), patience] {
      auto got = claim_single_instance(
          urls,
          [this](std::vector<std::string> more) {
            std::lock_guard lock(m);
            handed.push_back(std::move(more));
          },
          {.patience = patience, .on_waiting = [this](const std::string& why) {
             std::lock_guard lock(m);
             waiting = why;
           }});
      std::lock_guard lock(m);
      result.emplace(std::move(got));
    });
  }
  ~Launch() {
    if (thread.joinable()) thread.join();
  }
  InstanceClaim& claim() {
    if (thread.joinable()) thread.join();
    EXPECT_TRUE(result && result->ok()) << (result && !result->ok() ? result->error() : "");
    return **result;
  }
  std::optional<std::string> waited() {
    std::lock_guard lock(m);
    return waiting;
  }
  // Waits until the launch says it waits, or has ended without waiting.
  bool waits() {
    base::testing::eventually([&] {
      std::lock_guard lock(m);
      return waiting || result;
    });
    return waited().has_value();
  }
  std::vector<std::vector<std::string>> links() {
    std::lock_guard lock(m);
    return handed;
  }
  std::mutex m;
  std::optional<std::string> waiting;
  std::vector<std::vector<std::string>> handed;
  std::optional<base::Result<InstanceClaim>> result;
  std::thread thread;
};

// A launch that meets an instance in its exit neither hands its links to it
// nor gives up: it becomes the instance, with its own links, once the ending
// one has gone; a second launch during the same exit hands over to it.
TEST_F(InstanceFixture, ALaunchDuringAnExitBecomesTheInstanceOnceTheEndingOneIsGone) {
  struct Case {
    const char* name;
    bool listening;  // a socket that closes each connection unanswered, or none
    int launches;
  };
  for (const Case& c : {Case{"no socket", false, 1}, Case{"closed unanswered", true, 1},
                        Case{"two launches, closed unanswered", true, 2}, Case{"two launches, no socket", false, 2}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "run" / "quellon");
    // Declared first so that, should a check fail, the holder goes before
    // the launches are waited for.
    std::vector<std::unique_ptr<Launch>> launches;
    EndingHolder ending(dir / "run" / "quellon", c.listening);
    for (int i = 0; i < c.launches; ++i)
      launches.push_back(std::make_unique<Launch>(std::vector<std::string>{fmt::format("quellon://auth?n={}", i)}));
    // Each has met the ending instance (and, with a socket, been closed on
    // unanswered) and is still trying.
    for (auto& launch : launches)
      ASSERT_TRUE(launch->waits()) << "a launch ended instead of waiting";
    if (c.listening) {
      ASSERT_TRUE(base::testing::eventually([&] { return ending.connections >= c.launches; }));
      EXPECT_NE(launches[0]->waited()->find("did not take the links"), std::string::npos) << *launches[0]->waited();
    }
    ending.end();

    std::vector<Launch*> instances;
    std::vector<std::string> handed_over;
    for (auto& launch : launches) {
      InstanceClaim& claim = launch->claim();
      EXPECT_FALSE(claim.refused) << claim.refused.value_or("");
      if (claim.server) instances.push_back(launch.get());
    }
    ASSERT_EQ(instances.size(), 1u) << "one instance, whatever the order";
    for (auto& launch : launches)
      if (launch.get() != instances[0]) EXPECT_EQ(launch->claim().running_pid, ::getpid());
    ASSERT_TRUE(base::testing::eventually(
        [&] { return instances[0]->links().size() == std::size_t(c.launches - 1); }));
    for (auto& launch : launches) launch->claim().server.reset();
  }
}

// Given up only after the patience: the launch says why and never becomes a
// second instance.
TEST_F(InstanceFixture, ALaunchWaitsNoLongerThanItsPatience) {
  EndingHolder ending(dir / "run" / "quellon", true);
  const auto began = std::chrono::steady_clock::now();
  Launch launch({"quellon://auth"}, 300ms);
  InstanceClaim& claim = launch.claim();
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_FALSE(claim.server);
  EXPECT_FALSE(claim.forwarded);
  ASSERT_TRUE(claim.refused);
  EXPECT_EQ(*claim.refused, "another Quellon is running; the running instance did not take the links");
}

// Once its exit begins, the instance answers no launch and passes nothing
// on, but keeps the lock until it stops: a launch then becomes the instance.
TEST_F(InstanceFixture, AnInstanceThatStopsTakingHandOversKeepsTheLock) {
  std::atomic<int> deliveries{0};
  std::optional<Launch> launch;  // waited for after the instance below has gone
  auto first = claim_single_instance({}, [&](std::vector<std::string>) { ++deliveries; });
  ASSERT_TRUE(first.ok()) << first.error();
  first->server->stop_taking_hand_overs();
  EXPECT_NE(exchange(dir / "run/quellon/instance.sock", R"(["quellon://x"])"), "ok\n");
  base::fs::Fd lock(::open((dir / "run/quellon/instance.lock").c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_NE(::flock(lock.get(), LOCK_EX | LOCK_NB), 0) << "the lock was let go while the instance still runs";

  launch.emplace(std::vector<std::string>{"quellon://auth?late"});
  ASSERT_TRUE(launch->waits());
  first->server->stop();
  InstanceClaim& claim = launch->claim();
  EXPECT_TRUE(claim.server) << claim.refused.value_or("");
  EXPECT_EQ(deliveries, 0);
}

TEST(InstanceServer, HandsOnOnlyArraysOfTexts) {
  base::testing::TempDir dir;
  std::mutex m;
  std::vector<std::vector<std::string>> got;
  auto server = InstanceServer::start(dir / "s.sock", [&](std::vector<std::string> urls) {
    std::lock_guard lock(m);
    got.push_back(std::move(urls));
  });
  ASSERT_TRUE(server.ok()) << server.error();
  for (const char* bad : {"{}", R"(["a", 1])", "not json", ""}) EXPECT_EQ(exchange(dir / "s.sock", bad), "") << bad;
  EXPECT_EQ(exchange(dir / "s.sock", R"(["quellon://x"])"), "ok\n");
  (*server)->stop();
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"quellon://x"}}));
}

// The first id of this user's subordinate range in `file` (/etc/subuid or
// /etc/subgid: lines "owner:first:count", the owner by name or number).
std::optional<unsigned long> subordinate_first(const char* file, uid_t id, const std::string& name) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const auto a = line.find(':');
    const auto b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string owner = line.substr(0, a);
    if (owner != name && owner != std::to_string(id)) continue;
    char* end = nullptr;
    const unsigned long first = std::strtoul(line.c_str() + a + 1, &end, 10);
    if (end != line.c_str() + b) continue;
    if (std::strtoul(line.c_str() + b + 1, nullptr, 10) >= 1) return first;
  }
  return std::nullopt;
}

// A second user and group id for a peer of a user who is not root: the first
// of their subordinate ranges, which newuidmap and newgidmap map into a user
// namespace of the peer's. An unprivileged user namespace alone maps only the
// user's own id.
struct SubordinateIds {
  unsigned long uid = 0;
  unsigned long gid = 0;
};
std::optional<SubordinateIds> subordinate_ids() {
  const passwd* self = ::getpwuid(::geteuid());
  const std::string name = self ? self->pw_name : "";
  auto uid = subordinate_first("/etc/subuid", ::geteuid(), name);
  auto gid = subordinate_first("/etc/subgid", ::geteuid(), name);
  if (!uid || !gid) return std::nullopt;
  return SubordinateIds{*uid, *gid};
}

// Maps `pid`'s new user namespace: 0 is this user, 1 the subordinate id.
// An error text, or "" when both maps were written.
std::string map_ids(pid_t pid, const SubordinateIds& ids) {
  const std::vector<std::string> maps[] = {
      {"newuidmap", std::to_string(pid), "0", std::to_string(::geteuid()), "1", "1", std::to_string(ids.uid), "1"},
      {"newgidmap", std::to_string(pid), "0", std::to_string(::getegid()), "1", "1", std::to_string(ids.gid), "1"},
  };
  for (const auto& argv : maps) {
    if (!base::find_in_path(argv[0])) return argv[0] + " is not installed (uidmap)";
    auto out = base::run(argv, 10s);
    if (!out) return argv[0] + ": " + out.error();
    if (!out->status.success()) return argv[0] + " failed: " + out->err;
  }
  return "";
}

TEST(InstanceServer, RefusesPeersOfAnotherUser) {
  // Root acts as nobody; anyone else acts as the first id of their
  // subordinate range.
  std::optional<SubordinateIds> ids;
  if (::geteuid() != 0) {
    ids = subordinate_ids();
    if (!ids)
      QUELLON_MISSING_TEST_ENV("a second user id: not root, and no subordinate user and group id range "
                               "for this user in /etc/subuid and /etc/subgid");
  }
  base::testing::TempDir dir;
  // Reachable by the other user, so that only the peer check stands between.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0711));
  auto path = dir / "s.sock";
  std::mutex m;
  std::vector<std::vector<std::string>> got;
  auto server = InstanceServer::start(path, [&](std::vector<std::string> urls) {
    std::lock_guard lock(m);
    got.push_back(std::move(urls));
  });
  ASSERT_TRUE(server.ok()) << server.error();
  ::chmod(path.c_str(), 0777);

  // The peer tells when its namespace exists and waits until it is mapped.
  int unshared[2];
  int mapped[2];
  ASSERT_EQ(::pipe2(unshared, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(mapped, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(unshared[0]);
    ::close(mapped[1]);
    if (ids) {
      char c = 0;
      if (::unshare(CLONE_NEWUSER) != 0) ::_exit(4);
      if (::write(unshared[1], "u", 1) != 1 || ::read(mapped[0], &c, 1) != 1) ::_exit(5);
      if (::setgid(1) != 0 || ::setuid(1) != 0) ::_exit(3);
    } else if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(3);
    }
    std::string reply = exchange(path, R"(["quellon://auth?link=x"])");
    ::_exit(reply == "<no connection>" ? 2 : reply.empty() ? 0 : 1);
  }
  ::close(unshared[1]);
  ::close(mapped[0]);
  std::string mapping;
  if (ids) {
    char c = 0;
    mapping = ::read(unshared[0], &c, 1) == 1 ? map_ids(pid, *ids) : "no user namespace";
    if (mapping.empty()) {
      EXPECT_EQ(::write(mapped[1], "m", 1), 1);
    }
  }
  ::close(unshared[0]);
  ::close(mapped[1]);
  EXPECT_EQ(mapping, "");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: accepted, 2: could not connect, 3: could not change user, "
                                       "4: no user namespace, 5: not mapped";

  // The owner's own connection still works.
  EXPECT_EQ(exchange(path, R"(["quellon://y"])"), "ok\n");
  (*server)->stop();
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"quellon://y"}}));
}

}  // namespace
}  // namespace app
