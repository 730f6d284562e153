// Memory with a display: `quellon` with its main window open, counted over
// quellon and every process it started (the web and network processes) as
// resident (RSS), unique (USS: private pages) and proportional (PSS) sizes
// from /proc/<pid>/smaps_rollup, against webkit_page_baseline, the smallest
// WebKitGTK program showing the same page with the same web-context settings
// as our windows (served by a headless quellon's loopback bridge, which is
// not counted).
// Both run under a private Xvfb and session bus; the sides alternate and
// repeat, medians reported. Measured with an empty data folder and with
// 2,000 meetings in the list. The window is judged against the baseline on
// RSS (target: at most 1.15 times), the figure other processes move least:
// PSS shares the toolkit's pages with whatever else maps them, so it swings
// with the machine's other programs, and is printed for information, as is
// the absolute size (the toolkit alone passes 200 MiB with 2,000 meetings).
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
#include "bench/process_memory.hpp"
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
  bench::Memory total;   // KiB
  long software_gl = 0;  // PSS of the software OpenGL stack, KiB
  double web = 0;        // PSS of the web and network processes, KiB
  int processes = 0;
  int web_processes = 0;
};

Sample sample(int root) {
  Sample s;
  auto all = processes();
  for (int pid : tree(root)) {
    // A process that ended meanwhile counts nothing.
    const bench::Memory m = bench::memory_of(pid).value_or(bench::Memory{});
    s.total += m;
    s.software_gl += software_gl_kib(pid);
    ++s.processes;
    const std::string program = fs::path(all[pid].program).filename();
    if (program.rfind("WebKit", 0) == 0) {
      s.web += m.pss;
      if (program == "WebKitWebProcess") ++s.web_processes;
    }
  }
  return s;
}

// Waits until the tree has a web process and its RSS and PSS have settled
// (under 1% change over two seconds); gives up after a minute.
Sample settled(base::Child& child, const std::string& what) {
  const auto start = Clock::now();
  std::vector<double> rss, pss;
  for (;;) {
    if (child.try_wait()) give_up(what + " ended while it was measured");
    if (Clock::now() - start > 60s) give_up(what + " did not settle within 60 s");
    Sample s = sample(child.pid());
    if (s.web_processes > 0) {
      rss.push_back(s.total.rss);
      pss.push_back(s.total.pss);
      const auto still = [](const std::vector<double>& v) {
        auto [lo, hi] = std::minmax_element(v.end() - 5, v.end());
        return *hi - *lo < *hi / 100;
      };
      if (rss.size() >= 5 && still(rss) && still(pss)) return s;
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

  std::vector<Sample> ours, baseline_runs;
  auto run_ours = [&](int i) {
    const fs::path dir = work / fmt::format("ours-{}", i);
    prepare(dir);
    auto child = base::spawn({quellon.string(), "--bridge-info", (dir / "bridge.json").string()}, user_folders(dir));
    if (!child) give_up(child.error());
    wait_for_info(dir / "bridge.json", *child, "quellon");
    ours.push_back(settled(*child, "quellon"));
    child->kill(SIGTERM);
    if (!child->wait_for(20s)) child->kill(SIGKILL);
  };
  auto run_baseline = [&](int i) {
    const fs::path dir = work / fmt::format("baseline-{}", i);
    fs::create_directories(dir);
    auto child = base::spawn({baseline.string(), page}, user_folders(dir));
    if (!child) give_up(child.error());
    baseline_runs.push_back(settled(*child, "the baseline"));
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

  // The median of one figure over a side's runs, MiB.
  const auto mib = [](const std::vector<Sample>& runs, auto figure) {
    std::vector<double> v;
    for (const Sample& s : runs) v.push_back(figure(s) / 1024.0);
    return median(v);
  };
  const auto line = [&](const char* who, const std::vector<Sample>& runs, const char* note) {
    int web_processes = 0;
    for (const Sample& s : runs) web_processes = std::max(web_processes, s.web_processes);
    std::printf("  %-9s RSS %.1f MiB, USS %.1f MiB, PSS %.1f MiB (PSS of the web and network processes %.1f MiB, "
                "%d web process; software OpenGL %.1f MiB)%s\n",
                who, mib(runs, [](const Sample& s) { return s.total.rss; }),
                mib(runs, [](const Sample& s) { return s.total.uss; }),
                mib(runs, [](const Sample& s) { return s.total.pss; }), mib(runs, [](const Sample& s) { return s.web; }),
                web_processes, mib(runs, [](const Sample& s) { return s.software_gl; }), note);
  };
  std::printf("main window open, %s, the program and its web processes (median of %d):\n", what.c_str(), repeats);
  line("quellon:", ours, "");
  line("baseline:", baseline_runs, " -- minimal WebKitGTK program, same page");
  const auto rss = [](const Sample& s) { return s.total.rss; };
  const auto uss = [](const Sample& s) { return s.total.uss; };
  const auto pss = [](const Sample& s) { return s.total.pss; };
  const std::string against = ", " + what + ", quellon against a minimal WebKitGTK program";
  bench::print_ratio(("main window RSS" + against).c_str(), mib(ours, rss), mib(baseline_runs, rss), "MiB", "target <= 1.15");
  bench::print_ratio(("main window USS" + against).c_str(), mib(ours, uss), mib(baseline_runs, uss), "MiB", "information");
  bench::print_ratio(("main window PSS" + against).c_str(), mib(ours, pss), mib(baseline_runs, pss), "MiB",
                     "information: PSS moves with what other programs share");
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
