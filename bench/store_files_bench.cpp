// The meeting store's folder work over a realistic output folder of 10,000
// files: `read_all_transcripts` with 300 transcripts among them, and
// `delete_meeting_files` of one meeting while 300 others are kept. Each is
// compared with a plain directory listing plus the same file operations
// (reading the same bytes, removing the same files) in the same run. The
// reading looks at the transcripts alone, as the listing reads them alone,
// so it costs no more than the listing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "base/paths.hpp"
#include "bench/ratio_reporter.hpp"
#include "store/meeting_store.hpp"

namespace {

namespace fs = std::filesystem;

// fill_output_folder pads with screen stills until this count: 300 runs of 6 files make 1,800
// entries, so 8,200 capture_N.jpg files fill the rest.
constexpr int total_files = 10000;
constexpr int transcripts = 300;

// Set once by main to the temporary folder and removed there after every benchmark has run.
fs::path data_folder;

void put(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// Each of the 200 lines takes a speaker from SPEAKER_0 to SPEAKER_3 in turn (line % 4) and embeds
// n, so no two transcripts are identical.
std::string transcript_text(int n) {
  std::string text;
  for (int line = 0; line < 200; ++line) {
    text += fmt::format("SPEAKER_{}: 第{}回の会議で、見積もりと日程について確認しました。\n", line % 4, n);
  }
  return text;  // about 20 kB
}

// 300 runs of transcript, embeddings, suggestions and summary, their
// recordings and spool files, padded with screen stills to 10,000 entries.
void fill_output_folder(const fs::path& out) {
  int files = 0;
  for (int n = 0; n < transcripts; ++n) {
    // One timestamp per run, 1700000000 to 1700000299, shared by all six of that run's files;
    // keep_paths rebuilds the same names from it.
    const long ts = 1700000000 + n;
    put(out / fmt::format("transcript_{}.txt", ts), transcript_text(n));
    put(out / fmt::format("embeddings_{}.json", ts), "{}");
    put(out / fmt::format("suggestions_{}.json", ts), "{}");
    put(out / fmt::format("summary_{}.txt", ts), "## 概要\n");
    put(out / fmt::format("meeting_{}.flac", ts), std::string(1000, 'a'));
    put(out / fmt::format("meeting_{}.sck-mic.f32", ts), "");
    files += 6;
  }
  // Runs until files reaches total_files, numbering the stills from 0.
  for (int n = 0; files < total_files; ++n, ++files) put(out / fmt::format("capture_{}.jpg", n), "jpg");
}

// For each of the 300 runs, its recording, transcript, summary and embeddings: 1,200 paths that
// delete_meeting_files is told to keep.
std::vector<std::string> keep_paths(const fs::path& out) {
  std::vector<std::string> keep;
  for (int n = 0; n < transcripts; ++n) {
    const long ts = 1700000000 + n;
    keep.push_back((out / fmt::format("meeting_{}.flac", ts)).string());
    keep.push_back((out / fmt::format("transcript_{}.txt", ts)).string());
    keep.push_back((out / fmt::format("summary_{}.txt", ts)).string());
    keep.push_back((out / fmt::format("embeddings_{}.json", ts)).string());
  }
  return keep;
}

// The meeting being deleted: its recording, twin, spools and one run.
std::vector<fs::path> make_deleted_meeting(const fs::path& out) {
  // Eleven one-byte files, all under timestamp 9, which no kept run uses; both removal benchmarks
  // call this each iteration because the previous iteration removed them.
  std::vector<fs::path> files;
  for (const char* name : {"meeting_9.wav", "meeting_9.flac", "meeting_9.sck-mic.f32", "meeting_9.sck-system.f32",
                           "transcript_9.txt", "embeddings_9.json", "line_times_9.json", "suggestions_9.json",
                           "speaker_samples_9.json", "asr_cache_9.b64", "summary_9.txt"}) {
    put(out / name, "x");
    files.push_back(out / name);
  }
  return files;
}

void BM_baseline_list_and_read(benchmark::State& state) {
  const fs::path out = base::paths::output_dir();
  for (auto _ : state) {
    std::vector<std::string> texts;
    for (const auto& entry : fs::directory_iterator(out)) {
      const std::string name = entry.path().filename().string();
      // rfind with position 0 is a prefix test, so only transcript_ files are opened and the
      // stills and other files are never read.
      if (name.rfind("transcript_", 0) != 0) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    benchmark::DoNotOptimize(texts);
  }
}

void BM_read_all_transcripts(benchmark::State& state) {
  for (auto _ : state) {
    auto texts = store::read_all_transcripts();
    // Exactly 300 transcripts are expected; any other count or an error marks the run as failed.
    if (!texts || texts->size() != transcripts) state.SkipWithError("wrong transcript count");
    benchmark::DoNotOptimize(texts);
  }
}

void BM_baseline_list_and_remove(benchmark::State& state) {
  const fs::path out = base::paths::output_dir();
  for (auto _ : state) {
    const auto files = make_deleted_meeting(out);
    // The clock starts after the files are recreated, so only the listing and the removals are
    // timed.
    const auto start = std::chrono::steady_clock::now();
    std::size_t entries = 0;
    // Every entry's path is non-empty, so this counts the whole folder; the count feeds
    // DoNotOptimize to keep the listing from being dropped.
    for (const auto& entry : fs::directory_iterator(out)) entries += entry.path().native().size() > 0;
    for (const auto& file : files) fs::remove(file);
    benchmark::DoNotOptimize(entries);
    // Manual time, because this pair is registered with UseManualTime below.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

void BM_delete_meeting_files(benchmark::State& state) {
  const fs::path out = base::paths::output_dir();
  const auto keep = keep_paths(out);
  const std::vector<std::string> paths = {(out / "meeting_9.wav").string(), (out / "transcript_9.txt").string(),
                                          (out / "summary_9.txt").string(), (out / "embeddings_9.json").string()};
  for (auto _ : state) {
    make_deleted_meeting(out);
    const auto start = std::chrono::steady_clock::now();
    auto removed = store::delete_meeting_files(paths, keep);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!removed || *removed != 11) state.SkipWithError("wrong removal count");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // mkdtemp rewrites the XXXXXX in place, which is why the pattern lives in a writable
  // std::string.
  std::string pattern = (fs::temp_directory_path() / "quellon-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  data_folder = pattern;
  ::setenv("QUELLON_DATA_DIR", data_folder.c_str(), 1);
  // Called only after QUELLON_DATA_DIR is set, so the folder is filled where the benchmarks later
  // look.
  fill_output_folder(base::paths::output_dir());
  std::printf("output folder: %d files, %d transcripts\n", total_files, transcripts);
  // Each comparison's sides take turns, round by round.
  const int rounds = bench::rounds();
  bench::register_alternating(
      rounds, {{"BM_baseline_list_and_read", BM_baseline_list_and_read}, {"BM_read_all_transcripts", BM_read_all_transcripts}},
      [](auto* b) { b->Unit(benchmark::kMillisecond); });
  bench::register_alternating(
      rounds, {{"BM_baseline_list_and_remove", BM_baseline_list_and_remove}, {"BM_delete_meeting_files", BM_delete_meeting_files}},
      [](auto* b) { b->UseManualTime()->Unit(benchmark::kMicrosecond); });
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The store's reading must not cost more than the plain listing that reads the same transcripts.
  bool complete = reporter.print_ratio("BM_read_all_transcripts", "BM_baseline_list_and_read", "(target <= 1)");
  complete &= reporter.print_ratio("BM_delete_meeting_files", "BM_baseline_list_and_remove", "(target <= 2)");
  benchmark::Shutdown();
  std::error_code ec;
  // The error_code overload keeps a failed cleanup from throwing and changing the exit status.
  fs::remove_all(data_folder, ec);
  return complete ? 0 : 1;
}
