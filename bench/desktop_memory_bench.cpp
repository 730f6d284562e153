// Memory with a display: `quellon` with its main window open, counted as the
// proportional set size (PSS, /proc/<pid>/smaps_rollup) of quellon and every
// process it started (the web and network processes), against
// webkit_page_baseline, the smallest WebKitGTK program showing the same page
// with the same web-context settings as our windows (served by a headless
// quellon's loopback bridge, which is not counted).
// Both run under a private Xvfb and session bus; the sides alternate and
// repeat, medians reported. Measured with an empty data folder and with
// 2,000 meetings in the list. Target: under 200 MiB.
//
//   desktop_memory_bench [repeats] (default 3)
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"
#include "bench/meeting_fixture.hpp"
#include "bench/ratio_reporter.hpp"
#include "shell/xvfb_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "desktop_memory_bench: %s\n", why.c_str());
  std::exit(1);
}

struct Proc {
  int ppid = 0;
  std::string program;
};

// Processes that end while /proc is listed are skipped, never an exception.
std::map<int, Proc> processes() {
  std::map<int, Proc> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    Proc p;
    if (!(rest >> state >> p.ppid)) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::getline(cmdline, p.program, '\0');
    out[std::stoi(name)] = p;
  }
  return out;
}

// `root` and its descendants.
std::vector<int> tree(int root) {
  auto all = processes();
  std::vector<int> out;
  for (const auto& [pid, p] : all) {
    for (int at = pid, hops = 0; at > 1 && hops < 32; at = all.count(at) ? all[at].ppid : 0, ++hops) {
      if (at == root) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

long pss_kib(int pid) {
  std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Pss:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  return 0;
}

// The PSS of the software OpenGL stack (Mesa's renderer and the compiler it
// links) in `pid`: under Xvfb there is no GPU, and WebKit sets up EGL in the
// program and in the web process whatever the page needs.
long software_gl_kib(int pid) {
  std::ifstream in(fmt::format("/proc/{}/smaps", pid));
  long total = 0;
  bool counting = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < 16) {
      counting = line.find("libLLVM") != std::string::npos || line.find("_dri.so") != std::string::npos;
    } else if (counting && line.rfind("Pss:", 0) == 0) {
      total += std::strtol(line.c_str() + 4, nullptr, 10);
    }
  }
  return total;
}

struct Sample {
  long total = 0;  // KiB
  long software_gl = 0;  // of it, the software OpenGL stack
  long web = 0;    // of it, the web and network processes
  int processes = 0;
  int web_processes = 0;
};

Sample sample(int root) {
  Sample s;
  auto all = processes();
  for (int pid : tree(root)) {
    const long pss = pss_kib(pid);
    s.total += pss;
    s.software_gl += software_gl_kib(pid);
    ++s.processes;
    const std::string program = fs::path(all[pid].program).filename();
    if (program.rfind("WebKit", 0) == 0) {
      s.web += pss;
      if (program == "WebKitWebProcess") ++s.web_processes;
    }
  }
  return s;
}

// Waits until the tree has a web process and its PSS has settled (under 1%
// change over two seconds); gives up after a minute.
Sample settled(base::Child& child, const std::string& what) {
  const auto start = Clock::now();
  std::vector<long> recent;
  for (;;) {
    if (child.try_wait()) give_up(what + " ended while it was measured");
    if (Clock::now() - start > 60s) give_up(what + " did not settle within 60 s");
    Sample s = sample(child.pid());
    if (s.web_processes > 0) {
      recent.push_back(s.total);
      if (recent.size() >= 5) {
        auto [lo, hi] = std::minmax_element(recent.end() - 5, recent.end());
        if (*hi - *lo < *hi / 100) return s;
      }
    }
    std::this_thread::sleep_for(500ms);
  }
}

base::SpawnOptions user_folders(const fs::path& dir) {
  base::SpawnOptions o;
  o.env["QUELLON_DATA_DIR"] = (dir / "data").string();
  o.env["HOME"] = (dir / "home").string();
  o.env["XDG_CONFIG_HOME"] = (dir / "config").string();
  o.env["XDG_DATA_HOME"] = (dir / "share").string();
  o.env["XDG_CACHE_HOME"] = (dir / "cache").string();
  o.env["XDG_RUNTIME_DIR"] = dir.string();
  o.out = base::Stdio::null;
  o.err = base::Stdio::null;
  return o;
}

base::json::Ordered wait_for_info(const fs::path& file, base::Child& child, const std::string& what) {
  const auto start = Clock::now();
  for (;;) {
    if (fs::exists(file))
      if (auto parsed = base::json::parse(base::testing::read(file))) return *parsed;
    if (child.try_wait()) give_up(what + " ended before it was ready");
    if (Clock::now() - start > 30s) give_up(what + " was not ready after 30 s");
    std::this_thread::sleep_for(10ms);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Both sides of one data folder's content: `meetings_text` (empty: no
// meetings.json) is written into every data folder, the baseline's server's
// included, so both pages list the same meetings.
void measure(const std::string& what, const std::string& meetings_text, int repeats, const fs::path& work) {
  const fs::path self_dir = fs::canonical("/proc/self/exe").parent_path();
  const fs::path quellon = self_dir.parent_path() / "bin" / "quellon";
  const fs::path baseline = self_dir / "webkit_page_baseline";
  auto prepare = [&](const fs::path& dir) {
    fs::create_directories(dir / "data");
    fs::permissions(dir / "data", fs::perms::owner_all);
    if (meetings_text.empty()) return;
    base::testing::write(dir / "data" / "meetings.json", meetings_text);
    fs::permissions(dir / "data" / "meetings.json", fs::perms::owner_read | fs::perms::owner_write);
  };

  // The page the baseline shows, served by a headless quellon.
  const fs::path server_dir = work / "server";
  prepare(server_dir);
  auto server = base::spawn({quellon.string(), "--headless", "--bridge-info", (server_dir / "bridge.json").string()},
                            user_folders(server_dir));
  if (!server) give_up(server.error());
  auto info = wait_for_info(server_dir / "bridge.json", *server, "the headless quellon");
  const std::string page = fmt::format("http://127.0.0.1:{}/?window=main#secret={}", info["port"].get<int>(),
                                       info["secret"].get<std::string>());

  std::vector<double> ours_total, ours_web, ours_gl, base_total, base_web, base_gl;
  int ours_web_processes = 0, base_web_processes = 0;
  auto run_ours = [&](int i) {
    const fs::path dir = work / fmt::format("ours-{}", i);
    prepare(dir);
    auto child = base::spawn({quellon.string(), "--bridge-info", (dir / "bridge.json").string()}, user_folders(dir));
    if (!child) give_up(child.error());
    wait_for_info(dir / "bridge.json", *child, "quellon");
    Sample s = settled(*child, "quellon");
    ours_total.push_back(s.total / 1024.0);
    ours_web.push_back(s.web / 1024.0);
    ours_gl.push_back(s.software_gl / 1024.0);
    ours_web_processes = std::max(ours_web_processes, s.web_processes);
    child->kill(SIGTERM);
    if (!child->wait_for(20s)) child->kill(SIGKILL);
  };
  auto run_baseline = [&](int i) {
    const fs::path dir = work / fmt::format("baseline-{}", i);
    fs::create_directories(dir);
    auto child = base::spawn({baseline.string(), page}, user_folders(dir));
    if (!child) give_up(child.error());
    Sample s = settled(*child, "the baseline");
    base_total.push_back(s.total / 1024.0);
    base_web.push_back(s.web / 1024.0);
    base_gl.push_back(s.software_gl / 1024.0);
    base_web_processes = std::max(base_web_processes, s.web_processes);
    child->kill(SIGTERM);
    if (!child->wait_for(20s)) child->kill(SIGKILL);
  };
  for (int i = 0; i < repeats; ++i) {
    if (i % 2 == 0) {
      run_ours(i);
      run_baseline(i);
    } else {
      run_baseline(i);
      run_ours(i);
    }
  }
  server->kill(SIGTERM);
  server->wait_for(20s);

  std::printf("main window open, %s, PSS of the program and its web processes (median of %d):\n", what.c_str(),
              repeats);
  std::printf("  quellon:  %.1f MiB (web and network processes %.1f MiB, %d web process; software OpenGL %.1f MiB)\n",
              median(ours_total), median(ours_web), ours_web_processes, median(ours_gl));
  std::printf("  baseline: %.1f MiB (web and network processes %.1f MiB, %d web process; software OpenGL %.1f MiB) "
              "-- minimal WebKitGTK program, same page\n",
              median(base_total), median(base_web), base_web_processes, median(base_gl));
  bench::print_ratio(("main window PSS, " + what + ", quellon against a minimal WebKitGTK program").c_str(),
                     median(ours_total), median(base_total), "MiB", "target: quellon < 200 MiB");
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  shell::testing::XvfbSession session;  // DISPLAY and the session bus for every child
  {
    base::testing::TempDir work;
    measure("empty data folder", "", repeats, work.path());
  }
  {
    base::testing::TempDir work;
    measure("2000 meetings", store::meetings_pretty(bench::meetings(2000)), repeats, work.path());
  }
  return 0;
}
