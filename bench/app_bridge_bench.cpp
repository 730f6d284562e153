// The application core in loopback mode:
// - start-up of `quellon --headless --bridge-info FILE` until the file says
//   the bridge is ready, and its idle memory (RSS, PSS and private dirty),
//   against a trivial program that only opens the same socket
//   (loopback_socket_baseline);
// - the IPC round trip of `get_data_dir` over the bridge (median; the target
//   is under 1 ms), against the same command dispatched in-process;
// - a `get_data_dir` sent while `find_similar_speaker_profiles` works on 500
//   profiles, against `get_data_dir` alone in the same program (target ≤ 3×).
// - a 20 KB screen still from /asset/ on one kept-alive connection, against
//   a new connection for each (target ≤ 1.5×).
// Each `quellon` has its own home, data folder and runtime folder, with
// iCloud sync off. A benchmark that cannot run ends with a non-zero status.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/test_program.hpp"
#include "base/fs.hpp"
#include "speakers/profile_store.hpp"
#include "bench/meeting_fixture.hpp"
#include "bench/process_memory.hpp"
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

using bench::Memory;
using bench::memory_of;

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

// Starts `argv` (its last argument is the info file) in the folders of
// `work` and waits for the file; gives up when the program ends first or the
// time limit passes.
Launch launch(std::vector<std::string> argv, const fs::path& info, const fs::path& work) {
  fs::remove(info);
  base::SpawnOptions o = app::testing::program_options(work);
  Launch l;
  auto start = Clock::now();
  auto child = base::spawn(argv, o);
  if (!child) give_up(child.error());
  std::optional<base::json::Ordered> parsed;
  while (!parsed) {
    if (auto text = base::fs::read_file(info)) {
      if (auto read = base::json::parse(*text); read && read->is_object() && read->contains("port")) {
        parsed = std::move(*read);
        break;
      }
    }
    if (auto ended = child->try_wait())
      give_up(ended->code ? fmt::format("{} ended before it was ready (exit status {})", argv[0], *ended->code)
                          : fmt::format("{} ended before it was ready (signal {})", argv[0], ended->signal));
    if (Clock::now() - start > ready_limit)
      give_up(fmt::format("{} was not ready after {} s", argv[0], ready_limit.count()));
    std::this_thread::sleep_for(100us);
  }
  l.ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  l.port = (*parsed)["port"].get<std::uint16_t>();
  l.secret = (*parsed)["secret"].get<std::string>();
  l.child = std::move(*child);
  return l;
}

void finish(Launch& l) {
  l.child.kill(SIGTERM);
  l.child.wait();
}

// A keep-alive HTTP/1.1 client for POST /ipc/<command>, or for any request
// answered with a Content-Length.
struct Client {
  int fd = -1;
  std::string request;
  Client(std::uint16_t port, const std::string& secret, const std::string& command)
      : Client(port, fmt::format("POST /ipc/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Quellon-Secret: {}\r\n"
                                 "X-Quellon-Window: main\r\nContent-Length: 0\r\n\r\n",
                                 command, port, secret)) {}
  // Sends `request_text` at each call.
  Client(std::uint16_t port, std::string request_text) : request(std::move(request_text)) {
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

// 500 profiles of five 512-dimension samples, as the speakers bench has them.
void write_profiles(const fs::path& path) {
  std::mt19937_64 rng(42);
  std::normal_distribution<double> normal;
  speakers::ProfileMap profiles;
  for (int p = 0; p < 500; ++p) {
    std::vector<double> voice(512);
    for (double& x : voice) x = normal(rng);
    base::json::Sorted samples = base::json::Sorted::array();
    for (int s = 0; s < 5; ++s) {
      std::vector<double> sample(512);
      for (std::size_t i = 0; i < sample.size(); ++i) sample[i] = voice[i] + 0.3 * normal(rng);
      samples.push_back(sample);
    }
    profiles[fmt::format("person_{}", 1000 + p)] = {{"samples", std::move(samples)}, {"count", 5}};
  }
  if (!speakers::write_profiles_file(path, profiles)) give_up("cannot write the profile file");
}

// get_data_dir alone, and while another connection keeps
// find_similar_speaker_profiles busy (every other call after the file
// changed, so it is parsed again); blocks of each alternate.
void speaker_commands_beside(const std::string& quellon, const fs::path& info, const fs::path& work) {
  const fs::path profiles = work / "data" / "speaker_profiles.json";
  write_profiles(profiles);
  auto q = launch({quellon, "--headless", "--bridge-info", info.string()}, info, work);
  std::vector<double> alone_us, during_us, similar_ms;
  {
    Client quick(q.port, q.secret, "get_data_dir");
    for (int i = 0; i < 100; ++i) quick.call();  // warm-up
    auto block = [&](std::vector<double>& into) {
      for (int i = 0; i < 200; ++i) {
        auto t = Clock::now();
        benchmark::DoNotOptimize(quick.call());
        into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
        std::this_thread::sleep_for(1ms);
      }
    };
    for (int round = 0; round < 6; ++round) {
      if (round % 2 == 0) block(alone_us);
      std::atomic<bool> stop{false}, started{false};
      std::thread busy([&] {
        Client slow(q.port, q.secret, "find_similar_speaker_profiles");
        long tick = 0;
        while (!stop) {
          if (++tick % 2 == 0) {
            const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000 + tick, 0}};
            ::utimensat(AT_FDCWD, profiles.c_str(), times, 0);
          }
          auto t = Clock::now();
          started = true;
          benchmark::DoNotOptimize(slow.call());
          similar_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        }
      });
      while (!started) std::this_thread::sleep_for(100us);
      block(during_us);
      stop = true;
      busy.join();
      if (round % 2 == 1) block(alone_us);
    }
  }
  finish(q);
  std::printf("find_similar_speaker_profiles on 500 profiles over the bridge: median %.1f ms a call\n",
              median(similar_ms));
  bench::print_ratio("get_data_dir during find_similar_speaker_profiles vs alone", median(during_us), median(alone_us),
                     "us", "target <= 3");
}

// A small file a page shows from /asset/ (a 20 KB screen still), asked
// again and again on one kept-alive connection, against a new connection for
// each; blocks of each alternate.
void small_assets(const std::string& quellon, const fs::path& info, const fs::path& work) {
  const fs::path still = work / "data" / "output" / "capture_bench.jpg";
  fs::create_directories(still.parent_path());
  std::string bytes(20 * 1024, '\0');
  std::mt19937 rng(7);
  for (char& c : bytes) c = static_cast<char>(rng());
  std::ofstream(still, std::ios::binary) << bytes;
  std::string target = "/asset/";
  for (unsigned char c : still.string())
    target += std::isalnum(c) || c == '.' || c == '_' || c == '-' ? std::string(1, char(c)) : fmt::format("%{:02X}", c);
  auto q = launch({quellon, "--headless", "--bridge-info", info.string()}, info, work);
  const std::string request = fmt::format("GET {}?k={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, q.secret, q.port);
  auto fetch = [&](Client& client, std::vector<double>* into, Clock::time_point start) {
    if (client.call() != bytes) give_up("the still came back other than it was written");
    if (into) into->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  };
  std::vector<double> kept_us, fresh_us;
  {
    Client kept(q.port, request);
    for (int i = 0; i < 20; ++i) fetch(kept, nullptr, Clock::now());  // warm-up
    auto on_kept = [&] {
      for (int i = 0; i < 50; ++i) fetch(kept, &kept_us, Clock::now());
    };
    auto on_fresh = [&] {
      for (int i = 0; i < 50; ++i) {
        const auto start = Clock::now();
        Client fresh(q.port, request);
        fetch(fresh, &fresh_us, start);
      }
    };
    for (int round = 0; round < 6; ++round) {
      if (round % 2 == 0) {
        on_kept();
        on_fresh();
      } else {
        on_fresh();
        on_kept();
      }
    }
  }
  finish(q);
  bench::print_ratio("a 20 KB still from /asset/, one kept-alive connection vs a new connection each", median(kept_us),
                     median(fresh_us), "us", "target <= 1.5");
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path bin = fs::path(argv[0]).parent_path().parent_path() / "bin";
  const fs::path self_dir = fs::path(argv[0]).parent_path();
  const std::string quellon = (bin / "quellon").string();
  const std::string baseline = (self_dir / "loopback_socket_baseline").string();
  const int runs = argc > 1 ? std::stoi(argv[1]) : 15;
  const fs::path work = fs::temp_directory_path() / fmt::format("app-bridge-bench-{}", ::getpid());
  for (const char* folder : {"data", "home", "config", "share", "cache", "root"}) fs::create_directories(work / folder);
  // iCloud sync off: the bench measures the application, not a sync start.
  (void)store::atomic_write_text(work / "data" / "settings.json",
                                 R"({"icloud_sync_choice":false,"icloud_sync_enabled":false})");
  const fs::path info = work / "bridge.json";

  // Start-up and idle memory.
  std::vector<double> q_ready, b_ready;
  std::vector<Memory> q_memory, b_memory;
  auto measure = [&](const std::string& program, std::vector<std::string> argv, std::vector<double>& ready,
                     std::vector<Memory>& memory) {
    auto l = launch(std::move(argv), info, work);
    std::this_thread::sleep_for(300ms);
    ready.push_back(l.ready_ms);
    if (auto m = memory_of(l.child.pid())) memory.push_back(*m);
    else std::fprintf(stderr, "app_bridge_bench: %s ended before its memory was read\n", program.c_str());
    finish(l);
  };
  auto measure_quellon = [&] {
    measure("quellon", {quellon, "--headless", "--bridge-info", info.string()}, q_ready, q_memory);
  };
  auto measure_baseline = [&] { measure("the baseline", {baseline, info.string()}, b_ready, b_memory); };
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
  if (q_memory.empty() || b_memory.empty()) give_up("no memory reading of a running program");
  auto mib = [](const std::vector<Memory>& all, double Memory::*field) {
    std::vector<double> v;
    for (const auto& m : all) v.push_back(m.*field / 1024);
    return median(v);
  };
  bench::print_ratio("idle memory, RSS", mib(q_memory, &Memory::rss), mib(b_memory, &Memory::rss), "MiB", "target <= 4");
  bench::print_ratio("idle memory, PSS", mib(q_memory, &Memory::pss), mib(b_memory, &Memory::pss), "MiB", "reported");
  bench::print_ratio("idle memory, private dirty", mib(q_memory, &Memory::private_dirty),
                     mib(b_memory, &Memory::private_dirty), "MiB", "reported");

  // IPC round trip over the bridge, one kept-alive connection.
  auto q = launch({quellon, "--headless", "--bridge-info", info.string()}, info, work);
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
    auto l = launch({quellon, "--headless", "--bridge-info", info.string()}, info, work);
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
  speaker_commands_beside(quellon, info, work);
  small_assets(quellon, info, work);
  fs::remove_all(work);
  return 0;
}
