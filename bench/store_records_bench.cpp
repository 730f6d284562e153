// Loading and saving a meetings.json of 5,000 realistic meetings (about 10 MB)
// with the strict typed reader and the pretty writer, against a plain
// nlohmann::json::parse / dump(2) of the same file in the same run.
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/meeting_fixture.hpp"
#include "store/records.hpp"
#include "bench/ratio_reporter.hpp"

namespace {

// Built once, on the first call, from 5,000 meetings; main's printf calls it before any benchmark
// runs, so no timed iteration pays for building it.
const std::string& file_text() {
  static const std::string text = store::meetings_pretty(bench::meetings(5000));
  return text;
}

void BM_baseline_parse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(file_text()));
  // Bytes processed are iterations times the file size, so both parsers report throughput on the
  // same input.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file_text().size()));
}
void BM_read_meetings(benchmark::State& state) {
  for (auto _ : state) {
    auto r = store::read_meetings(std::string_view(file_text()));
    // The reader's own error text becomes the failure message.
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file_text().size()));
}
void BM_baseline_dump(benchmark::State& state) {
  // Parsed once outside the loop, so only dump(2) is timed.
  const auto doc = nlohmann::json::parse(file_text());
  for (auto _ : state) benchmark::DoNotOptimize(doc.dump(2));
}
void BM_meetings_file_text(benchmark::State& state) {
  // The typed list is read once outside the loop, so only the writing is timed.
  const auto list = *store::read_meetings(std::string_view(file_text()));
  for (auto _ : state) benchmark::DoNotOptimize(store::meetings_file_text(list));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("meetings.json: 5000 meetings, %zu bytes\n", file_text().size());
  // Each comparison's sides take turns, round by round.
  const int rounds = bench::rounds();
  const auto ms = [](benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond); };
  bench::register_alternating(rounds, {{"BM_baseline_parse", BM_baseline_parse}, {"BM_read_meetings", BM_read_meetings}}, ms);
  bench::register_alternating(rounds, {{"BM_baseline_dump", BM_baseline_dump}, {"BM_meetings_file_text", BM_meetings_file_text}}, ms);
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Each side must stay within 1.5 times its nlohmann counterpart; any failed or missing ratio
  // makes the exit status 1.
  bool complete = reporter.print_ratio("BM_read_meetings", "BM_baseline_parse", "(target <= 1.5)");
  complete &= reporter.print_ratio("BM_meetings_file_text", "BM_baseline_dump", "(target <= 1.5)");
  benchmark::Shutdown();
  return complete ? 0 : 1;
}
