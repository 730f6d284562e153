#pragma once
// A private PulseAudio daemon for end-to-end tests: no sound card, a null sink
// ("vsink", what the machine plays) and a FIFO-fed source ("vmic", the
// microphone). Everything lives in a temp folder; the daemon is stopped by its
// pid when the harness goes away.
#include <atomic>
#include <csignal>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/testing.hpp"

namespace audiotap::testing {

class PulseHarness {
 public:
  struct Config {
    bool sink = true;
    bool mic = true;
    unsigned micRate = 48000;
    // Idle devices are suspended after one second, as desktops do (longer).
    bool suspendOnIdle = false;
    // With false, the socket admits only clients that prove they run as the
    // daemon's user by their credentials (no anonymous access, no cookie).
    bool anonymousAuth = true;
  };
  // nullptr (with the reason in `why`) when pulseaudio cannot be started here.
  static std::unique_ptr<PulseHarness> start(const Config& config, std::string& why);
  ~PulseHarness();

  const std::string& dir() const { return dir_; }
  // Environment for clients of this daemon (audiotap, pactl, paplay).
  std::map<std::string, std::optional<std::string>> clientEnv() const;
  base::Result<base::Output> pactl(std::vector<std::string> args) const;

  bool loadMic();
  bool unloadMic();
  // Removes the null sink (and with it the monitor that system audio comes from).
  bool unloadSink();
  // Suspends the null sink, or resumes it: its monitor delivers nothing meanwhile.
  bool suspendSink(bool suspend);
  // Whether the server has the null sink suspended now (by hand or idle).
  bool sinkSuspended() const;

  // Plays a sine tone into the sink for `seconds` (a paplay child).
  bool playTone(double frequency, double seconds);
  // Feeds the microphone FIFO in real time: a sine tone, or zeros when the
  // frequency is 0; keeps going across unload/reload of the source.
  void feedMic(double frequency, float amplitude = 0.5f);
  void stopFeedingMic();

 private:
  PulseHarness() = default;
  std::string dir_;
  Config config_;
  base::Child daemon_;
  std::optional<std::string> micModule_;
  std::vector<base::Child> players_;
  std::atomic<bool> feeding_{false};
  std::thread feeder_;
};

// audiotap as a child with its standard error collected.
class AudiotapRun {
 public:
  AudiotapRun(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env);
  // Waits until the standard error contains `text`; false on time-out or exit.
  bool waitFor(const std::string& text, std::chrono::milliseconds timeout);
  void interrupt(int signal = SIGINT);
  // Waits for the exit and returns the code (-1 on a signal or time-out).
  int wait(std::chrono::milliseconds timeout = base::testing::wait_limit);
  const std::string& err() const { return err_; }
  std::string out() const { return out_; }
  bool started() const { return started_; }
  pid_t pid() const { return child_.pid(); }
  // Collects what the child wrote so far (keeps its pipes from filling).
  void pump();

 private:
  base::Child child_;
  bool started_ = false;
  std::string err_, out_;
};

// Count of non-overlapping occurrences.
std::size_t countOf(const std::string& text, const std::string& needle);

// Relative power of `frequency` in 16-bit samples at 16 kHz (Goertzel over
// blocks of 100 ms, normalised by the signal's energy): near 1 for a pure
// tone, near 0 for a tone that is absent.
double toneShare(const std::vector<std::int16_t>& samples, double frequency, std::size_t from = 0,
                 std::size_t to = SIZE_MAX);

}  // namespace audiotap::testing
