// Saving a long recording: time to mix two float spools into the 16-bit WAV,
// against `sox -D -m` (no dithering, as ours) mixing the same raw files in
// the same run, and the peak resident memory of each; both sides alternate
// and repeat, medians reported.
// Usage: audiotap_save_bench [hours] (default 3) [repeats] (default 3).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "capture_helper/save.hpp"
#include "capture_helper/spool.hpp"
#include "bench/spool_fixture.hpp"

using bench::writeSynthetic;

int main(int argc, char** argv) {
  const double hours = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const auto samples = static_cast<std::int64_t>(hours * 3600 * 16000);
  char tmpl[] = "/tmp/audiotap-save-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const auto sysPath = dir + "/meeting.sck-system.f32", micPath = dir + "/meeting.sck-mic.f32";
  std::printf("generating %.2f h of two spools (%lld samples each)...\n", hours, static_cast<long long>(samples));
  writeSynthetic(sysPath, samples, 440, 0.6f);
  writeSynthetic(micPath, samples, 1000, 0.6f);

  audiotap::SpooledAudio sys, mic;
  sys.path = sysPath;
  sys.fileCount = samples;
  mic.path = micPath;
  mic.fileCount = samples;

  auto ours_run = [&] {
    const auto outcome = audiotap::saveRecording(dir + "/ours.wav", sys, mic, false, false,
                                                 audiotap::kSpoolChunkSamples, [](const std::string&) {});
    return outcome == audiotap::SaveOutcome::saved ? 0 : 1;
  };
  auto sox_run = [&] { return bench::soxMix(sysPath, micPath, dir + "/sox.wav"); };
  // Both sides alternate and repeat; the medians are compared.
  const auto sides = bench::alternate(repeats, ours_run, sox_run);
  const auto ours = bench::median(sides.ours);
  const auto sox = bench::median(sides.baseline);
  std::printf("audiotap save: median %.2f s of %d runs, peak RSS %.1f MB (status %d)\n", ours.seconds, repeats,
              ours.maxRssKiB / 1024.0, ours.status);
  std::printf("sox -D -m:     median %.2f s of %d runs, peak RSS %.1f MB (status %d)\n", sox.seconds, repeats,
              sox.maxRssKiB / 1024.0, sox.status);
  std::printf("time ratio audiotap/sox: %.3f (target <= 1)\n", ours.seconds / sox.seconds);
  std::printf("peak RSS: %.1f MB (target < 64 MB)\n", ours.maxRssKiB / 1024.0);
  std::filesystem::remove_all(dir);
  return ours.status == 0 && sox.status == 0 ? 0 : 1;
}
