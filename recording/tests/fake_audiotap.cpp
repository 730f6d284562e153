// A scriptable stand-in for the capture helper, for the failure cases the
// real one cannot be made to show on demand. It takes the helper's command
// line (`-o <wav> [--mic-only]`) and is steered by the environment:
//   FAKE_AUDIOTAP_STDERR        written to standard error at start
//   FAKE_AUDIOTAP_EXIT_AFTER_MS exit by itself this long after the start,
//                               with FAKE_AUDIOTAP_EXIT_CODE (default 1)
//   FAKE_AUDIOTAP_CRASH         instead of that exit, crash: "exception" (an
//                               uncaught one), "abort" or "segv" (the signal)
//   FAKE_AUDIOTAP_SPOOL         "keep": write both spools at start and keep
//                               them; "write": write them and delete them
//                               after saving; "grow": keep appending to them
//   FAKE_AUDIOTAP_SPOOL_SAMPLES samples per spool at start (default 16000),
//                               each FAKE_AUDIOTAP_SPOOL_VALUE (default 0.25)
//   FAKE_AUDIOTAP_WAV           on stop: "none", "good:<samples>",
//                               "bytes:<size>" (a file of that many bytes with
//                               a valid header), "badheader" (data size 0)
//   FAKE_AUDIOTAP_STOP_STDERR   written to standard error on stop
//   FAKE_AUDIOTAP_HANG          "1": ignore SIGINT and SIGTERM
//   FAKE_AUDIOTAP_ARGS_FILE     the arguments are written there, one a line
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <sys/resource.h>
#include <unistd.h>

namespace {

std::atomic<bool> stop{false};

void on_signal(int) { stop = true; }

std::string env(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

void put32(std::ostream& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put16(std::ostream& out, std::uint16_t v) {
  out.put(static_cast<char>(v & 0xff));
  out.put(static_cast<char>(v >> 8));
}

void header(std::ostream& out, std::uint32_t data_bytes) {
  out << "RIFF";
  put32(out, 36 + data_bytes);
  out << "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, 16000);
  put32(out, 32000);
  put16(out, 2);
  put16(out, 16);
  out << "data";
  put32(out, data_bytes);
}

void write_wav(const std::string& path, const std::string& mode) {
  if (mode.empty() || mode == "none") return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (mode.rfind("good:", 0) == 0) {
    const std::uint32_t n = static_cast<std::uint32_t>(std::stoul(mode.substr(5)));
    header(out, 2 * n);
    for (std::uint32_t i = 0; i < n; ++i) put16(out, 1000);
  } else if (mode.rfind("bytes:", 0) == 0) {
    const std::uint32_t size = static_cast<std::uint32_t>(std::stoul(mode.substr(6)));
    header(out, size > 44 ? size - 44 : 0);
    for (std::uint32_t i = 44; i < size; ++i) out.put(0);
  } else if (mode == "badheader") {
    header(out, 0);
    for (int i = 0; i < 4000; ++i) out.put(0);
  }
}

void append_samples(const std::string& path, std::size_t n, float value) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  for (std::size_t i = 0; i < n; ++i) put32(out, bits);
}

[[noreturn]] void crash(const std::string& how) {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);  // no core files in the test folders
  if (how == "exception") throw std::runtime_error("fake capture helper failure");
  if (how == "segv") {
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
  }
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  std::string wav = "meeting.wav";
  bool mic_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-o" && i + 1 < argc) wav = argv[++i];
    if (a == "--mic-only") mic_only = true;
  }
  if (auto file = env("FAKE_AUDIOTAP_ARGS_FILE"); !file.empty()) {
    std::ofstream out(file, std::ios::trunc);
    for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
  }
  if (env("FAKE_AUDIOTAP_HANG") == "1") {
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
  } else {
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
  }
  std::cerr << env("FAKE_AUDIOTAP_STDERR") << std::flush;

  const std::string stem = wav.substr(0, wav.rfind('.'));
  const std::string system_spool = stem + ".sck-system.f32", mic_spool = stem + ".sck-mic.f32";
  const std::string spool = env("FAKE_AUDIOTAP_SPOOL");
  const float value = std::stof(env("FAKE_AUDIOTAP_SPOOL_VALUE", "0.25"));
  if (!spool.empty()) {
    const std::size_t n = std::stoul(env("FAKE_AUDIOTAP_SPOOL_SAMPLES", "16000"));
    if (!mic_only) append_samples(system_spool, n, value);
    append_samples(mic_spool, n, value);
  }

  const auto started = std::chrono::steady_clock::now();
  const std::string exit_after = env("FAKE_AUDIOTAP_EXIT_AFTER_MS");
  while (!stop) {
    if (!exit_after.empty() &&
        std::chrono::steady_clock::now() - started >= std::chrono::milliseconds(std::stol(exit_after))) {
      if (const auto how = env("FAKE_AUDIOTAP_CRASH"); !how.empty()) crash(how);
      return std::stoi(env("FAKE_AUDIOTAP_EXIT_CODE", "1"));
    }
    if (spool == "grow") {
      if (!mic_only) append_samples(system_spool, 160, value);
      append_samples(mic_spool, 160, value);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::cerr << env("FAKE_AUDIOTAP_STOP_STDERR") << std::flush;
  write_wav(wav, env("FAKE_AUDIOTAP_WAV", "good:32000"));
  if (spool == "write") {
    std::remove(system_spool.c_str());
    std::remove(mic_spool.c_str());
  }
  return 0;
}
