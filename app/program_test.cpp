// The real `quellon` program as a child process.
#include <csignal>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/test_http.hpp"
#include "app/test_idle_libraries.hpp"
#include "app/test_program.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"
#include "base/text.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
using testing::http_request;
using testing::ipc_headers;

std::string quellon() {
  const char* bin = std::getenv("QUELLON_BIN_DIR");
  return std::string(bin ? bin : ".") + "/quellon";
}

// A test program's folders, with its output kept for the test to read.
base::SpawnOptions child_options(const base::testing::TempDir& dir) {
  auto o = testing::program_options(dir.path());
  o.out = base::Stdio::pipe;
  o.err = base::Stdio::pipe;
  return o;
}

TEST(Program, AnswersOverTheBridgeAndEndsCleanlyOnSigterm) {
  base::testing::TempDir dir;
  auto info_file = dir / "bridge.json";
  auto child = base::spawn({quellon(), "--headless", "--bridge-info", info_file.string()}, child_options(dir));
  ASSERT_TRUE(child.ok()) << child.error();
  auto info = testing::wait_for_bridge_info(info_file, &*child);
  ASSERT_TRUE(info) << "no bridge info";
  EXPECT_EQ((*info)["pid"], child->pid());
  auto port = (*info)["port"].get<std::uint16_t>();
  auto secret = (*info)["secret"].get<std::string>();
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(std::filesystem::status(info_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto reply = http_request(port, "POST", "/ipc/get_data_dir", ipc_headers(port, secret));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, base::json::dump_compact(base::json::Ordered((dir / "data").string())));

  ASSERT_TRUE(child->kill(SIGTERM));
  auto status = child->wait_for(base::testing::wait_limit);
  ASSERT_TRUE(status) << "did not end after SIGTERM";
  EXPECT_TRUE(status->success()) << "signal " << status->signal;
}

TEST(Program, WithoutDisplayOrFlagsPrintsTheAddressToOpen) {
  base::testing::TempDir dir;
  auto child = base::spawn({quellon()}, child_options(dir));
  ASSERT_TRUE(child.ok());
  std::string out;
  std::smatch m;
  const std::regex address(R"(http://127\.0\.0\.1:(\d+)/\?window=main#secret=([0-9a-f]{64}))");
  base::testing::eventually([&] {
    child->read_available(child->stdout_fd(), out);
    return std::regex_search(out, m, address) || child->try_wait().has_value();
  });
  ASSERT_TRUE(std::regex_search(out, m, address)) << out;
  auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  auto reply = http_request(port, "POST", "/ipc/get_output_dir", ipc_headers(port, m[2]));
  EXPECT_EQ(reply.status, 200);
  ASSERT_TRUE(child->kill(SIGINT));
  auto status = child->wait_for(base::testing::wait_limit);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(Program, ExitsWith101WhenTheContextCannotBeBuilt) {
  base::testing::TempDir dir;
  std::filesystem::create_directories(dir / "no-ui");
  auto child = base::spawn({quellon(), "--headless", "--ui-dir", (dir / "no-ui").string()}, child_options(dir));
  ASSERT_TRUE(child.ok());
  auto status = child->wait_for(base::testing::wait_limit);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 101);
  std::string err;
  child->read_available(child->stderr_fd(), err);
  EXPECT_NE(err.find("panicked during creation"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// The whole standard error of a child that has ended.
std::string error_output(base::Child& child) {
  std::string err;
  while (child.read_available(child.stderr_fd(), err)) {
  }
  return err;
}

struct Running {
  base::testing::TempDir dir;
  std::optional<base::Child> child;
  std::uint16_t port = 0;
  std::string secret;

  bool start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{quellon(), "--headless", "--bridge-info", (dir / "bridge.json").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto spawned = base::spawn(argv, child_options(dir));
    if (!spawned) return false;
    child.emplace(std::move(*spawned));
    return read_info();
  }
  bool read_info() {
    auto info = testing::wait_for_bridge_info(dir / "bridge.json", child ? &*child : nullptr);
    if (!info) return false;
    port = (*info)["port"].get<std::uint16_t>();
    secret = (*info)["secret"].get<std::string>();
    return true;
  }
  // A second launch with the same user folders.
  base::Child launch(const std::vector<std::string>& args) {
    std::vector<std::string> argv{quellon()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto second = base::spawn(argv, child_options(dir));
    EXPECT_TRUE(second.ok());
    return std::move(*second);
  }
  ~Running() {
    if (!child) return;
    child->kill(SIGTERM);
    (void)child->wait_for(10s);
  }
};

// A second launch hands over to the first and says so, instead of telling
// the user to open an address it will never serve; asked for a bridge file
// it cannot write, it fails.
TEST(Program, SecondLaunchHandsOverAndSaysSo) {
  Running first;
  ASSERT_TRUE(first.start());
  const std::string said = fmt::format("another Quellon is running (pid {}); handed over\n", first.child->pid());
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"quellon://oauth?request=" + std::string(40, 'a')}, 0},
      {{}, 0},
      {{"--headless", "--bridge-info", (first.dir / "second.json").string()}, 1},
  };
  for (const auto& c : cases) {
    base::Child second = first.launch(c.args);
    auto status = second.wait_for(base::testing::wait_limit);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, c.code);
    EXPECT_EQ(error_output(second), said);
  }
  EXPECT_FALSE(std::filesystem::exists(first.dir / "second.json"));
}

// Links too long to hand over are refused; no second instance starts.
TEST(Program, LinksTooLongToHandOverAreRefused) {
  Running first;
  ASSERT_TRUE(first.start());
  // One argument may hold at most 128 KiB, so the links come as several.
  std::vector<std::string> links(9, "quellon://auth?link=" + std::string(120 * 1024, 'x'));
  base::Child second = first.launch(links);
  auto status = second.wait_for(base::testing::wait_limit);
  ASSERT_TRUE(status) << "a second instance started";
  EXPECT_EQ(status->code, 1);
  const std::string err = error_output(second);
  EXPECT_EQ(err.rfind(fmt::format("quellon: another Quellon is running (pid {}); the links were not handed over",
                                  first.child->pid()),
                      0),
            0u)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// A relaunch starts without the launch's links: each is handled once.
TEST(Program, RelaunchLeavesTheLaunchLinksBehind) {
  Running app;
  ASSERT_TRUE(app.start({"quellon://oauth?request=" + std::string(40, 'b')}));
  const std::string first_secret = app.secret;
  std::filesystem::remove(app.dir / "bridge.json");
  auto reply = http_request(app.port, "POST", "/ipc/relaunch_app", ipc_headers(app.port, app.secret));
  EXPECT_EQ(reply.status, 200);
  ASSERT_TRUE(app.read_info()) << "no bridge file after the relaunch";
  EXPECT_NE(app.secret, first_secret);
  const std::string events = base::testing::read(app.dir / "data" / "app_events.jsonl");
  std::size_t links = 0;
  for (std::size_t at = events.find("\"deep_link\""); at != std::string::npos; at = events.find("\"deep_link\"", at + 1))
    ++links;
  EXPECT_EQ(links, 1u) << events;
}

// Start-up clears what writes cut short left in the data folder, and only that.
TEST(Program, StartUpRemovesStaleTemporaries) {
  Running app;
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ::waitpid(ended, nullptr, 0);
  const auto stale = app.dir / "data" / ("meetings.json.tmp." + std::to_string(ended) + ".0");
  const auto other = app.dir / "data" / "notes.tmp";
  base::testing::write(stale, std::string(4096, 'x'));
  base::testing::write(other, "mine");
  ASSERT_TRUE(app.start());
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(other));
}

// The asset route opens the file it checked, once, beneath the scope: while
// another process swaps the asked file for a link out of the scope or for a
// FIFO and a folder for a link to an outside folder, no answer ever carries
// an outside file, and the bridge keeps answering calls meanwhile.
TEST(Program, AssetSwapsNeitherLeakOutsideFilesNorStallTheBridge) {
  testing::Program app;
  ASSERT_NO_THROW(app.start(quellon(), testing::program_options(app.dir.path())));
  namespace fs = std::filesystem;
  const fs::path race = app.data() / "race";
  // Outside every root of the scope, which holds /tmp and with it the test's
  // own folders.
  std::string outside_template = "/var/tmp/quellon-asset-race-XXXXXX";
  ASSERT_NE(::mkdtemp(outside_template.data()), nullptr);
  const fs::path outside = outside_template;
  struct Removed {
    fs::path path;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removed{outside};
  base::testing::write(outside / "secret.wav", "OUTSIDE");
  base::testing::write(outside / "b.wav", "OUTSIDE");
  base::testing::write(race / "a.wav", "INSIDE");
  fs::create_symlink(outside / "secret.wav", race / "link.wav");
  ASSERT_EQ(::mkfifo((race / "pipe.wav").c_str(), 0600), 0);
  base::testing::write(race / "d" / "b.wav", "INSIDE");
  fs::create_directory_symlink(outside, race / "e");

  // Each swap exchanges two names in one step, so every name always exists.
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (unsigned i = 0; !stop; ++i) {
      const fs::path other = race / (i % 2 ? "link.wav" : "pipe.wav");
      ::renameat2(AT_FDCWD, (race / "a.wav").c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
      ::renameat2(AT_FDCWD, (race / "d").c_str(), AT_FDCWD, (race / "e").c_str(), RENAME_EXCHANGE);
    }
  });
  // Calls go on beside the asset requests; each must be answered (an asset
  // request stuck on the pipe would hold them for ever: the bound only keeps
  // the test from hanging).
  std::atomic<int> failed_calls{0}, calls{0};
  std::thread caller([&] {
    while (!stop) {
      const auto reply = http_request(app.port, "POST", "/ipc/get_data_dir", ipc_headers(app.port, app.secret), "{}",
                                      base::testing::wait_limit);
      ++calls;
      if (reply.status != 200) ++failed_calls;
    }
  });
  const std::string key = "?k=" + app.secret;
  const testing::Headers host = {{"Host", "127.0.0.1:" + std::to_string(app.port)}};
  int outside_answers = 0, inside_answers = 0, unanswered = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  for (int i = 0; i < 2000 && std::chrono::steady_clock::now() < deadline; ++i) {
    const fs::path asked = i % 2 ? race / "a.wav" : race / "d" / "b.wav";
    const auto reply =
        http_request(app.port, "GET", "/asset/" + base::text::percent_encode(asked.string()) + key, host, "",
                     base::testing::wait_limit);
    if (reply.status == 0) ++unanswered;
    if (reply.body == "OUTSIDE") ++outside_answers;
    if (reply.status == 200 && reply.body == "INSIDE") ++inside_answers;
  }
  stop = true;
  swapper.join();
  caller.join();
  EXPECT_EQ(outside_answers, 0);
  EXPECT_EQ(unanswered, 0);
  EXPECT_GT(inside_answers, 0);  // the race was run, not refused wholesale
  EXPECT_GT(calls.load(), 0);
  EXPECT_EQ(failed_calls.load(), 0) << "of " << calls.load();
}

// The opener is handed web and mail addresses only, whoever wrote them.
TEST(Program, OnlyWebAndMailAddressesAreOpened) {
  testing::Program app;
  ASSERT_NO_THROW(app.start(quellon(), testing::program_options(app.dir.path())));
  struct Case {
    const char* url;
    bool opened;
  };
  const Case cases[] = {
      {"https://www.notion.so/page-0123456789abcdef", true},
      {"http://127.0.0.1:4567/connect?state=x", true},
      {"HTTPS://Example.com", true},
      {"mailto:team@example.com?subject=議事録", true},
      {"file:///etc/passwd", false},
      {"FILE:///home/user/evil.desktop", false},
      {"smb://server/share/evil.desktop", false},
      {"/usr/share/applications/evil.desktop", false},
      {"evil.desktop", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"ftp://example.com/file", false},
      {"vscode://file/etc/passwd", false},
      {"https:", false},
      {"https:///path-without-host", false},
      {"https:evil.example", false},
      {"--help", false},
      {" https://example.com", false},
      {"https://example.com/\nfile:///etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) {
    const auto reply = app.call("plugin%3Aopener%7Copen_url", {{"url", c.url}});
    EXPECT_EQ(reply.status, c.opened ? 200 : 400) << c.url << " " << reply.body;
    if (!c.opened) {
      EXPECT_EQ(reply.body, R"x("このアドレスは開けません (開けるのは http, https, mailto のみです)")x") << c.url;
    }
  }
}

std::size_t open_descriptors(long pid) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

// Clock ticks of processor time the process has used so far.
long cpu_ticks(long pid) {
  std::string stat = base::testing::read("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

// Idle connections that use up every descriptor the program may have make
// way for a real request, and the program does not spin meanwhile.
TEST(Program, RunningOutOfDescriptorsNeverLocksOutTheClient) {
  Running app;
  ASSERT_TRUE(app.start());
  const long pid = app.child->pid();
  // The same request while descriptors are plenty: its time on this machine.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_EQ(http_request(app.port, "POST", "/ipc/get_data_dir", ipc_headers(app.port, app.secret)).status, 200);
  // Below, room is made at once, not once the idle connections before the
  // request have timed out (the bridge gives a silent one 10 s).
  // Under the bridge's 10 s: a limit that reached it would let the idle
  // connections' time-out pass for room made at once.
  const auto at_once = base::testing::prompt_limit(std::chrono::steady_clock::now() - asked, 8s);
  rlimit limit{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = open_descriptors(pid) + 16;
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
  std::vector<int> idle;
  for (int i = 0; i < 60; ++i) {
    int fd = testing::connect_loopback(app.port);
    if (fd >= 0) idle.push_back(fd);
  }
  std::this_thread::sleep_for(200ms);  // let the program take in what it can
  const long before = cpu_ticks(pid);
  const auto started = std::chrono::steady_clock::now();
  // The listening queue may be full for a moment while the program makes
  // room; a client tries again, as a browser does.
  int fd = -1;
  base::testing::eventually([&] { return (fd = testing::connect_loopback(app.port)) >= 0; }, at_once, 100ms);
  ASSERT_GE(fd, 0);
  // What is left of the limit (a zero would wait for ever).
  const auto left = std::max<std::chrono::milliseconds>(
      1ms, at_once - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started));
  timeval wait{static_cast<time_t>(left.count() / 1000), static_cast<suseconds_t>(left.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const std::string request = "POST /ipc/get_data_dir HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(app.port) +
                              "\r\nX-Quellon-Secret: " + app.secret +
                              "\r\nX-Quellon-Window: main\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buf[256] = {};
  const auto got = ::recv(fd, buf, sizeof buf - 1, 0);
  const auto waited = std::chrono::steady_clock::now() - started;
  ::close(fd);
  const long used = cpu_ticks(pid) - before;
  for (int i : idle) ::close(i);
  ASSERT_GT(got, 0) << "no answer within " << at_once.count() << " ms";
  EXPECT_EQ(std::string(buf).rfind("HTTP/1.1 200", 0), 0u) << buf;
  // Less processor time than half the time waited: no busy loop.
  const long ticks_waited = long(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() *
                                 ::sysconf(_SC_CLK_TCK) / 1000);
  EXPECT_LE(used, ticks_waited / 2 + 2) << "waited " << ticks_waited << " ticks";
}

// An idle program that only serves the bridge maps only the libraries it
// maps today (test_idle_libraries.hpp): nothing loaded on first use, and no
// library newly linked at start. (Meeting detection asks the sound server
// from the start; here it reads the stand-in list instead.)
TEST(Program, IdleProgramMapsNoLazilyLoadedLibrary) {
  base::testing::TempDir dir;
  auto info_file = dir / "bridge.json";
  auto options = child_options(dir);
  base::testing::write(dir / "audio-clients.json", "[]");
  options.env["QUELLON_TEST_AUDIO_CLIENTS"] = (dir / "audio-clients.json").string();
  auto child = base::spawn({quellon(), "--headless", "--bridge-info", info_file.string()}, options);
  ASSERT_TRUE(child.ok()) << child.error();
  auto info = testing::wait_for_bridge_info(info_file, &*child);
  ASSERT_TRUE(info) << "no bridge info";
  auto port = (*info)["port"].get<std::uint16_t>();
  auto reply = http_request(port, "POST", "/ipc/get_data_dir", ipc_headers(port, (*info)["secret"].get<std::string>()));
  EXPECT_EQ(reply.status, 200);

  const std::string maps = base::testing::read(fmt::format("/proc/{}/maps", child->pid()));
  ASSERT_NE(maps.find("/libc.so"), std::string::npos) << "the mappings were not read";
  for (const auto& library : testing::unexpected_idle_libraries(maps))
    ADD_FAILURE() << library << " is mapped while idle";

  ASSERT_TRUE(child->kill(SIGTERM));
  ASSERT_TRUE(child->wait_for(base::testing::wait_limit));
}

// A library loaded on first use that cannot be loaded fails only the action
// that needs it, with a text naming it: here the update check, whose
// signatures need libcrypto, under a library path whose libcrypto is an
// empty file. The program goes on answering and ends cleanly.
TEST(Program, AnUnloadableLibraryFailsOnlyTheActionThatNeedsIt) {
  testing::Program program;
  const auto shadow = program.dir / "libraries";
  std::filesystem::create_directories(shadow);
  base::testing::write(shadow / "libcrypto.so.3", "");
  auto options = testing::program_options(program.dir.path());
  options.env["LD_LIBRARY_PATH"] = shadow.string();
  options.env["QUELLON_UPDATE_PUBKEY"] = "a2V5";
  program.start(quellon(), options);

  auto check = program.call("plugin:updater|check");
  EXPECT_EQ(check.status, 400);
  EXPECT_NE(check.body.find("libcrypto.so.3 could not be loaded"), std::string::npos) << check.body;
  // Asked again, the same answer: the failed load is remembered, not retried.
  EXPECT_EQ(program.call("plugin:updater|check").body, check.body);
  EXPECT_EQ(program.call("get_data_dir").status, 200);

  auto status = program.stop();
  ASSERT_TRUE(status) << "did not end after SIGTERM";
  EXPECT_TRUE(status->success()) << "signal " << status->signal;
}

TEST(Program, RefusesUnknownArguments) {
  base::testing::TempDir dir;
  auto child = base::spawn({quellon(), "--no-such-flag"}, child_options(dir));
  ASSERT_TRUE(child.ok());
  auto status = child->wait_for(base::testing::wait_limit);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 2);
}

// ---- what is shipped ------------------------------------------------------------

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether `word` occurs in `line` where a name begins (`at_start`) or ends.
bool has_name_part(std::string_view line, std::string_view word, bool at_start) {
  for (auto at = line.find(word); at != std::string_view::npos; at = line.find(word, at + 1)) {
    if (at_start ? at == 0 || !identifier_char(line[at - 1])
                 : at + word.size() == line.size() || !identifier_char(line[at + word.size()]))
      return true;
  }
  return false;
}

// The program and everything installed beside it hold none of the tests'
// doubles: no fake clock, no recording sound sink, no reset of the upload
// progress, nothing of a `testing` namespace, named "…for_testing" or
// "Fake…". (A test build links them into its test programs only.)
TEST(ShippedProgram, HoldsNoTestDouble) {
  const char* bin = std::getenv("QUELLON_BIN_DIR");
  const std::filesystem::path dir = bin ? bin : ".";
  for (const char* file : {"quellon", "libquellon_desktop.so", "libquellon_websocket.so", "libquellon_cloudkit.so",
                           "audiotap", "quellon-cli", "quellon-mcp", "quellon-clipboard-keeper"}) {
    SCOPED_TRACE(file);
    const auto path = dir / file;
    ASSERT_TRUE(std::filesystem::exists(path)) << "not built";
    auto listed = base::run({"nm", "-C", path.string()}, 120s);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_TRUE(listed->status.success()) << listed->err;
    std::size_t symbols = 0;
    std::vector<std::string> found;
    // Each line is "address type name"; neither of the first two can match.
    base::text::for_each_line(listed->out, [&](std::string_view line) {
      ++symbols;
      bool refuse = has_name_part(line, "testing::", true) || has_name_part(line, "for_testing", false) ||
                    has_name_part(line, "Fake", true);
      for (std::string_view double_name : {"base::FakeClock", "dictation::sounds::RecordingSink",
                                           "processing::upload_support::reset_for_testing"})
        refuse = refuse || line.find(double_name) != std::string_view::npos;
      if (refuse) found.emplace_back(line);
    });
    EXPECT_GT(symbols, 100u) << "no symbols were listed";
    EXPECT_TRUE(found.empty()) << found.size() << " test symbols, the first: " << found.front();
  }
}

}  // namespace
}  // namespace app
