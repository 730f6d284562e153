// The real `quellon` started again while a running one is in its exit: the
// new launch must not hand its links to a program that is going, nor run
// beside it on the same data, but become the instance once the old one has
// gone. The old one is held in its exit by the lock of the user's config
// folder, which its link handler waits for at the end of every exit: the test
// holds that lock from before the start until it lets the old one go.
#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/test_program.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path quellon() {
  const char* dir = std::getenv("QUELLON_BIN_DIR");
  return fs::path(dir ? dir : ".") / "quellon";
}

const std::string signin_link = "https://signin.test/__/auth/action?mode=signIn&oobCode=c0de";
const std::string auth_url =
    "quellon://auth?link=https%3A%2F%2Fsignin.test%2F__%2Fauth%2Faction%3Fmode%3DsignIn%26oobCode%3Dc0de";
const std::string request_id = "Req_0123456789-abcdefghijklmnopqrstuv";
const std::string oauth_url = "quellon://oauth?request=" + request_id;

base::SpawnOptions user_options(const fs::path& dir) {
  auto o = testing::program_options(dir);
  // Nothing installed on this machine names a program for our links.
  o.env["XDG_CONFIG_DIRS"] = (dir / "xdg").string();
  o.env["XDG_DATA_DIRS"] = (dir / "sys").string();
  o.env["QUELLON_SIGNIN_HOST"] = "signin.test";
  return o;
}

// The entries of the program's event log, in order.
std::vector<base::json::Ordered> events(const fs::path& data) {
  std::vector<base::json::Ordered> out;
  auto text = base::fs::read_file(data / "app_events.jsonl");
  if (!text) return out;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);)
    if (auto entry = base::json::parse(line); entry && entry->is_object()) out.push_back(std::move(*entry));
  return out;
}
bool logged(const fs::path& data, const std::string& kind) {
  const auto all = events(data);
  return std::any_of(all.begin(), all.end(), [&](const auto& e) { return e.value("kind", "") == kind; });
}
// The hosts of the links it took, sorted.
std::vector<std::string> link_hosts(const fs::path& data) {
  std::vector<std::string> out;
  for (const auto& e : events(data))
    if (e.value("kind", "") == "deep_link") out.push_back(e["detail"].value("host", ""));
  std::sort(out.begin(), out.end());
  return out;
}

// One more start of `quellon`, as the desktop makes it, with a bridge file
// of its own (so one that hands over ends at once) and its stderr kept.
struct Launch {
  fs::path bridge;
  fs::path said;
  std::optional<base::Child> child;

  Launch(const fs::path& dir, int n, const std::vector<std::string>& urls)
      : bridge(dir / fmt::format("launch-{}.json", n)), said(dir / fmt::format("launch-{}.err", n)) {
    auto o = user_options(dir);
    base::fs::Fd err(::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(err);
    o.err_fd = err.get();
    std::vector<std::string> argv{quellon().string(), "--headless", "--bridge-info", bridge.string()};
    argv.insert(argv.end(), urls.begin(), urls.end());
    auto started = base::spawn(argv, o);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    if (started.ok()) child.emplace(std::move(*started));
  }
  ~Launch() {
    if (child && !child->try_wait()) {
      child->kill(SIGTERM);
      if (!child->wait_for(base::testing::wait_limit)) child->kill(SIGKILL);
    }
  }
  bool running() { return child && !child->try_wait(); }
  std::string stderr_text() {
    auto text = base::fs::read_file(said);
    return text ? *text : std::string();
  }
};

enum class Ending { none, quit, restart };

// Each row: the running instance ended one way (or not at all) and, while its
// exit is held, launches with these links.
TEST(LaunchDuringExit, EndsWithOneInstanceThatHasEveryLink) {
  struct Row {
    const char* name;
    Ending ending;
    std::vector<std::vector<std::string>> launches;
  };
  const Row rows[] = {
      {"a launch with a link", Ending::quit, {{auth_url}}},
      {"a launch without one", Ending::quit, {{}}},
      {"two launches during one exit", Ending::quit, {{auth_url}, {oauth_url}}},
      {"a launch racing a restart", Ending::restart, {{auth_url}}},
      {"a launch while the instance runs hands over", Ending::none, {{auth_url}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testing::Program first;
    const fs::path dir = first.dir.path();
    const fs::path data = dir / "data";
    // The config folder's lock: the first program's link handler waits for
    // it, and its exit for the link handler.
    fs::create_directories(dir / "config");
    base::fs::Fd held(::open((dir / "config").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    ASSERT_NO_THROW(first.start(quellon(), user_options(dir)));
    const pid_t first_pid = first.child->pid();

    if (row.ending == Ending::quit) {
      ASSERT_TRUE(first.child->kill(SIGTERM));
    } else if (row.ending == Ending::restart) {
      fs::remove(dir / "bridge.json");
      EXPECT_EQ(first.call("relaunch_app").status, 200);
    }
    if (row.ending != Ending::none) {
      // Logged once the exit has begun, after the hand-overs stopped.
      ASSERT_TRUE(first.eventually([&] { return logged(data, "exited"); })) << "the exit did not begin";
      ASSERT_TRUE(base::process_running(first_pid)) << "the exit was not held";
    }

    std::vector<std::unique_ptr<Launch>> launches;
    for (std::size_t i = 0; i < row.launches.size(); ++i)
      launches.push_back(std::make_unique<Launch>(dir, int(i), row.launches[i]));
    if (row.ending != Ending::none) {
      // Each launch meets the old one in its exit and waits; none becomes an
      // instance beside it (one that ended handed over to another launch).
      for (auto& launch : launches) {
        EXPECT_TRUE(base::testing::eventually([&] {
          return launch->stderr_text().find("waiting for the Quellon") != std::string::npos || !launch->running() ||
                 fs::exists(launch->bridge);
        }));
        if (row.ending == Ending::quit && fs::exists(launch->bridge))
          EXPECT_FALSE(base::process_running(first_pid)) << "an instance beside one still ending";
      }
      held.reset();  // the old one may end now
    }

    if (row.ending == Ending::quit) {
      auto ended = first.child->wait_for(base::testing::wait_limit);
      ASSERT_TRUE(ended) << "the first program did not end";
      first.child.reset();
    }
    // One instance at the end: the first (still running, or started again
    // in place), or one of the launches; every other launch handed over.
    std::string bridge;
    int alive = 0;
    base::testing::eventually([&] {
      alive = 0;
      bridge.clear();
      for (auto& launch : launches)
        if (launch->running()) {
          ++alive;
          if (fs::exists(launch->bridge)) bridge = launch->bridge;
        }
      if (first.child && base::process_running(first_pid)) {
        ++alive;
        if (fs::exists(dir / "bridge.json")) bridge = dir / "bridge.json";
      }
      return alive == 0 || (alive == 1 && !bridge.empty());
    });
    ASSERT_EQ(alive, 1) << "not one instance";
    ASSERT_FALSE(bridge.empty());
    for (auto& launch : launches)
      if (!launch->running()) {
        auto status = launch->child->try_wait();
        EXPECT_EQ(status ? status->code : std::optional<int>(), 1);  // handed over, with no bridge file to write
        EXPECT_NE(launch->stderr_text().find("handed over"), std::string::npos) << launch->stderr_text();
      }

    std::vector<std::string> expected;
    for (const auto& urls : row.launches)
      for (const auto& url : urls) expected.push_back(url == auth_url ? "auth" : "oauth");
    ASSERT_TRUE(base::testing::eventually([&] { return link_hosts(data).size() >= expected.size(); }))
        << "a link was lost";
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(link_hosts(data), expected);

    // The instance holds them for the pages.
    auto info = base::json::parse(base::testing::read(bridge));
    ASSERT_TRUE(info);
    const auto port = (*info)["port"].get<std::uint16_t>();
    const auto secret = (*info)["secret"].get<std::string>();
    auto take = [&](const char* command) {
      return testing::http_request(port, "POST", std::string("/ipc/") + command, testing::ipc_headers(port, secret),
                                   "{}");
    };
    const bool auth = std::find(expected.begin(), expected.end(), "auth") != expected.end();
    const bool oauth = std::find(expected.begin(), expected.end(), "oauth") != expected.end();
    EXPECT_EQ(take("take_pending_auth_link").body, auth ? base::json::dump_compact(base::json::Ordered(signin_link))
                                                         : "null");
    EXPECT_EQ(take("take_pending_oauth_request").body,
              oauth ? base::json::dump_compact(base::json::Ordered(request_id)) : "null");
    held.reset();
  }
}

}  // namespace
}  // namespace app
