// Memory kept after large lists: a headless `quellon` whose list holds
// 20,000 meetings answers `load_meetings` ten times one call after another,
// then ten calls at once (so that ten blocking threads each build a list).
// Its memory (RSS, and PSS beside it) is read after the first call, after
// the tenth and after the ten at once; the bound is 100 MiB over what it is
// after the first call. The baseline is the same program with glibc held to
// one malloc arena (MALLOC_ARENA_MAX=1), which keeps nothing per thread; the
// calls' time is compared with it (target: no slower). The sides alternate
// and repeat, medians reported. A run that cannot be measured ends with a
// non-zero status.
//
//   load_meetings_memory_bench [runs] (default 5: with fewer, one disturbed run
//   moves the call-time median by a tenth)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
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

[[noreturn]] void give_up(const std::string& why) {
  std::fprintf(stderr, "load_meetings_memory_bench: %s\n", why.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Run {
  bench::Memory first, tenth, at_once;  // KiB
  std::vector<double> call_ms;          // the calls one after another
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
    run.call_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    if (i == 0) run.first = memory_now(program);
  }
  run.tenth = memory_now(program);
  std::vector<std::future<app::testing::HttpReply>> at_once;
  for (int i = 0; i < calls; ++i) at_once.push_back(std::async(std::launch::async, call));
  for (auto& reply : at_once) expect_list(reply.get());
  run.at_once = memory_now(program);
  if (!program.stop()) give_up("quellon did not end");
  return run;
}

struct Figures {
  double first, tenth, at_once;  // MiB, medians
};

Figures figures(const std::vector<Run>& runs, double bench::Memory::*field) {
  std::vector<double> first, tenth, at_once;
  for (const auto& r : runs) {
    first.push_back(r.first.*field / 1024);
    tenth.push_back(r.tenth.*field / 1024);
    at_once.push_back(r.at_once.*field / 1024);
  }
  return {median(first), median(tenth), median(at_once)};
}

void print_side(const char* side, const std::vector<Run>& runs) {
  for (auto [name, field] : {std::pair{"RSS", &bench::Memory::rss}, {"PSS", &bench::Memory::pss}}) {
    const Figures f = figures(runs, field);
    std::printf("%s, %s: after the first call %.1f MiB, after the tenth %.1f MiB (%+.1f), after ten at once %.1f MiB "
                "(%+.1f)\n",
                side, name, f.first, f.tenth, f.tenth - f.first, f.at_once, f.at_once - f.first);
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

  std::printf("load_meetings of %d meetings, %d calls one after another, then %d at once; median of %d runs:\n",
              meetings, calls, calls, repeats);
  print_side("ours", ours);
  print_side("baseline (one malloc arena)", baseline);
  const Figures rss = figures(ours, &bench::Memory::rss), pss = figures(ours, &bench::Memory::pss);
  std::printf("ours, kept over the first call: %.1f MiB RSS (%.1f PSS) after the tenth, %.1f MiB RSS (%.1f PSS) after "
              "ten at once (target <= 100 MiB)\n",
              rss.tenth - rss.first, pss.tenth - pss.first, rss.at_once - rss.first, pss.at_once - pss.first);
  const Figures base_rss = figures(baseline, &bench::Memory::rss), base_pss = figures(baseline, &bench::Memory::pss);
  bench::print_ratio("RSS after the tenth call", rss.tenth, base_rss.tenth, "MiB", "reported");
  bench::print_ratio("PSS after the tenth call", pss.tenth, base_pss.tenth, "MiB", "reported");
  bench::print_ratio("RSS after ten at once", rss.at_once, base_rss.at_once, "MiB", "reported");
  bench::print_ratio("PSS after ten at once", pss.at_once, base_pss.at_once, "MiB", "reported");
  std::vector<double> ours_ms, baseline_ms;
  for (const auto& r : ours) ours_ms.insert(ours_ms.end(), r.call_ms.begin(), r.call_ms.end());
  for (const auto& r : baseline) baseline_ms.insert(baseline_ms.end(), r.call_ms.begin(), r.call_ms.end());
  bench::print_ratio("load_meetings call, median", median(ours_ms), median(baseline_ms), "ms", "target <= 1.1");
  const bool within = rss.tenth - rss.first <= 100 && rss.at_once - rss.first <= 100;
  if (!within) std::fprintf(stderr, "load_meetings_memory_bench: the memory kept is over the bound\n");
  return 0;
}
