// Voice comparisons against a plain loop of dot products over the same data,
// in the same run:
//   - similar profiles: 500 profiles × 5 samples × 512 dimensions (centroids,
//     then every pair once);
//   - label mapping: 10 old × 10 new speakers of 512 dimensions.
// The target (≤ 1.5×) is for the comparison itself, from the data in memory.
// The whole similar-profiles command on an unchanged file (its reading kept)
// has a target of ≤ 2× the plain loop; the command that parses the file
// afresh each time, and label mapping with its files, are reported for
// information.
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/testing.hpp"
#include "bench/ratio_reporter.hpp"
#include "speakers/label_mapping.hpp"
#include "speakers/profile_store.hpp"

namespace {

using speakers::Vector;
constexpr std::size_t profiles_n = 500, samples_n = 5, dims = 512, speakers_n = 10;

std::vector<std::vector<Vector>> make_samples() {
  std::mt19937_64 rng(42);
  std::normal_distribution<double> normal;
  std::vector<std::vector<Vector>> all(profiles_n);
  for (auto& profile : all) {
    Vector voice(dims);
    for (double& x : voice) x = normal(rng);
    for (std::size_t s = 0; s < samples_n; ++s) {
      Vector sample(dims);
      for (std::size_t i = 0; i < dims; ++i) sample[i] = voice[i] + 0.3 * normal(rng);
      profile.push_back(std::move(sample));
    }
  }
  return all;
}

const std::vector<std::vector<Vector>>& samples() {
  static const auto all = make_samples();
  return all;
}

const speakers::ProfileMap& profile_map() {
  static const speakers::ProfileMap map = [] {
    speakers::ProfileMap m;
    for (std::size_t p = 0; p < profiles_n; ++p) {
      base::json::Sorted list = base::json::Sorted::array();
      for (const auto& s : samples()[p]) list.push_back(base::json::Sorted(s));
      m["person_" + std::to_string(1000 + p)] = base::json::Sorted{{"samples", std::move(list)}, {"count", 5}};
    }
    return m;
  }();
  return map;
}

speakers::EmbeddingEntries entries(std::size_t offset) {
  speakers::EmbeddingEntries out;
  for (std::size_t i = 0; i < speakers_n; ++i)
    out.emplace_back("SPEAKER_" + std::to_string(10 + i), samples()[offset + i][0]);
  return out;
}

double cosine(const Vector& a, const Vector& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// The baseline: mean of each profile's samples, then the cosine of every pair.
void BM_baseline_similar(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<Vector> centres;
    centres.reserve(profiles_n);
    for (const auto& profile : samples()) {
      Vector c(dims, 0.0);
      for (const auto& s : profile)
        for (std::size_t i = 0; i < dims; ++i) c[i] += s[i];
      for (double& x : c) x /= samples_n;
      centres.push_back(std::move(c));
    }
    std::size_t pairs = 0;
    for (std::size_t i = 0; i < centres.size(); ++i)
      for (std::size_t j = i + 1; j < centres.size(); ++j) pairs += cosine(centres[i], centres[j]) >= 0.85;
    benchmark::DoNotOptimize(pairs);
  }
}
void BM_find_similar_profiles(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(speakers::find_similar_profiles(profile_map()));
}

void BM_baseline_mapping(benchmark::State& state) {
  const auto old_entries = entries(0), new_entries = entries(0);
  for (auto _ : state) {
    double best = 0;
    for (const auto& [l, x] : old_entries)
      for (const auto& [m, y] : new_entries) best = std::max(best, cosine(x, y));
    benchmark::DoNotOptimize(best);
  }
}
void BM_map_labels(benchmark::State& state) {
  const auto old_entries = entries(0), new_entries = entries(0);
  for (auto _ : state) benchmark::DoNotOptimize(speakers::map_labels(old_entries, new_entries));
}

// The whole commands, with their files in a private data folder.
struct Files {
  base::testing::TempDir dir;
  base::testing::ScopedEnv data{"QUELLON_DATA_DIR", (dir / "data").string()};
  Files() {
    base::testing::write(dir / "data" / "speaker_profiles.json", *speakers::serialize_profiles(profile_map()));
    auto write_entries = [&](const std::string& name, std::size_t offset) {
      base::json::Ordered doc = base::json::Ordered::object();
      for (const auto& [label, v] : entries(offset)) doc[label] = v;
      base::testing::write(dir / "data" / "output" / name, doc.dump());
    };
    write_entries("embeddings_1.json", 0);
    write_entries("embeddings_2.json", 0);
  }
};
Files& files() {
  static Files f;
  return f;
}
void BM_find_similar_speaker_profiles_command(benchmark::State& state) {
  files();
  // The first call reads the file; the timed ones find that reading kept.
  benchmark::DoNotOptimize(speakers::find_similar_speaker_profiles());
  for (auto _ : state) benchmark::DoNotOptimize(speakers::find_similar_speaker_profiles());
}
// Every call sees a changed file (its modification time moved), so it parses.
void BM_find_similar_speaker_profiles_parsing(benchmark::State& state) {
  const auto path = files().dir / "data" / "speaker_profiles.json";
  long tick = 0;
  for (auto _ : state) {
    const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000 + ++tick, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    benchmark::DoNotOptimize(speakers::find_similar_speaker_profiles());
  }
}
void BM_map_speaker_labels_command(benchmark::State& state) {
  const auto out = files().dir / "data" / "output";
  for (auto _ : state)
    benchmark::DoNotOptimize(speakers::map_speaker_labels(out / "embeddings_1.json", out / "embeddings_2.json"));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Each comparison's sides take turns, round by round.
  const int rounds = bench::rounds();
  bench::register_alternating(rounds,
                              {{"BM_baseline_similar", BM_baseline_similar},
                               {"BM_find_similar_profiles", BM_find_similar_profiles},
                               {"BM_find_similar_speaker_profiles_command", BM_find_similar_speaker_profiles_command},
                               {"BM_find_similar_speaker_profiles_parsing", BM_find_similar_speaker_profiles_parsing}},
                              [](auto* b) { b->Unit(benchmark::kMillisecond); });
  bench::register_alternating(rounds,
                              {{"BM_baseline_mapping", BM_baseline_mapping},
                               {"BM_map_labels", BM_map_labels},
                               {"BM_map_speaker_labels_command", BM_map_speaker_labels_command}},
                              [](auto* b) { b->Unit(benchmark::kMicrosecond); });
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  bool complete = reporter.print_ratio("BM_find_similar_profiles", "BM_baseline_similar", "(target <= 1.5)");
  complete &= reporter.print_ratio("BM_map_labels", "BM_baseline_mapping", "(target <= 1.5)");
  complete &= reporter.print_ratio("BM_find_similar_speaker_profiles_command", "BM_baseline_similar",
                                   "(target <= 2: the file unchanged, its reading kept)");
  complete &= reporter.print_ratio("BM_find_similar_speaker_profiles_parsing", "BM_baseline_similar",
                                   "(information: the file changed before each call, so it is parsed)");
  complete &= reporter.print_ratio("BM_map_speaker_labels_command", "BM_baseline_mapping",
                                   "(information: includes reading the files)");
  benchmark::Shutdown();
  return complete ? 0 : 1;
}
