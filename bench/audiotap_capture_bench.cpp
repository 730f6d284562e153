// CPU time and resident memory of `audiotap` over a long capture with both
// sources active (a private PulseAudio daemon: a tone into the null sink, a
// tone into the FIFO microphone), reported per minute of audio. Baseline in
// the same run records the same two sources: two `parec` streams, one of the
// sink's monitor and one of the microphone, at 16 kHz mono float.
// Usage: audiotap_capture_bench [minutes] (default 10).
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "capture_helper/tests/pulse_harness.hpp"

namespace {

using namespace std::chrono_literals;

// User + system CPU seconds of a process; 0 once it has ended. Read with
// read(2), so a process that ends meanwhile never throws.
double cpuSeconds(pid_t pid) {
  auto text = base::fs::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return 0;
  const auto close = text->rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text->substr(close + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::strtoull(f.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(f.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double rssMiB(pid_t pid) {
  auto text = base::fs::read_file("/proc/" + std::to_string(pid) + "/status");
  if (!text) return 0;
  const auto at = text->find("VmRSS:");
  if (at == std::string::npos) return 0;
  return std::strtod(text->c_str() + at + 6, nullptr) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::atoi(argv[1]) : 10;
  const auto bin = base::fs::executable_path().parent_path().parent_path() / "bin";
  ::setenv("QUELLON_BIN_DIR", bin.c_str(), 1);
  std::string why;
  auto pulse = audiotap::testing::PulseHarness::start({}, why);
  if (!pulse) {
    std::fprintf(stderr, "no PulseAudio daemon: %s\n", why.c_str());
    return 1;
  }
  if (!pulse->playTone(440, minutes * 60 + 30)) return 1;
  pulse->feedMic(1000, 0.4f);
  const auto wav = pulse->dir() + "/bench.wav";
  audiotap::testing::AudiotapRun run({"-o", wav}, pulse->clientEnv());
  if (!run.waitFor("Ctrl+C で停止", 15s)) {
    std::fprintf(stderr, "audiotap did not start:\n%s\n", run.err().c_str());
    return 1;
  }
  base::SpawnOptions options;
  options.env = pulse->clientEnv();
  options.out = base::Stdio::null;
  options.err = base::Stdio::null;
  auto record = [&](const char* source) {
    return base::spawn({"parec", "-d", source, "--rate=16000", "--channels=1", "--format=float32le",
                        "--latency-msec=100"},
                       options);
  };
  auto parec = record("vsink.monitor");
  auto parecMic = record("vmic");
  if (!parec || !parecMic) {
    std::fprintf(stderr, "parec could not start\n");
    return 1;
  }
  auto baseCpu = [&] { return cpuSeconds(parec->pid()) + cpuSeconds(parecMic->pid()); };

  std::printf("minute  audiotap-CPU%%  audiotap-RSS-MiB  2×parec-CPU%%\n");
  double lastOurs = cpuSeconds(run.pid()), lastBase = baseCpu();
  double firstRss = 0, lastRss = 0, totalOurs = 0, totalBase = 0;
  for (int m = 1; m <= minutes; ++m) {
    for (int s = 0; s < 60; ++s) {
      std::this_thread::sleep_for(1s);
      run.pump();
    }
    const double ours = cpuSeconds(run.pid()), base = baseCpu();
    const double rss = rssMiB(run.pid());
    if (m == 1) firstRss = rss;
    lastRss = rss;
    std::printf("%6d  %13.3f  %16.1f  %10.3f\n", m, (ours - lastOurs) / 60 * 100, rss, (base - lastBase) / 60 * 100);
    std::fflush(stdout);
    totalOurs += ours - lastOurs;
    totalBase += base - lastBase;
    lastOurs = ours;
    lastBase = base;
  }
  run.interrupt();
  const int code = run.wait(120s);
  for (auto* p : {&*parec, &*parecMic}) {
    p->kill(SIGINT);
    p->wait_for(5s);
  }
  std::printf("audiotap: %.2f CPU s per audio minute (%.3f%% of one core; target well under 5%%)\n",
              totalOurs / minutes, totalOurs / (minutes * 60.0) * 100);
  std::printf("two parec streams (the same two sources): %.2f CPU s per audio minute; ratio audiotap/parec %.2f\n",
              totalBase / minutes,
              totalBase > 0 ? totalOurs / totalBase : 0.0);
  std::printf("RSS first minute %.1f MiB, last minute %.1f MiB, growth %.1f MiB (target flat)\n", firstRss, lastRss,
              lastRss - firstRss);
  std::printf("exit %d\n", code);
  return code == 0 ? 0 : 1;
}
