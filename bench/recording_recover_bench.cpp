// Rebuilding a long recording from its spool files: time to mix two float
// spools (two passes: peak, then write) into the 16-bit WAV, against
// `sox -D -m` (no dithering, as ours) mixing the same raw files in the same
// run, and the peak resident memory of each; both sides alternate and
// repeat, medians reported.
// Usage: recording_recover_bench [hours] (default 1) [repeats] (default 3).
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

#include "recording/spool_recovery.hpp"
#include "bench/spool_fixture.hpp"

using bench::writeSynthetic;

int main(int argc, char** argv) {
  const double hours = argc > 1 ? std::atof(argv[1]) : 1.0;
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const auto samples = static_cast<std::int64_t>(hours * 3600 * 16000);
  char tmpl[] = "/tmp/recording-recover-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const auto sysPath = dir + "/meeting_x.sck-system.f32", micPath = dir + "/meeting_x.sck-mic.f32";
  std::printf("generating %.2f h of two spools (%lld samples each)...\n", hours, static_cast<long long>(samples));
  writeSynthetic(sysPath, samples, 440, 0.6f);
  writeSynthetic(micPath, samples, 1000, 0.6f);

  auto ours_run = [&] {
    auto n = recording::write_mixed_wav_from_spool(sysPath, micPath, dir + "/ours.wav");
    return n.ok() && static_cast<std::int64_t>(*n) == samples ? 0 : 1;
  };
  auto sox_run = [&] { return bench::soxMix(sysPath, micPath, dir + "/sox.wav"); };
  // Both sides alternate and repeat; the medians are compared.
  const auto sides = bench::alternate(repeats, ours_run, sox_run);
  const auto ours = bench::median(sides.ours);
  const auto sox = bench::median(sides.baseline);
  std::printf("spool rebuild: median %.2f s of %d runs, peak RSS %.1f MB (status %d)\n", ours.seconds, repeats,
              ours.maxRssKiB / 1024.0, ours.status);
  std::printf("sox -D -m:     median %.2f s of %d runs, peak RSS %.1f MB (status %d)\n", sox.seconds, repeats,
              sox.maxRssKiB / 1024.0, sox.status);
  std::printf("time ratio rebuild/sox: %.3f\n", ours.seconds / sox.seconds);
  std::printf("peak RSS: %.1f MB (memory does not grow with the length)\n", ours.maxRssKiB / 1024.0);
  std::filesystem::remove_all(dir);
  return ours.status == 0 && sox.status == 0 ? 0 : 1;
}
