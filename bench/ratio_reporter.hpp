#pragma once
// A console reporter that also keeps each benchmark's real time per
// iteration, so a benchmark program can print ratios against its baseline.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace bench {

// One line for the benchmarks of whole programs, whose sides are measured
// outside Google Benchmark: "<what>: ours X <unit>, baseline Y <unit>,
// ratio R (target)".
inline void print_ratio(const char* what, double ours, double baseline, const char* unit,
                        const char* target = nullptr) {
  std::printf("%s: ours %.2f %s, baseline %.2f %s, ratio %.2f%s%s%s\n", what, ours, unit, baseline, unit,
              baseline > 0 ? ours / baseline : 0.0, target ? " (" : "", target ? target : "", target ? ")" : "");
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // A run that failed has no time: a program that needs it sees it missing.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred)
        times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // "ratio <ours> / <base> = R <note>", and true; false, said on stderr, when
  // either side has no time (it failed or did not run), so the program can
  // end non-zero.
  bool print_ratio(const char* ours, const char* base, const char* note) const {
    const auto a = times.find(ours), b = times.find(base);
    if (a == times.end() || b == times.end() || b->second == 0) {
      std::fprintf(stderr, "ratio %s / %s: a side failed or did not run\n", ours, base);
      return false;
    }
    std::printf("ratio %s / %s = %.2f %s\n", ours, base, a->second / b->second, note);
    return true;
  }
  std::map<std::string, double> times;
};

}  // namespace bench
