#pragma once
// Shared by the benchmarks that save or rebuild a recording from two float
// spools: synthetic spool files and a child-process measurement.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace bench {

struct Run {
  double seconds;
  long maxRssKiB;
  int status;
};

// Runs `body` in a child so its peak RSS is its own.
template <class Body>
Run measureChild(Body&& body) {
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {secs, ru.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Runs both sides `repeats` times, alternating which goes first so neither
// always meets a warm or a cold page cache.
struct Sides {
  std::vector<Run> ours, baseline;
};
template <class Ours, class Baseline>
Sides alternate(int repeats, Ours&& ours, Baseline&& baseline) {
  Sides sides;
  for (int i = 0; i < repeats; ++i) {
    if (i % 2 == 0) {
      sides.ours.push_back(measureChild(ours));
      sides.baseline.push_back(measureChild(baseline));
    } else {
      sides.baseline.push_back(measureChild(baseline));
      sides.ours.push_back(measureChild(ours));
    }
  }
  return sides;
}

// The median time and peak memory of the runs; the status of the first run
// that failed, else 0.
inline Run median(std::vector<Run> runs) {
  Run out{0, 0, 0};
  if (runs.empty()) return out;
  for (const Run& r : runs)
    if (r.status != 0 && out.status == 0) out.status = r.status;
  std::vector<double> secs;
  std::vector<long> rss;
  for (const Run& r : runs) {
    secs.push_back(r.seconds);
    rss.push_back(r.maxRssKiB);
  }
  std::sort(secs.begin(), secs.end());
  std::sort(rss.begin(), rss.end());
  out.seconds = secs[secs.size() / 2];
  out.maxRssKiB = rss[rss.size() / 2];
  return out;
}

// `sox -m` mixing the two raw float spools into a 16-bit WAV without
// dithering (-D), as ours writes plain rounded samples. Runs in the child.
inline int soxMix(const std::string& sys, const std::string& mic, const std::string& out) {
  ::execlp("sox", "sox", "-D", "-m", "-t", "raw", "-e", "floating-point", "-b", "32", "-r", "16000", "-c", "1",
           sys.c_str(), "-t", "raw", "-e", "floating-point", "-b", "32", "-r", "16000", "-c", "1", mic.c_str(),
           "-b", "16", "-e", "signed-integer", out.c_str(), static_cast<char*>(nullptr));
  return 127;
}

inline void writeSynthetic(const std::string& path, std::int64_t samples, double freq, float amp) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::vector<float> buf(65536);
  unsigned seed = 12345;
  for (std::int64_t at = 0; at < samples;) {
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), samples - at);
    for (std::int64_t i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      const float noise = static_cast<float>((seed >> 9) & 0xffff) / 65536.0f - 0.5f;
      buf[i] = amp * static_cast<float>(std::sin(2 * M_PI * freq * static_cast<double>(at + i) / 16000.0)) +
               0.05f * noise;
    }
    std::fwrite(buf.data(), 4, static_cast<std::size_t>(n), f);
    at += n;
  }
  std::fclose(f);
}

}  // namespace bench
