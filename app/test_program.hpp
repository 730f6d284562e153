#pragma once
// The real `quellon` as a child process, for tests: its own data folder,
// home, user folders and runtime folder (so it never hands over to another
// instance), no display, reached over its loopback bridge.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/test_http.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"

namespace app::testing {

// The environment of a test's `quellon`, its folders under `dir`; its output
// is dropped.
inline base::SpawnOptions program_options(const std::filesystem::path& dir) {
  base::SpawnOptions o;
  o.env["QUELLON_DATA_DIR"] = (dir / "data").string();
  // Each program its own user folders: launch at login, and the socket that
  // makes a second launch hand over to the first.
  o.env["HOME"] = (dir / "home").string();
  o.env["XDG_CONFIG_HOME"] = (dir / "config").string();
  o.env["XDG_DATA_HOME"] = (dir / "share").string();
  o.env["XDG_CACHE_HOME"] = (dir / "cache").string();
  o.env["XDG_RUNTIME_DIR"] = dir.string();
  o.env["QUELLON_DEV_ROOT"] = (dir / "root").string();
  o.env["DISPLAY"] = std::nullopt;
  o.env["WAYLAND_DISPLAY"] = std::nullopt;
  o.out = base::Stdio::null;
  o.err = base::Stdio::null;
  return o;
}

// What `quellon --bridge-info FILE` wrote, once it can be read; nothing when
// `program` (when given) ended first or base::testing::program_start_limit passed.
inline std::optional<base::json::Ordered> wait_for_bridge_info(const std::filesystem::path& file,
                                                               base::Child* program = nullptr) {
  std::optional<base::json::Ordered> info;
  base::testing::eventually(
      [&] {
        if (std::filesystem::exists(file)) {
          if (auto parsed = base::json::parse(base::testing::read(file))) {
            info = std::move(*parsed);
            return true;
          }
        }
        return program && program->try_wait().has_value();
      },
      base::testing::program_start_limit);
  return info;
}

// What the program runs of one kind of job with a limit, and keeps waiting
// its turn.
struct Runs {
  std::size_t running = 0;
  std::size_t waiting = 0;
  bool operator==(const Runs&) const = default;
};
inline void PrintTo(const Runs& runs, std::ostream* out) {
  *out << runs.running << " running, " << runs.waiting << " waiting";
}

// One headless `quellon` with its bridge; ended with SIGTERM at the latest
// when the object goes.
class Program {
 public:
  Program() = default;
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() { (void)stop(); }

  // Starts `program` with `options` (program_options(dir) and the test's
  // own); throws when it cannot start or writes no bridge file.
  void start(const std::filesystem::path& program, const base::SpawnOptions& options) {
    auto started = base::spawn({program.string(), "--headless", "--bridge-info", (dir / "bridge.json").string()},
                               options);
    if (!started) throw std::runtime_error(started.error());
    child.emplace(std::move(*started));
    auto info = wait_for_bridge_info(dir / "bridge.json", &*child);
    if (!info) throw std::runtime_error(child->running() ? "no bridge info" : ended_early(options));
    port = (*info)["port"].get<std::uint16_t>();
    secret = (*info)["secret"].get<std::string>();
  }
  // Why a start gave up: how the program ended and the end of its log, so
  // a start that fails only on a busy machine says why it did.
  std::string ended_early(const base::SpawnOptions& options) {
    std::string said = "quellon ended before it wrote its bridge info";
    if (auto status = child->try_wait())
      said += status->code ? " (exit code " + std::to_string(*status->code) + ")"
                           : " (signal " + std::to_string(status->signal) + ")";
    auto data = options.env.find("QUELLON_DATA_DIR");
    if (data == options.env.end() || !data->second) return said;
    auto log = base::fs::read_file(std::filesystem::path(*data->second) / "logs" / "quellon.log");
    if (!log) return said;
    constexpr std::size_t tail = 2000;
    return said + "; its log ends:\n" + (log->size() > tail ? log->substr(log->size() - tail) : *log);
  }
  // SIGTERM, then how it ended (nothing when it was not running or did not
  // end within base::testing::wait_limit).
  std::optional<base::ExitStatus> stop() {
    if (!child) return std::nullopt;
    child->kill(SIGTERM);
    auto status = child->wait_for(base::testing::wait_limit);
    child.reset();
    return status;
  }
  // Whether the program has ended (or was never started).
  bool ended() { return !child || child->try_wait().has_value(); }
  // Polls `done` as base::testing::eventually does, but gives up at once
  // when the program ends first: nothing it was to do can come then.
  bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = base::testing::wait_limit) {
    bool held = false;
    base::testing::eventually([&] { return (held = done()) || ended(); }, limit);
    return held;
  }
  HttpReply call(const std::string& command, const base::json::Ordered& args = base::json::Ordered::object()) {
    return http_request(port, "POST", "/ipc/" + command, ipc_headers(port, secret), base::json::dump_compact(args));
  }
  // The program's own count of one kind of its limited jobs ("transcriptions",
  // "summaries", "titles", "notices", "compressions"; GET /test/state): set
  // as each call arrives, so read after a call's answer it says at once what
  // the call did, however slowly the job goes.
  Runs runs(const std::string& kind) {
    auto reply = http_request(port, "GET", "/test/state", ipc_headers(port, secret));
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto state = base::json::parse(reply.body);
    if (!state || !state->contains(kind)) {
      ADD_FAILURE() << "no " << kind << " in " << reply.body;
      return {};
    }
    const auto& counted = (*state)[kind];
    return {counted["running"].get<std::size_t>(), counted["waiting"].get<std::size_t>()};
  }
  std::filesystem::path data() const { return dir / "data"; }
  std::filesystem::path output() const { return data() / "output"; }

  base::testing::TempDir dir;
  std::optional<base::Child> child;
  std::uint16_t port = 0;
  std::string secret;
};

// The questions a test keeps open: one more than the program's task pool
// has threads (one per core, at least 2), and one more again.
inline unsigned questions_past_the_pool() { return std::max(2u, std::thread::hardware_concurrency()) + 2; }

// While questions are open (`asked`, none answered yet), the task pool still
// answers: the opener's command and dictation's.
inline void expect_the_pool_answers_while_asked(std::uint16_t port, const std::string& secret,
                                                std::vector<std::future<HttpReply>>& asked) {
  using Json = base::json::Ordered;
  for (const auto& [command, args] :
       {std::pair<std::string, Json>{"plugin:opener|open_url", Json{{"url", "https://example.invalid/"}}},
        {"dictation_set_active", Json{{"active", false}, {"serverFlag", false}}}}) {
    SCOPED_TRACE(command);
    auto reply = http_request(port, "POST", "/ipc/" + command, ipc_headers(port, secret),
                              base::json::dump_compact(args), base::testing::wait_limit);
    EXPECT_EQ(reply.status, 200) << reply.body;
  }
  for (auto& a : asked) EXPECT_EQ(a.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

// Each asker heard the answer given to its own question: yes to the even
// ones, no to the odd ones.
inline void expect_alternating_answers(std::vector<std::future<HttpReply>>& asked) {
  for (std::size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(asked[i].wait_for(base::testing::wait_limit), std::future_status::ready);
    auto reply = asked[i].get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, i % 2 == 0 ? "true" : "false");
  }
}

// With a notification server that takes every call and answers none
// (`server_calls` counts what reached it): a finished meeting's notice is
// sent while the recording bar has the focus, and once the server holds it,
// `get_data_dir` still answers, before the notice does. Both shells run the
// notice on a worker with a bound of its own.
inline void expect_a_silent_notification_server_holds_nothing(std::uint16_t port, const std::string& secret,
                                                               const std::function<std::size_t()>& server_calls) {
  using Json = base::json::Ordered;
  auto call = [&](const std::string& command, const Json& args, std::chrono::milliseconds timeout) {
    return http_request(port, "POST", "/ipc/" + command, ipc_headers(port, secret), base::json::dump_compact(args),
                        timeout);
  };
  const auto limit = base::testing::wait_limit;
  ASSERT_EQ(call("open_mini_recording", Json::object(), limit).status, 200);
  auto notice = std::async(std::launch::async, [&] {
    return call("notify_meeting_finished", Json{{"title", "定例会議"}, {"kind", "done"}, {"actionItems", 1}}, limit);
  });
  ASSERT_TRUE(base::testing::eventually([&] { return server_calls() > 0; })) << "the notice never reached the server";
  auto data = call("get_data_dir", Json::object(), limit);
  EXPECT_EQ(data.status, 200) << data.body;
  EXPECT_EQ(notice.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "get_data_dir waited for the notification server";
  ASSERT_EQ(notice.wait_for(limit), std::future_status::ready);
  EXPECT_NE(notice.get().status, 0);
}

// The processes whose parent is `parent` and whose name is `name`.
inline std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string text = entry.path().filename().string();
    if (text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
    if (line.substr(open + 1, close - open - 1) != name) continue;
    std::istringstream rest(line.substr(close + 4));  // after ") S "
    pid_t ppid = 0;
    if (rest >> ppid && ppid == parent) found.push_back(std::stoi(text));
  }
  return found;
}

// A WAV header for `seconds` of 48 kHz 16-bit stereo, followed by a hole of
// that size: silence that takes no room on the disk but keeps ffmpeg busy.
inline void write_long_silent_wav(const std::filesystem::path& path, std::uint32_t seconds) {
  const std::uint32_t data = seconds * 48000u * 4u;
  std::string header = "RIFF";
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) header += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const auto u16 = [&](std::uint16_t v) {
    header += static_cast<char>(v & 0xff);
    header += static_cast<char>(v >> 8);
  };
  u32(36 + data);
  header += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(2);
  u32(48000);
  u32(48000 * 4);
  u16(4);
  u16(16);
  header += "data";
  u32(data);
  base::testing::write(path, header);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(header.size() + data)), 0);
}

}  // namespace app::testing
