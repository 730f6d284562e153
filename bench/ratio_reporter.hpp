#pragma once
// A console reporter that also keeps each benchmark's real time per
// iteration, so a benchmark program can print ratios against its baseline,
// and the registration that makes the sides of a comparison take turns.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

namespace bench {

// One line for the benchmarks of whole programs, whose sides are measured
// outside Google Benchmark: "<what>: ours X <unit>, baseline Y <unit>,
// ratio R (target)".
inline void print_ratio(const char* what, double ours, double baseline, const char* unit,
                        const char* target = nullptr) {
  std::printf("%s: ours %.2f %s, baseline %.2f %s, ratio %.2f%s%s%s\n", what, ours, unit, baseline, unit,
              baseline > 0 ? ours / baseline : 0.0, target ? " (" : "", target ? target : "", target ? ")" : "");
}

// How many rounds each side of a comparison runs: BENCH_ROUNDS, else `fallback`.
inline int rounds(int fallback = 5) {
  const char* set = std::getenv("BENCH_ROUNDS");
  const int n = set ? std::atoi(set) : 0;
  return n > 0 ? n : fallback;
}

// The name a run is kept under: what comes before "/round:" (the round and
// what Google Benchmark appends after it are one side's).
inline std::string side_of(const std::string& run_name) {
  const auto at = run_name.find("/round:");
  return at == std::string::npos ? run_name : run_name.substr(0, at);
}

struct Side {
  std::string name;
  std::function<void(benchmark::State&)> body;
};

// Registers `rounds` runs of every side, "<name>/round:<r>", one round after
// the other and each round's order turned by one, so the sides take turns at
// going first and none always meets a warm or a cold machine, or the same
// moment of a neighbour's load. `configure` sets units, manual time and the
// like on each run.
inline void register_alternating(int rounds, const std::vector<Side>& sides,
                                 const std::function<void(benchmark::internal::Benchmark*)>& configure = {}) {
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const Side& side = sides[(k + static_cast<std::size_t>(r)) % sides.size()];
      auto* b = benchmark::RegisterBenchmark((side.name + "/round:" + std::to_string(r)).c_str(), side.body);
      if (configure) configure(b);
    }
  }
}

inline double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: a reporter given to the library does not
  // read --benchmark_color, and a log of escape codes is hard to read.
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string side = side_of(run.benchmark_name());
      if (run.error_occurred)
        failed.insert(side);
      else
        times[side].push_back(run.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // The median real time per iteration of a side's runs; nothing when any of
  // them failed or none ran.
  std::optional<double> median(const std::string& side) const {
    const auto it = times.find(side);
    if (failed.count(side) || it == times.end() || it->second.empty()) return std::nullopt;
    return median_of(it->second);
  }
  // How many runs of a side succeeded.
  std::size_t runs(const std::string& side) const {
    const auto it = times.find(side);
    return it == times.end() ? 0 : it->second.size();
  }
  // "ratio <ours> / <base> = R <note> (median of N)", and true; false, said on
  // stderr, when either side has no time or a run of it failed, so the
  // program can end non-zero.
  bool print_ratio(const std::string& ours, const std::string& base, const char* note) const {
    const auto a = median(ours), b = median(base);
    if (!a || !b || *b == 0) {
      std::fprintf(stderr, "ratio %s / %s: a run of a side failed or did not run\n", ours.c_str(), base.c_str());
      return false;
    }
    std::printf("ratio %s / %s = %.2f %s (median of %zu and %zu runs)\n", ours.c_str(), base.c_str(), *a / *b, note,
                runs(ours), runs(base));
    return true;
  }
  // Every side's successful run times, by side.
  std::map<std::string, std::vector<double>> times;
  // The sides of which at least one run failed.
  std::set<std::string> failed;
};

}  // namespace bench
