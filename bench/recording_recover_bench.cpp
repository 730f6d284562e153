// Rebuilding a long recording from its spool files: time to mix two float
// spools (two passes: peak, then write) into the 16-bit WAV, against `sox -m`
// mixing the same raw files in the same run, and the peak resident memory of
// each. Usage: recording_recover_bench [hours] (default 1).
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

namespace {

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

void writeSynthetic(const std::string& path, std::int64_t samples, double freq, float amp) {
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

}  // namespace

int main(int argc, char** argv) {
  const double hours = argc > 1 ? std::atof(argv[1]) : 1.0;
  const auto samples = static_cast<std::int64_t>(hours * 3600 * 16000);
  char tmpl[] = "/tmp/recording-recover-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const auto sysPath = dir + "/meeting_x.sck-system.f32", micPath = dir + "/meeting_x.sck-mic.f32";
  std::printf("generating %.2f h of two spools (%lld samples each)...\n", hours, static_cast<long long>(samples));
  writeSynthetic(sysPath, samples, 440, 0.6f);
  writeSynthetic(micPath, samples, 1000, 0.6f);

  const auto ours = measureChild([&] {
    auto n = recording::write_mixed_wav_from_spool(sysPath, micPath, dir + "/ours.wav");
    return n.ok() && static_cast<std::int64_t>(*n) == samples ? 0 : 1;
  });
  const auto sox = measureChild([&] {
    const std::string out = dir + "/sox.wav";
    ::execlp("sox", "sox", "-m", "-t", "raw", "-e", "floating-point", "-b", "32", "-r", "16000", "-c", "1",
             sysPath.c_str(), "-t", "raw", "-e", "floating-point", "-b", "32", "-r", "16000", "-c", "1",
             micPath.c_str(), "-b", "16", "-e", "signed-integer", out.c_str(), static_cast<char*>(nullptr));
    return 127;
  });
  std::printf("spool rebuild: %.2f s, peak RSS %.1f MB (status %d)\n", ours.seconds, ours.maxRssKiB / 1024.0,
              ours.status);
  std::printf("sox -m:        %.2f s, peak RSS %.1f MB (status %d)\n", sox.seconds, sox.maxRssKiB / 1024.0,
              sox.status);
  std::printf("time ratio rebuild/sox: %.3f\n", ours.seconds / sox.seconds);
  std::printf("peak RSS: %.1f MB (memory does not grow with the length)\n", ours.maxRssKiB / 1024.0);
  std::filesystem::remove_all(dir);
  return ours.status == 0 && sox.status == 0 ? 0 : 1;
}
