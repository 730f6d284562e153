// The time and the memory of long jobs that send an 8 MB transcript to a
// service and read the answer back: a headless `quellon` against
// `quellon-standin` makes `refine_transcript`, `identify_speakers` and
// `summarize_transcript` (one program per command) first once, then `calls`
// times one after another, then in `bursts` bursts of ten at once. Each
// command reports its call's wall time and the program's CPU time and minor
// faults per call (medians), each burst's wall time and CPU time, and the
// memory (RSS and PSS) the program keeps after the bursts over what it kept
// after its first call, read a second after the answers (what it keeps, not
// what its last calls still hold).
//
// The baseline is the same build with glibc's allocator left at its own
// settings (QUELLON_TEST_MALLOC_DEFAULTS=1): there a thread's heap keeps
// what its jobs used, so large blocks are used again at no cost, but a burst
// leaves tens of MiB behind for good. Ours must keep the memory low without
// paying for it in time. The sides alternate which goes first and repeat,
// medians reported. A run of ours that keeps more than the bound, or a call
// that fails, ends the program with a non-zero status; a missed time target
// is said plainly.
//
//   long_jobs_memory_bench [runs] [command ...]  (default 3 runs, every command)
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/test_program.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/test_hooks.hpp"
#include "bench/process_memory.hpp"
#include "bench/ratio_reporter.hpp"
#include "store/data_guard.hpp"
#include "tests/standins/standin_harness.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = base::json::Ordered;
using namespace std::chrono_literals;

constexpr std::size_t transcript_bytes = 8'000'000;
constexpr int calls = 8;
constexpr int bursts = 3;
constexpr int at_once = 10;
// What a run of ours may keep after its bursts over its first call (as the
// test of the same calls allows).
constexpr double bound_mib = 24;
// Ours against the baseline, per call.
constexpr double time_target = 1.10;

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "long_jobs_memory_bench: %s\n", why.c_str());
  std::exit(1);
}

double median(std::vector<double> v) { return bench::median_of(std::move(v)); }

double ms_since(Clock::time_point began) {
  return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

// The program's own CPU time (ms, every thread's, those that ended
// included) and minor faults so far, from /proc/PID/stat.
struct Usage {
  double cpu_ms = 0;
  double minor_faults = 0;
};

Usage usage_of(pid_t pid) {
  auto text = base::fs::read_file(fmt::format("/proc/{}/stat", pid));
  if (!text) give_up("quellon ended while it was measured");
  // The fields after the command's name, which ends with the last ')'.
  std::istringstream fields(text->substr(text->rfind(')') + 2));
  std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
  // state is field 3: minflt is 10, utime 14 and stime 15.
  if (f.size() < 13) give_up("cannot read the program's CPU time");
  static const double tick_ms = 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return {(std::stod(f[11]) + std::stod(f[12])) * tick_ms, std::stod(f[7])};
}

struct Job {
  std::string command;
  std::function<Json(const fs::path& transcript_file)> args;
};

struct Run {
  bench::Memory first;                     // KiB, after the first call
  std::vector<bench::Memory> after_burst;  // KiB
  std::vector<double> call_ms;             // each call one after another
  double cpu_ms_per_call = 0, faults_per_call = 0;
  std::vector<double> burst_ms, burst_cpu_ms;
};

struct Fixture {
  standins::Standin& standin;
  std::string transcript;
  fs::path bin;
};

bench::Memory settled_memory(const app::testing::Program& program) {
  // What the last answers' memory still held goes meanwhile.
  std::this_thread::sleep_for(1s);
  auto m = bench::memory_of(program.child->pid());
  if (!m) give_up("quellon ended while it was measured");
  return *m;
}

Run measure(const Fixture& fx, const Job& job, bool malloc_defaults) {
  app::testing::Program program;
  fs::create_directories(program.output());
  const fs::path file = program.output() / "transcript_20240101_100000.txt";
  if (!store::atomic_write_text(program.data() / "settings.json",
                                R"({"icloud_sync_choice":false,"icloud_sync_enabled":false})") ||
      !store::atomic_write_text(file, fx.transcript))
    give_up("cannot write the data folder");
  auto options = app::testing::program_options(program.dir.path());
  options.env["QUELLON_PROCESSING_URL"] = fx.standin.base_url();
  options.env["QUELLON_BACKEND_URL"] = fx.standin.base_url();
  options.env["QUELLON_APP_TOKEN"] = "test-token-0123";
  options.env[base::test_hooks::cli_binary_env] = (fx.bin / "quellon-cli").string();
  if (malloc_defaults) options.env[base::test_hooks::malloc_defaults_env] = "1";
  try {
    program.start(fx.bin / "quellon", options);
  } catch (const std::exception& e) {
    give_up(fmt::format("quellon did not start: {}", e.what()));
  }
  const std::string body = base::json::dump_compact(job.args(file));
  auto call = [&] {
    auto reply = app::testing::http_request(program.port, "POST", "/ipc/" + job.command,
                                            app::testing::ipc_headers(program.port, program.secret), body, 120s);
    if (reply.status != 200)
      give_up(fmt::format("{} answered {}: {}", job.command, reply.status, reply.body.substr(0, 200)));
  };
  const pid_t pid = program.child->pid();
  Run run;
  call();
  run.first = settled_memory(program);
  const Usage before = usage_of(pid);
  for (int i = 0; i < calls; ++i) {
    const auto began = Clock::now();
    call();
    run.call_ms.push_back(ms_since(began));
  }
  const Usage after = usage_of(pid);
  run.cpu_ms_per_call = (after.cpu_ms - before.cpu_ms) / calls;
  run.faults_per_call = (after.minor_faults - before.minor_faults) / calls;
  for (int b = 0; b < bursts; ++b) {
    const Usage used = usage_of(pid);
    const auto began = Clock::now();
    std::vector<std::future<void>> going;
    for (int i = 0; i < at_once; ++i) going.push_back(std::async(std::launch::async, call));
    for (auto& c : going) c.get();
    run.burst_ms.push_back(ms_since(began));
    run.burst_cpu_ms.push_back(usage_of(pid).cpu_ms - used.cpu_ms);
    run.after_burst.push_back(settled_memory(program));
  }
  if (!program.stop()) give_up("quellon did not end");
  return run;
}

// The most a run kept after a burst over its first call, in MiB.
double kept(const Run& r, double bench::Memory::*field) {
  double most = std::numeric_limits<double>::lowest();
  for (const auto& m : r.after_burst) most = std::max(most, (m.*field - r.first.*field) / 1024);
  return most;
}

template <class Pick>
double median_over(const std::vector<Run>& runs, Pick pick) {
  std::vector<double> v;
  for (const auto& r : runs) pick(r, v);
  return median(v);
}

// Prints the command's lines; false when a run of ours kept more than the bound.
bool report(const Job& job, const std::vector<Run>& ours, const std::vector<Run>& baseline) {
  const char* what = job.command.c_str();
  std::printf("\n%s of %zu bytes, %d calls one after another, then %d bursts of %d at once; median of %zu runs:\n",
              what, transcript_bytes, calls, bursts, at_once, ours.size());
  auto calls_of = [](const Run& r, std::vector<double>& v) { v.insert(v.end(), r.call_ms.begin(), r.call_ms.end()); };
  auto cpu_of = [](const Run& r, std::vector<double>& v) { v.push_back(r.cpu_ms_per_call); };
  auto faults_of = [](const Run& r, std::vector<double>& v) { v.push_back(r.faults_per_call); };
  auto bursts_of = [](const Run& r, std::vector<double>& v) { v.insert(v.end(), r.burst_ms.begin(), r.burst_ms.end()); };
  auto burst_cpu_of = [](const Run& r, std::vector<double>& v) {
    v.insert(v.end(), r.burst_cpu_ms.begin(), r.burst_cpu_ms.end());
  };
  const double call_ratio = median_over(ours, calls_of) / std::max(1e-9, median_over(baseline, calls_of));
  const std::string target = fmt::format("target <= {:.2f}: {}", time_target, call_ratio <= time_target ? "met" : "MISSED");
  bench::print_ratio(fmt::format("{} call, median", what).c_str(), median_over(ours, calls_of),
                     median_over(baseline, calls_of), "ms", target.c_str());
  bench::print_ratio(fmt::format("{} CPU per call, median", what).c_str(), median_over(ours, cpu_of),
                     median_over(baseline, cpu_of), "ms", "reported");
  bench::print_ratio(fmt::format("{} minor faults per call, median", what).c_str(), median_over(ours, faults_of),
                     median_over(baseline, faults_of), "faults", "reported");
  bench::print_ratio(fmt::format("{} burst of {} at once, median", what, at_once).c_str(), median_over(ours, bursts_of),
                     median_over(baseline, bursts_of), "ms", "reported");
  bench::print_ratio(fmt::format("{} CPU per burst, median", what).c_str(), median_over(ours, burst_cpu_of),
                     median_over(baseline, burst_cpu_of), "ms", "reported");
  bool within = true;
  for (auto [name, field] : {std::pair{"RSS", &bench::Memory::rss}, {"PSS", &bench::Memory::pss}}) {
    auto first_of = [field](const Run& r, std::vector<double>& v) { v.push_back(r.first.*field / 1024); };
    auto last_of = [field](const Run& r, std::vector<double>& v) { v.push_back(r.after_burst.back().*field / 1024); };
    auto kept_of = [field](const Run& r, std::vector<double>& v) { v.push_back(kept(r, field)); };
    double worst = std::numeric_limits<double>::lowest();
    for (const auto& r : ours) worst = std::max(worst, kept(r, field));
    std::printf("%s %s: ours after the first call %.1f MiB, after the last burst %.1f MiB, kept %+.1f MiB (median of "
                "the worst burst), %+.1f in the worst run; baseline after the first call %.1f MiB, after the last "
                "burst %.1f MiB, kept %+.1f MiB\n",
                what, name, median_over(ours, first_of), median_over(ours, last_of), median_over(ours, kept_of), worst,
                median_over(baseline, first_of), median_over(baseline, last_of), median_over(baseline, kept_of));
    bench::print_ratio(fmt::format("{} {} after the last burst, median", what, name).c_str(),
                       median_over(ours, last_of), median_over(baseline, last_of), "MiB", "reported");
    if (field == &bench::Memory::rss && worst > bound_mib) {
      std::fprintf(stderr, "long_jobs_memory_bench: %s: a run of ours kept %.1f MiB RSS after its bursts, over the "
                           "bound of %.0f MiB\n",
                   what, worst, bound_mib);
      within = false;
    }
  }
  return within;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path bin = [&] {
    auto set = base::fs::env("QUELLON_BIN_DIR");
    return set && !set->empty() ? fs::path(*set) : fs::path(argv[0]).parent_path().parent_path() / "bin";
  }();
  // The stand-in and the processing program are looked up there too.
  ::setenv("QUELLON_BIN_DIR", bin.c_str(), 1);
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<std::string> wanted(argv + std::min(argc, 2), argv + argc);

  std::string transcript;
  while (transcript.size() < transcript_bytes)
    transcript += "SPEAKER_00: 今日の議題は来期の予算について、\"案\"を三つ比べることです。\n";
  const std::vector<Job> jobs = {
      {"refine_transcript", [&](const fs::path&) { return Json{{"transcript", transcript}}; }},
      {"identify_speakers", [&](const fs::path&) { return Json{{"transcript", transcript}}; }},
      {"summarize_transcript",
       [](const fs::path& file) {
         return Json{{"transcriptPath", file.string()}, {"speakerMapJson", ""}, {"participants", ""}};
       }},
  };

  std::optional<standins::Standin> standin;
  try {
    standin.emplace();
  } catch (const std::exception& e) {
    give_up(fmt::format("the stand-in did not start: {}", e.what()));
  }
  const Fixture fx{*standin, transcript, bin};
  bool within = true, ran = false;
  for (const auto& job : jobs) {
    if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), job.command) == wanted.end()) continue;
    ran = true;
    std::vector<Run> ours, baseline;
    for (int i = 0; i < repeats; ++i) {
      // The sides alternate which goes first.
      if (i % 2 == 0) {
        ours.push_back(measure(fx, job, false));
        baseline.push_back(measure(fx, job, true));
      } else {
        baseline.push_back(measure(fx, job, true));
        ours.push_back(measure(fx, job, false));
      }
    }
    within = report(job, ours, baseline) && within;
    std::fflush(stdout);
  }
  if (!ran) give_up("no such command");
  return within ? 0 : 1;
}
