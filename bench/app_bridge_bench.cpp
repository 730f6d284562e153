// The application core in loopback mode:
// - start-up of `quellon --headless --bridge-info FILE` until the file says
//   the bridge is ready, and its idle resident memory, against a trivial
//   program that only opens the same socket (loopback_socket_baseline);
// - the IPC round trip of `get_data_dir` over the bridge (median; the target
//   is under 1 ms), against the same command dispatched in-process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/commands.hpp"
#include "bench/meeting_fixture.hpp"
#include "bench/ratio_reporter.hpp"
#include "store/data_guard.hpp"
#include "app/dispatcher.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "shell/headless.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

long rss_kib(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct Launch {
  double ready_ms = 0;
  long rss = 0;
  std::uint16_t port = 0;
  std::string secret;
  base::Child child;
};

constexpr auto ready_limit = 30s;

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "app_bridge_bench: %s\n", why.c_str());
  std::exit(1);
}

// Starts `argv` (its last argument is the info file) and waits for the file;
// gives up when the program ends first or the time limit passes.
Launch launch(std::vector<std::string> argv, const fs::path& info, const fs::path& data) {
  fs::remove(info);
  base::SpawnOptions o;
  o.env["QUELLON_DATA_DIR"] = data.string();
  o.out = base::Stdio::null;
  Launch l;
  auto start = Clock::now();
  auto child = base::spawn(argv, o);
  if (!child) give_up(child.error());
  while (!fs::exists(info)) {
    if (auto ended = child->try_wait())
      give_up(ended->code ? fmt::format("{} ended before it was ready (exit status {})", argv[0], *ended->code)
                          : fmt::format("{} ended before it was ready (signal {})", argv[0], ended->signal));
    if (Clock::now() - start > ready_limit)
      give_up(fmt::format("{} was not ready after {} s", argv[0], ready_limit.count()));
    std::this_thread::sleep_for(100us);
  }
  l.ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::ifstream in(info);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto parsed = base::json::parse(text);
  l.port = (*parsed)["port"].get<std::uint16_t>();
  l.secret = (*parsed)["secret"].get<std::string>();
  l.child = std::move(*child);
  return l;
}

void finish(Launch& l) {
  l.child.kill(SIGTERM);
  l.child.wait();
}

// A keep-alive HTTP/1.1 client for POST /ipc/<command>.
struct Client {
  int fd = -1;
  std::string request;
  Client(std::uint16_t port, const std::string& secret, const std::string& command) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) give_up("cannot connect to the bridge");
    // An answer that never comes ends the run instead of holding it.
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    request = fmt::format(
        "POST /ipc/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Quellon-Secret: {}\r\nX-Quellon-Window: main\r\n"
        "Content-Length: 0\r\n\r\n",
        command, port, secret);
  }
  ~Client() { ::close(fd); }
  std::string call() {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[4096];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || raw.size() < need) {
      auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) give_up(n == 0 ? "the bridge closed the connection" : "no answer from the bridge within 30 s");
      raw.append(buf, static_cast<std::size_t>(n));
      auto end = raw.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        auto cl = raw.find("Content-Length: ");
        need = end + 4 + std::stoul(raw.substr(cl + 16));
      }
    }
    return raw.substr(raw.find("\r\n\r\n") + 4);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const fs::path bin = fs::path(argv[0]).parent_path().parent_path() / "bin";
  const fs::path self_dir = fs::path(argv[0]).parent_path();
  const std::string quellon = (bin / "quellon").string();
  const std::string baseline = (self_dir / "loopback_socket_baseline").string();
  const int runs = argc > 1 ? std::stoi(argv[1]) : 15;
  const fs::path work = fs::temp_directory_path() / fmt::format("app-bridge-bench-{}", ::getpid());
  fs::create_directories(work / "data");
  const fs::path info = work / "bridge.json";

  // Start-up and idle memory.
  std::vector<double> q_ready, b_ready, q_rss, b_rss;
  auto measure_quellon = [&] {
    auto q = launch({quellon, "--headless", "--bridge-info", info.string()}, info, work / "data");
    std::this_thread::sleep_for(300ms);
    q_ready.push_back(q.ready_ms);
    q_rss.push_back(static_cast<double>(rss_kib(q.child.pid())));
    finish(q);
  };
  auto measure_baseline = [&] {
    auto b = launch({baseline, info.string()}, info, work / "data");
    std::this_thread::sleep_for(300ms);
    b_ready.push_back(b.ready_ms);
    b_rss.push_back(static_cast<double>(rss_kib(b.child.pid())));
    finish(b);
  };
  // The sides alternate which goes first.
  for (int i = 0; i < runs; ++i) {
    if (i % 2 == 0) {
      measure_quellon();
      measure_baseline();
    } else {
      measure_baseline();
      measure_quellon();
    }
  }
  std::printf("headless quellon against a socket-only program, median of %d:\n", runs);
  bench::print_ratio("start-up to bridge ready", median(q_ready), median(b_ready), "ms", "target <= 5");
  bench::print_ratio("idle resident memory", median(q_rss) / 1024, median(b_rss) / 1024, "MiB", "target <= 4");

  // IPC round trip over the bridge, one kept-alive connection.
  auto q = launch({quellon, "--headless", "--bridge-info", info.string()}, info, work / "data");
  std::vector<double> bridge_us, fresh_us, local_us;
  {
    Client client(q.port, q.secret, "get_data_dir");
    for (int i = 0; i < 200; ++i) client.call();  // warm-up
    for (int i = 0; i < 5000; ++i) {
      auto t = Clock::now();
      benchmark::DoNotOptimize(client.call());
      bridge_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
  }
  for (int i = 0; i < 500; ++i) {
    auto t = Clock::now();
    Client client(q.port, q.secret, "get_data_dir");
    benchmark::DoNotOptimize(client.call());
    fresh_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  finish(q);

  // The same command dispatched in-process (no transport).
  {
    ::setenv("QUELLON_DATA_DIR", (work / "data").c_str(), 1);
    shell::HeadlessShell shell;
    base::Runtime runtime({.task_threads = 1, .blocking_threads = 1});
    app::Dispatcher d(shell, runtime);
    app::register_store_commands(d);
    for (int i = 0; i < 5000; ++i) {
      auto t = Clock::now();
      d.dispatch({"get_data_dir", app::Json::object(), "main"}, [](app::Answer a) { benchmark::DoNotOptimize(a); });
      local_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    }
  }
  std::printf("get_data_dir round trip over the bridge (kept-alive connection, 5000 calls): median %.1f us, p99 %.1f us "
              "(target < 1000 us)\n",
              median(bridge_us), percentile(bridge_us, 0.99));
  std::printf("get_data_dir over the bridge with a new connection per call (500 calls): median %.1f us\n",
              median(fresh_us));
  std::printf("get_data_dir dispatched in-process: median %.1f us; bridge / in-process ratio %.1f\n",
              median(local_us), median(bridge_us) / median(local_us));

  // load_meetings of 5,000 realistic meetings: over the bridge against the
  // same command dispatched in-process.
  (void)store::atomic_write_text(work / "data" / "meetings.json", store::meetings_pretty(bench::meetings(5000)));
  std::vector<double> load_bridge_ms, load_local_ms;
  {
    auto l = launch({quellon, "--headless", "--bridge-info", info.string()}, info, work / "data");
    Client client(l.port, l.secret, "load_meetings");
    client.call();  // warm-up
    for (int i = 0; i < 20; ++i) {
      auto t = Clock::now();
      benchmark::DoNotOptimize(client.call());
      load_bridge_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    finish(l);
  }
  {
    shell::HeadlessShell shell;
    base::Runtime runtime({.task_threads = 1, .blocking_threads = 1});
    app::Dispatcher d(shell, runtime);
    app::register_meeting_store_commands(d);
    for (int i = 0; i < 21; ++i) {
      auto t = Clock::now();
      // Answered from the blocking pool: the time runs until the answer.
      std::promise<void> answered;
      d.dispatch({"load_meetings", app::Json::object(), "main"}, [&](app::Answer a) {
        benchmark::DoNotOptimize(a);
        answered.set_value();
      });
      answered.get_future().wait();
      if (i > 0) load_local_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
  }
  std::printf("load_meetings of 5000 meetings: over the bridge median %.1f ms, in-process median %.1f ms, ratio %.2f\n",
              median(load_bridge_ms), median(load_local_ms), median(load_bridge_ms) / median(load_local_ms));
  fs::remove_all(work);
  return 0;
}
