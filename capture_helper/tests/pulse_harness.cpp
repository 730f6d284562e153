/*
 * Runs a throwaway PulseAudio daemon in a temp folder for end-to-end tests and drives it through
 * pactl, sox and paplay children, plus a thread that writes samples into the microphone FIFO.
 * start must succeed before any other call, and every later call reaches the daemon through
 * clientEnv, which points clients at the socket in dir_. The destructor stops the feeder, then the
 * players, then the daemon, and only then removes the folder. AudiotapRun spawns the audiotap
 * binary and drains its pipes while waiting, and countOf and toneShare check what it produced.
 */
#include "capture_helper/tests/pulse_harness.hpp"

#include "base/testing.hpp"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace audiotap::testing {

using namespace std::chrono_literals;

// Each failure returns nullptr with why filled in, and the partly built harness is destroyed on
// return, so a daemon that was already spawned is still killed by the destructor.
std::unique_ptr<PulseHarness> PulseHarness::start(const Config& config, std::string& why) {
  if (!base::find_in_path("pulseaudio") || !base::find_in_path("pactl")) {
    why = "pulseaudio and pactl are not installed";
    return nullptr;
  }
  // A writer on the microphone FIFO must survive the source going away.
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<PulseHarness> h(new PulseHarness());
  h->config_ = config;
  // mkdtemp rewrites the trailing XXXXXX in place, so the template has to be a writable buffer.
  std::string tmpl = (std::filesystem::temp_directory_path() / "audiotap-pulse-XXXXXX").string();
  h->dir_ = ::mkdtemp(tmpl.data());
  // With autospawn off, clients that read this config never start a daemon of their own when the
  // socket is missing.
  std::ofstream(h->dir_ + "/client.conf") << "autospawn = no\n";
  const std::string auth = config.anonymousAuth ? "auth-anonymous=1" : "auth-anonymous=0 auth-cookie-enabled=0";
  // -n skips the default startup script, so only the modules listed here are loaded.
  std::vector<std::string> argv = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                   "--use-pid-file=no", "--disable-shm=yes", "--realtime=no", "--high-priority=no",
                                   "--log-target=file:" + h->dir_ + "/pa.log",
                                   "--load=module-native-protocol-unix " + auth + " socket=" + h->dir_ + "/native"};
  if (config.sink) argv.push_back("--load=module-null-sink sink_name=vsink rate=48000 channels=2");
  // With a one-second idle timeout, sinkSuspended can see the sink suspend within a short test.
  if (config.suspendOnIdle) argv.push_back("--load=module-suspend-on-idle timeout=1");
  base::SpawnOptions options;
  // The daemon keeps its runtime state inside the temp folder, and PULSE_SERVER is given no value
  // there.
  options.env = {{"HOME", h->dir_}, {"XDG_RUNTIME_DIR", h->dir_}, {"PULSE_SERVER", std::nullopt}};
  options.out = base::Stdio::null;
  options.err = base::Stdio::null;
  // The daemon is killed even if the test process dies without running the destructor.
  options.parent_death_signal = SIGKILL;
  auto child = base::spawn(argv, options);
  if (!child) {
    why = child.error();
    return nullptr;
  }
  h->daemon_ = std::move(*child);
  // Polls pactl info every 100 ms until the daemon answers. A daemon that has already exited
  // (try_wait yields a status) ends the wait early.
  const auto deadline = std::chrono::steady_clock::now() + base::testing::program_start_limit;
  for (;;) {
    auto info = h->pactl({"info"});
    if (info && info->status.success()) break;
    if (std::chrono::steady_clock::now() > deadline || h->daemon_.try_wait()) {
      why = "the PulseAudio daemon did not come up";
      return nullptr;
    }
    std::this_thread::sleep_for(100ms);
  }
  // The microphone is loaded at run time through pactl rather than on the command line, so
  // unloadMic and loadMic can cycle it.
  if (config.mic && !h->loadMic()) {
    why = "module-pipe-source did not load";
    return nullptr;
  }
  return h;
}

// The feeder is joined first so its thread no longer uses dir_. Players go before the daemon, and
// the daemon gets SIGTERM with five seconds' grace before SIGKILL.
PulseHarness::~PulseHarness() {
  stopFeedingMic();
  for (auto& p : players_) {
    p.kill(SIGKILL);
    p.wait_for(5s);
  }
  if (daemon_.running()) {
    daemon_.kill(SIGTERM);
    if (!daemon_.wait_for(5s)) {
      daemon_.kill(SIGKILL);
      daemon_.wait_for(5s);
    }
  }
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::map<std::string, std::optional<std::string>> PulseHarness::clientEnv() const {
  return {{"PULSE_SERVER", "unix:" + dir_ + "/native"},
          {"PULSE_CLIENTCONFIG", dir_ + "/client.conf"},
          {"HOME", dir_},
          {"XDG_RUNTIME_DIR", dir_}};
}

// args is taken by value because the program name is prepended to it. Each call is limited to ten
// seconds.
base::Result<base::Output> PulseHarness::pactl(std::vector<std::string> args) const {
  args.insert(args.begin(), "pactl");
  base::SpawnOptions options;
  options.env = clientEnv();
  return base::run(args, 10s, options);
}

// pactl load-module prints the new module's index. Trailing newlines and spaces are stripped so
// unloadMic can pass it back as is.
bool PulseHarness::loadMic() {
  auto r = pactl({"load-module", "module-pipe-source", "source_name=vmic", "file=" + dir_ + "/mic.fifo",
                  "format=float32le", "rate=" + std::to_string(config_.micRate), "channels=1"});
  if (!r || !r->status.success()) return false;
  auto index = r->out;
  while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
  micModule_ = index;
  return true;
}

// The index is forgotten even when unloading fails, so a second call returns false without running
// pactl.
bool PulseHarness::unloadMic() {
  if (!micModule_) return false;
  auto r = pactl({"unload-module", *micModule_});
  micModule_.reset();
  return r && r->status.success();
}

// The module is unloaded by its name, not by an index.
bool PulseHarness::unloadSink() {
  auto r = pactl({"unload-module", "module-null-sink"});
  return r && r->status.success();
}

bool PulseHarness::suspendSink(bool suspend) {
  auto r = pactl({"suspend-sink", "vsink", suspend ? "1" : "0"});
  return r && r->status.success();
}

// Finds the vsink row by its tab-delimited name and reads the state from the end of that row.
// Returns false when pactl fails or no such row exists.
bool PulseHarness::sinkSuspended() const {
  // One line a sink: index, name, driver, format, channels, rate, state.
  auto r = pactl({"list", "sinks", "short"});
  if (!r || !r->status.success()) return false;
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\tvsink\t") != std::string::npos) return line.ends_with("SUSPENDED");
  }
  return false;
}

bool PulseHarness::playTone(double frequency, double seconds) {
  // The index comes from players_.size(), so each call writes a new file.
  const auto wav = dir_ + "/tone" + std::to_string(players_.size()) + ".wav";
  auto made = base::run({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", wav, "synth", std::to_string(seconds),
                         "sine", std::to_string(frequency), "vol", "0.5"},
                        30s);
  if (!made || !made->status.success()) return false;
  base::SpawnOptions options;
  options.env = clientEnv();
  options.out = base::Stdio::null;
  options.err = base::Stdio::null;
  // paplay is not waited for. The child is kept in players_ so the destructor can kill it.
  auto child = base::spawn({"paplay", "-d", "vsink", "--latency-msec=100", wav}, options);
  if (!child) return false;
  players_.push_back(std::move(*child));
  return true;
}

// stopFeedingMic runs first, so at most one feeder thread writes to the FIFO.
void PulseHarness::feedMic(double frequency, float amplitude) {
  stopFeedingMic();
  feeding_ = true;
  feeder_ = std::thread([this, frequency, amplitude] {
    const unsigned rate = config_.micRate;
    // At 48000 Hz this is 960 samples, or 3840 bytes of float32 per tick.
    const std::size_t chunk = rate / 50;  // 20 ms
    std::vector<float> buf(chunk);
    // n runs on across chunks, so the sine stays phase-continuous from one chunk to the next.
    std::uint64_t n = 0;
    int fd = -1;
    auto next = std::chrono::steady_clock::now();
    while (feeding_) {
      for (std::size_t i = 0; i < chunk; ++i, ++n)
        buf[i] = frequency > 0 ? amplitude * static_cast<float>(std::sin(2 * M_PI * frequency * n / rate)) : 0.0f;
      if (fd < 0) {
        // A non-blocking write-only open of a FIFO fails while no reader has it open. It is
        // retried each tick until the source is loaded.
        fd = ::open((dir_ + "/mic.fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        // A small pipe: what waits in it is how late the microphone is, and
        // a full default pipe would hold a third of a second.
        if (fd >= 0) ::fcntl(fd, F_SETPIPE_SZ, 16384);
      }
      // EAGAIN means the small pipe is full, so this chunk is dropped instead of blocking. Any
      // other error closes fd; SIGPIPE was ignored in start, so a vanished reader gives an error
      // here instead of a signal.
      if (fd >= 0 && ::write(fd, buf.data(), buf.size() * 4) < 0 && errno != EAGAIN) {
        ::close(fd);  // the source went away; reopen when it is back
        fd = -1;
      }
      // The next deadline is advanced from the previous one, not from now, so lateness in one tick
      // does not pile up.
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
    if (fd >= 0) ::close(fd);
  });
}

void PulseHarness::stopFeedingMic() {
  feeding_ = false;
  if (feeder_.joinable()) feeder_.join();
}

// ---- audiotap ----

AudiotapRun::AudiotapRun(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env) {
  // Uses QUELLON_BIN_DIR when it is set, and the current directory otherwise.
  const char* bin = std::getenv("QUELLON_BIN_DIR");
  args.insert(args.begin(), std::string(bin ? bin : ".") + "/audiotap");
  base::SpawnOptions options;
  options.env = std::move(env);
  options.out = base::Stdio::pipe;
  options.err = base::Stdio::pipe;
  auto child = base::spawn(args, options);
  // A failed spawn leaves started_ false, so pump does nothing and wait returns -1.
  if (child) {
    child_ = std::move(*child);
    started_ = true;
  }
}

// Reads whatever is available on stderr and stdout into err_ and out_.
void AudiotapRun::pump() {
  if (!started_) return;
  child_.read_available(child_.stderr_fd(), err_);
  child_.read_available(child_.stdout_fd(), out_);
}

bool AudiotapRun::waitFor(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pump();
    if (err_.find(text) != std::string::npos) return true;
    if (!child_.running()) return false;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void AudiotapRun::interrupt(int signal) { child_.kill(signal); }

int AudiotapRun::wait(std::chrono::milliseconds timeout) {
  if (!started_) return -1;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<base::ExitStatus> status;
  // The output is pumped while waiting, so a child that fills a pipe cannot stall its own exit.
  while (!(status = child_.try_wait()) && std::chrono::steady_clock::now() < deadline) {
    pump();
    std::this_thread::sleep_for(20ms);
  }
  // This final pump picks up output written just before the exit.
  pump();
  if (!status) {
    child_.kill(SIGKILL);
    return -1;
  }
  // An exit status without a code, as after a signal, gives -1.
  return status->code ? *status->code : -1;
}

std::size_t countOf(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // The search resumes after each match, so "aa" is found twice in "aaaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// Uses a Goertzel filter at 16 kHz. For a 1000 Hz tone, w is π/8 and coeff is 2·cos(π/8), about
// 1.848.
double toneShare(const std::vector<std::int16_t>& samples, double frequency, std::size_t from, std::size_t to) {
  to = std::min(to, samples.size());
  // An empty or inverted range gives 0.
  if (from >= to) return 0;
  // Measured in blocks of 100 ms and summed: a tone that jumps in phase (a
  // player that fell behind, a gap the capture filled) still counts in full
  // in every block but the one with the jump, as it would to a listener.
  constexpr std::size_t block = 1600;
  const double w = 2 * M_PI * frequency / 16000.0;
  const double coeff = 2 * std::cos(w);
  double tone = 0, energy = 0;
  for (std::size_t begin = from; begin < to; begin += block) {
    // The last block may be shorter than 1600 samples.
    const std::size_t end = std::min(begin + block, to);
    double s1 = 0, s2 = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const double x = samples[i] / 32768.0;
      energy += x * x;
      const double s0 = x + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    // For a tone of amplitude A over N samples, this term is about A²·N/2. That equals the block's
    // energy, so a pure tone gives a share near 1.
    tone += 2 * (s1 * s1 + s2 * s2 - coeff * s1 * s2) / static_cast<double>(end - begin);
  }
  // Silence gives 0 and never divides by zero.
  if (energy <= 0) return 0;
  return tone / energy;
}

}  // namespace audiotap::testing
