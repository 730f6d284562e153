// Derived audio on a one-hour 16 kHz mono recording:
//   - `compress_finished_audio` (the WAV's header read, encode, the copy's
//     STREAMINFO read, publish) against a plain `ffmpeg -c:a flac
//     -compression_level 5` of the same file; the verification is the only
//     extra work (target: ratio <= 1.15);
//   - a cached `preview_clip` (no ffmpeg) against an uncached one.
// Both sides alternate and repeat; medians are compared, and a run of either
// side that fails fails the benchmark.
// Usage: derived_audio_bench [repeats] (default 7) [benchmark flags].
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "base/paths.hpp"
#include "base/process.hpp"
#include "bench/ratio_reporter.hpp"
#include "recording/flac_compress.hpp"
#include "recording/housekeeping.hpp"
#include "recording/preview_clip.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace jobs = store::audio_generation;

fs::path g_source;  // the hour of audio, outside the output folder
fs::path wav_in_output() { return base::paths::output_dir() / "meeting_20260101_090000.wav"; }

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void place_recording() {
  fs::remove(fs::path(wav_in_output()).replace_extension("flac"));
  fs::copy_file(g_source, wav_in_output(), fs::copy_options::overwrite_existing);
}

void BM_compress_finished_audio(benchmark::State& state) {
  for (auto _ : state) {
    place_recording();
    const auto t0 = std::chrono::steady_clock::now();
    auto done = recording::compress_finished_audio(wav_in_output().string());
    state.SetIterationTime(seconds_since(t0));
    if (!done || !done->has_value()) state.SkipWithError("compression did not publish");
  }
}

void BM_plain_ffmpeg_flac(benchmark::State& state) {
  for (auto _ : state) {
    place_recording();
    const auto out = fs::path(wav_in_output()).replace_extension("flac");
    const auto t0 = std::chrono::steady_clock::now();
    auto ran = base::run({"ffmpeg", "-y", "-v", "error", "-i", wav_in_output().string(), "-c:a", "flac",
                          "-compression_level", "5", out.string()},
                         600s);
    state.SetIterationTime(seconds_since(t0));
    if (!ran || !ran->status.success()) state.SkipWithError("ffmpeg failed");
  }
}

std::string clip_path() {
  return (recording::preview_dir() /
          (recording::preview_clip_prefix(g_source.string()) + "123456_125456.wav"))
      .string();
}

void BM_preview_clip(benchmark::State& state, bool cached) {
  for (auto _ : state) {
    if (!cached) fs::remove(clip_path());
    const auto t0 = std::chrono::steady_clock::now();
    auto clip = recording::preview_clip(g_source.string(), 1234.56, 1254.56);
    state.SetIterationTime(seconds_since(t0));
    if (!clip || *clip != clip_path()) state.SkipWithError("no clip");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Writing back the hour just copied in makes single runs swing by a
  // third either way; the median of seven holds still where three did not.
  int repeats = 7;
  if (argc > 1 && argv[1][0] != '-') {
    repeats = std::max(1, std::atoi(argv[1]));
    --argc;
    ++argv;
  }
  benchmark::Initialize(&argc, argv);
  char tmpl[] = "/tmp/derived-audio-bench-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  ::setenv("QUELLON_DATA_DIR", (dir / "data").c_str(), 1);
  g_source = dir / "hour.wav";
  std::printf("generating one hour of 16 kHz mono speech-band audio...\n");
  auto made = base::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                         "sine=frequency=220:duration=3600:sample_rate=16000", "-f", "lavfi", "-i",
                         "anoisesrc=color=pink:amplitude=0.1:duration=3600:sample_rate=16000", "-filter_complex",
                         "amix=inputs=2", "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", "-y", g_source.string()},
                        600s);
  if (!made || !made->status.success()) {
    std::fprintf(stderr, "could not generate the recording\n");
    return 1;
  }

  // One run each, the sides taking turns at going first, so neither always
  // meets a warm or a cold cache.
  const auto once = [](benchmark::TimeUnit unit) {
    return [unit](benchmark::internal::Benchmark* b) { b->Iterations(1)->UseManualTime()->Unit(unit); };
  };
  bench::register_alternating(repeats,
                              {{"compress", BM_compress_finished_audio}, {"plain_ffmpeg", BM_plain_ffmpeg_flac}},
                              once(benchmark::kMillisecond));
  bench::register_alternating(repeats * 3,
                              {{"preview_uncached", [](benchmark::State& s) { BM_preview_clip(s, false); }},
                               {"preview_cached", [](benchmark::State& s) { BM_preview_clip(s, true); }}},
                              once(benchmark::kMicrosecond));
  bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::error_code ec;
  fs::remove_all(dir, ec);
  // Every run of every side must have succeeded: a median over the runs that
  // happened to work would hide a failing command.
  for (const char* side : {"compress", "plain_ffmpeg", "preview_cached", "preview_uncached"}) {
    if (!reporter.median(side)) {
      std::fprintf(stderr, "derived_audio_bench: a run of %s failed or none ran\n", side);
      return 1;
    }
  }
  const double compress = *reporter.median("compress"), plain = *reporter.median("plain_ffmpeg");
  const double cached = *reporter.median("preview_cached"), uncached = *reporter.median("preview_uncached");
  std::printf("compress_finished_audio vs plain ffmpeg flac: median %.1f ms vs %.1f ms, ratio %.3f (target <= 1.15)\n",
              compress, plain, plain > 0 ? compress / plain : 0.0);
  std::printf("preview_clip cached vs uncached: median %.1f us vs %.1f us, ratio %.4f (cached starts no ffmpeg)\n",
              cached, uncached, uncached > 0 ? cached / uncached : 0.0);
  benchmark::Shutdown();
  return 0;
}
