#pragma once
// The microphone: a record stream on the chosen input whose buffers are
// converted to 16 kHz mono float and appended to the microphone spool; the
// track is kept in step with elapsed time by inserting silence for every pause
// in delivery; and the rules that restart a stalled or changed microphone
// with growing pauses and a limit on bursts.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture_helper/constants.hpp"
#include "capture_helper/spool.hpp"
#include "platform/audio/pulse.hpp"

struct soxr;

namespace audiotap {

// Uptime seconds (monotonic) by the process clock.
double micClock();

// An error of the microphone start: a domain and code, with a text for the
// log lines.
class AudioError : public std::runtime_error {
 public:
  AudioError(std::string domain, int code, const std::string& description)
      : std::runtime_error(description), domain(std::move(domain)), code(code) {}
  static AudioError ofCode(int code) { return AudioError("audio", code, "audio error " + std::to_string(code)); }
  std::string domain;
  int code;
};

// The microphone's heartbeat.
class MicPulse {
 public:
  explicit MicPulse(double now) : lastBeat_(now), lastReset_(now) {}
  void beat(double now);
  void reset(double now);
  double secondsSinceLast(double now) const;
  double secondsSinceBeat(double now) const;
  bool hasBeaten() const;
  double lastBeatTime() const;

 private:
  mutable std::mutex mutex_;
  double lastBeat_, lastReset_;
  bool beaten_ = false;
};

// The last beat before the current start, whose gap is still to be filled.
class MicGap {
 public:
  void set(std::optional<double> since) {
    std::lock_guard lock(mutex_);
    since_ = since;
  }
  std::optional<double> take() {
    std::lock_guard lock(mutex_);
    auto v = since_;
    since_.reset();
    return v;
  }

 private:
  std::mutex mutex_;
  std::optional<double> since_;
};

// Silence to insert before the first buffer after a (re)start: the time
// without audio minus the buffer's own length, capped at three hours,
// ignored below 20 ms.
std::int64_t micGapSamples(double lastBeat, double firstBeat, double bufferSeconds, double sampleRate = kSampleRate);
// The prepare wait an attempt may use of what is left of the start budget.
std::optional<double> micStartPrepareWait(double elapsed, double budget = kMicStartBudget);

// Converts tapped buffers (interleaved float, any rate and channel count) to
// 16 kHz mono; rebuilt when the format changes.
class MicConverter {
 public:
  explicit MicConverter(LogFn log = logToStderr);
  ~MicConverter();
  MicConverter(const MicConverter&) = delete;
  MicConverter& operator=(const MicConverter&) = delete;
  void convert(const float* samples, std::size_t frames, platform::audio::Format format,
               const std::function<void(std::span<const float>)>& sink);

 private:
  LogFn log_;
  soxr* converter_ = nullptr;
  bool passThrough_ = false;
  std::optional<platform::audio::Format> source_;
  std::vector<float> mono_, out_;
};

// Decides restarts and the stopped/resumed reports; used by the session only.
class MicWatch {
 public:
  struct Step {
    std::optional<std::string> restart;
    bool stopped = false;
    bool resumed = false;
  };
  Step step(bool changed, bool engineRunning, const MicPulse& pulse, double now);

  double silentRestartInterval() const;
  double stoppedEngineRestartInterval() const;
  double burstInterval(double now) const;

 private:
  bool stoppedTold_ = false;
  double lastRestart_ = -std::numeric_limits<double>::infinity();
  int restartsWithoutAudio_ = 0;
  std::vector<double> recentRestarts_;
};

using TapBlock = std::function<void(const float* samples, std::size_t frames, platform::audio::Format format)>;

// The microphone "engine": an input bound to a device and a tap that
// receives its buffers once started.
class MicEngine {
 public:
  MicEngine() = default;
  ~MicEngine();
  // nullopt: the server's default input (never a monitor).
  void setCurrentDevice(std::optional<std::uint32_t> device);
  // Rate and channels of the bound input; zeros when there is none.
  platform::audio::Format inputFormat();
  platform::audio::Format outputFormat() { return inputFormat(); }
  void installTap(TapBlock block);
  void removeTap();
  void start();  // throws AudioError
  void stop();
  void reset() {}
  bool isRunning() const;

 private:
  std::optional<std::uint32_t> device_;
  std::optional<platform::audio::SourceInfo> source_;
  std::shared_ptr<TapBlock> tap_;
  std::unique_ptr<platform::audio::RecordStream> stream_;
};

void startMicTap(MicEngine& engine, MicPulse& pulse, SampleSpool& spool, std::shared_ptr<MicGap> gap,
                 double prepareWait, const LogFn& log = logToStderr);
std::unique_ptr<MicEngine> startMicWithRetry(MicPulse& pulse, SampleSpool& spool, int attempts,
                                             const LogFn& log = logToStderr);
struct RestartResult {
  std::unique_ptr<MicEngine> engine;
  bool ok = false;
};
RestartResult restartMicTap(std::unique_ptr<MicEngine> engine, MicPulse& pulse, SampleSpool& spool,
                            const LogFn& log = logToStderr);

}  // namespace audiotap
