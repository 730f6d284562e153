#pragma once
// Shared by the benchmarks that save or rebuild a recording from two float
// spools: synthetic spool files and a child-process measurement.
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
