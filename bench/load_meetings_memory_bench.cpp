// Memory kept after large lists: a headless `quellon` whose list holds
// 20,000 meetings answers `load_meetings` ten times one call after another,
// then in five bursts of ten calls at once (so that ten blocking threads each
// build a list, again and again). Its memory (RSS, and PSS beside it) is read
// after the first call, after the tenth and after each burst; the bound is
// 100 MiB over what it is after the first call, and over what it is after the
// first burst, in every run: the first burst gives back start-up memory that
// the first call still holds (50 to 90 MiB), which would hide a later burst
// keeping as much. The baseline is the same program with glibc held to one
// malloc arena (MALLOC_ARENA_MAX=1), which keeps nothing per thread; the
// calls' time is compared with it (target: no slower). The sides alternate
// and repeat, medians reported. A run over the bound, or one that cannot be
// measured, ends with a non-zero status.
//
//   load_meetings_memory_bench [runs] (default 5: with fewer, one disturbed run
//   moves the call-time median by a tenth)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/test_program.hpp"
#include "bench/meeting_fixture.hpp"
#include "bench/process_memory.hpp"
#include "bench/ratio_reporter.hpp"
#include "store/data_guard.hpp"
#include "store/meeting_store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int meetings = 20000;
constexpr int calls = 10;
constexpr int bursts = 5;
constexpr double bound_mib = 100;

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "load_meetings_memory_bench: %s\n", why.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Run {
  bench::Memory first, tenth;            // KiB
  std::vector<bench::Memory> after_burst;  // KiB, one per burst
  std::vector<double> call_ms;           // the calls one after another
  std::vector<double> burst_ms;          // each burst, from the first call sent to the last answer
};

bench::Memory memory_now(const app::testing::Program& program) {
  auto m = bench::memory_of(program.child->pid());
  if (!m) give_up("quellon ended while it was measured");
  return *m;
}

void expect_list(const app::testing::HttpReply& reply) {
  if (reply.status != 200) give_up(fmt::format("load_meetings answered {}: {}", reply.status, reply.body.substr(0, 200)));
  if (reply.body.size() < static_cast<std::size_t>(meetings) * 100) give_up("load_meetings answered a short list");
}

double ms_since(Clock::time_point began) {
  return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

Run measure(const fs::path& quellon, const std::string& list, bool one_arena) {
  app::testing::Program program;
  fs::create_directories(program.data());
  // iCloud sync off: the bench measures the list, not a sync start.
  if (!store::atomic_write_text(program.data() / "settings.json",
                                R"({"icloud_sync_choice":false,"icloud_sync_enabled":false})") ||
      !store::atomic_write_text(program.data() / "meetings.json", list))
    give_up("cannot write the data folder");
  auto options = app::testing::program_options(program.dir.path());
  if (one_arena) options.env["MALLOC_ARENA_MAX"] = "1";
  try {
    program.start(quellon, options);
  } catch (const std::exception& e) {
    give_up(fmt::format("quellon did not start: {}", e.what()));
  }
  auto call = [&] {
    return app::testing::http_request(program.port, "POST", "/ipc/load_meetings",
                                      app::testing::ipc_headers(program.port, program.secret), "{}", 60s);
  };
  Run run;
  for (int i = 0; i < calls; ++i) {
    const auto began = Clock::now();
    expect_list(call());
    run.call_ms.push_back(ms_since(began));
    if (i == 0) run.first = memory_now(program);
  }
  run.tenth = memory_now(program);
  for (int b = 0; b < bursts; ++b) {
    const auto began = Clock::now();
    std::vector<std::future<app::testing::HttpReply>> at_once;
    for (int i = 0; i < calls; ++i) at_once.push_back(std::async(std::launch::async, call));
    for (auto& reply : at_once) expect_list(reply.get());
    run.burst_ms.push_back(ms_since(began));
    run.after_burst.push_back(memory_now(program));
  }
  if (!program.stop()) give_up("quellon did not end");
  return run;
}

// MiB over the first call: after the tenth, and the most after any burst;
// and the most after a later burst over the first burst.
struct Kept {
  double tenth = 0, bursts = 0, later_bursts = 0;
};

Kept kept_of(const Run& r, double bench::Memory::*field) {
  Kept k{(r.tenth.*field - r.first.*field) / 1024, std::numeric_limits<double>::lowest(),
         std::numeric_limits<double>::lowest()};
  for (const auto& m : r.after_burst) k.bursts = std::max(k.bursts, (m.*field - r.first.*field) / 1024);
  for (std::size_t b = 1; b < r.after_burst.size(); ++b)
    k.later_bursts = std::max(k.later_bursts, (r.after_burst[b].*field - r.after_burst[0].*field) / 1024);
  return k;
}

void print_side(const char* side, const std::vector<Run>& runs) {
  for (auto [name, field] : {std::pair{"RSS", &bench::Memory::rss}, {"PSS", &bench::Memory::pss}}) {
    std::vector<double> first, tenth, first_burst, last, tenth_kept, worst_kept, worst_later;
    for (const auto& r : runs) {
      first.push_back(r.first.*field / 1024);
      tenth.push_back(r.tenth.*field / 1024);
      first_burst.push_back(r.after_burst.front().*field / 1024);
      last.push_back(r.after_burst.back().*field / 1024);
      const Kept k = kept_of(r, field);
      tenth_kept.push_back(k.tenth);
      worst_kept.push_back(k.bursts);
      worst_later.push_back(k.later_bursts);
    }
    std::printf("%s, %s: after the first call %.1f MiB, after the tenth %.1f MiB, after the first burst %.1f MiB, "
                "after the last burst %.1f MiB; kept over the first call: %+.1f after the tenth, %+.1f after the "
                "worst burst (median), %+.1f in the worst run; kept over the first burst: %+.1f after the worst "
                "later burst (median), %+.1f in the worst run\n",
                side, name, median(first), median(tenth), median(first_burst), median(last), median(tenth_kept),
                median(worst_kept), *std::max_element(worst_kept.begin(), worst_kept.end()), median(worst_later),
                *std::max_element(worst_later.begin(), worst_later.end()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path quellon = fs::path(argv[0]).parent_path().parent_path() / "bin" / "quellon";
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string list = store::meetings_pretty(bench::meetings(meetings));

  std::vector<Run> ours, baseline;
  for (int i = 0; i < repeats; ++i) {
    // The sides alternate which goes first.
    if (i % 2 == 0) {
      ours.push_back(measure(quellon, list, false));
      baseline.push_back(measure(quellon, list, true));
    } else {
      baseline.push_back(measure(quellon, list, true));
      ours.push_back(measure(quellon, list, false));
    }
  }

  std::printf("load_meetings of %d meetings, %d calls one after another, then %d bursts of %d at once; median of %d "
              "runs:\n",
              meetings, calls, bursts, calls, repeats);
  print_side("ours", ours);
  print_side("baseline (one malloc arena)", baseline);
  auto medians = [](const std::vector<Run>& runs, auto pick) {
    std::vector<double> v;
    for (const auto& r : runs) v.push_back(pick(r));
    return median(v);
  };
  for (auto [name, field] : {std::pair{"RSS", &bench::Memory::rss}, {"PSS", &bench::Memory::pss}}) {
    auto tenth = [field](const Run& r) { return r.tenth.*field / 1024; };
    auto last = [field](const Run& r) { return r.after_burst.back().*field / 1024; };
    bench::print_ratio(fmt::format("{} after the tenth call", name).c_str(), medians(ours, tenth),
                       medians(baseline, tenth), "MiB", "reported");
    bench::print_ratio(fmt::format("{} after the last burst", name).c_str(), medians(ours, last),
                       medians(baseline, last), "MiB", "reported");
  }
  std::vector<double> ours_ms, baseline_ms, ours_burst_ms, baseline_burst_ms;
  for (const auto& r : ours) {
    ours_ms.insert(ours_ms.end(), r.call_ms.begin(), r.call_ms.end());
    ours_burst_ms.insert(ours_burst_ms.end(), r.burst_ms.begin(), r.burst_ms.end());
  }
  for (const auto& r : baseline) {
    baseline_ms.insert(baseline_ms.end(), r.call_ms.begin(), r.call_ms.end());
    baseline_burst_ms.insert(baseline_burst_ms.end(), r.burst_ms.begin(), r.burst_ms.end());
  }
  bench::print_ratio("load_meetings call, median", median(ours_ms), median(baseline_ms), "ms", "target <= 1.1");
  bench::print_ratio("burst of ten calls at once, median", median(ours_burst_ms), median(baseline_burst_ms), "ms",
                     "reported");

  // Every run of ours, not only the median one, stays within the bound,
  // over the first call and over the first burst.
  double worst = std::numeric_limits<double>::lowest(), worst_later = std::numeric_limits<double>::lowest();
  for (const auto& r : ours) {
    const Kept k = kept_of(r, &bench::Memory::rss);
    worst = std::max({worst, k.tenth, k.bursts});
    worst_later = std::max(worst_later, k.later_bursts);
  }
  if (worst > bound_mib || worst_later > bound_mib) {
    std::fprintf(stderr,
                 "load_meetings_memory_bench: a run kept %.1f MiB RSS over its first call and %.1f MiB over its "
                 "first burst, over the bound of %.0f MiB\n",
                 worst, worst_later, bound_mib);
    return 1;
  }
  std::printf("ours within the bound: at most %.1f MiB RSS kept over the first call and %.1f MiB over the first "
              "burst in any run (bound %.0f MiB)\n",
              worst, worst_later, bound_mib);
  return 0;
}
