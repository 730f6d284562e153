/*
 * Turns microphone buffers into 16 kHz mono samples in a spool, keeps that track in line with
 * elapsed time, and decides when to restart the microphone. The tap that startMicTap installs on a
 * MicEngine runs once per record buffer. It takes any pending MicGap and appends silence sized by
 * micGapSamples, beats the shared MicPulse, then passes the buffer through a MicConverter into the
 * spool. MicWatch::step reads the same MicPulse on the session side to choose restarts, using
 * doubling pauses and a burst limit. startMicWithRetry and restartMicTap wrap startMicTap with a
 * time budget, engine replacement and cleanup of failed attempts.
 */
#include "capture_helper/mic_tap.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <soxr.h>

#include "base/clock.hpp"
#include "capture_helper/audio_client.hpp"
#include "capture_helper/mic_select.hpp"

namespace audiotap {

// Every beat, reset and restart time comes from this one monotonic timeline, and the code only
// compares or subtracts these values.
double micClock() {
  return std::chrono::duration<double>(base::clock().steady_now().time_since_epoch()).count();
}

// ---- pulse ----

void MicPulse::beat(double now) {
  // The record callback calls this for each buffer while the session thread reads; once set,
  // beaten_ never goes back to false.
  std::lock_guard lock(mutex_);
  lastBeat_ = now;
  beaten_ = true;
}
void MicPulse::reset(double now) {
  std::lock_guard lock(mutex_);
  lastReset_ = now;
}
double MicPulse::secondsSinceLast(double now) const {
  std::lock_guard lock(mutex_);
  // Measured from the later of beat and reset, so a newly started stream gets a full grace period,
  // while hasBeaten and lastBeatTime still reflect only real audio.
  return now - std::max(lastBeat_, lastReset_);
}
double MicPulse::secondsSinceBeat(double now) const {
  std::lock_guard lock(mutex_);
  // Ignores resets and counts only time since audio last arrived.
  return now - lastBeat_;
}
bool MicPulse::hasBeaten() const {
  std::lock_guard lock(mutex_);
  return beaten_;
}
double MicPulse::lastBeatTime() const {
  std::lock_guard lock(mutex_);
  return lastBeat_;
}

std::int64_t micGapSamples(double lastBeat, double firstBeat, double bufferSeconds, double sampleRate) {
  // The first buffer's own samples already cover part of the pause, so its length is subtracted.
  // Example: last beat 100.0, first beat 105.0, a 4096-frame buffer at 16 kHz (0.256 s) gives
  // 4.744 s, and round(16000 × 4.744) = 75904 samples.
  const double gap = std::min(kMaxMicGapSeconds, firstBeat - lastBeat - bufferSeconds);
  // Also rejects NaN and negative gaps. Pauses of 20 ms or less count as delivery jitter and
  // insert nothing.
  if (!(gap > 0.02)) return 0;
  return static_cast<std::int64_t>(std::round(sampleRate * gap));
}

std::optional<double> micStartPrepareWait(double elapsed, double budget) {
  const double remaining = budget - elapsed;
  // With budget 10: elapsed 8.5 leaves 1.5 s, which is returned; elapsed 9.9 leaves 0.1 s, so
  // there is no wait and no attempt.
  if (remaining <= 0.2) return std::nullopt;
  return std::min(remaining, 2.5);
}

// ---- converter ----

MicConverter::MicConverter(LogFn log) : log_(std::move(log)) {}

MicConverter::~MicConverter() {
  // converter_ is null in pass-through mode and before the first buffer.
  if (converter_) soxr_delete(converter_);
}

void MicConverter::convert(const float* samples, std::size_t frames, platform::audio::Format fmt,
                           const std::function<void(std::span<const float>)>& sink) {
  // A rebuild happens on the first buffer, on any format change, or when no resampler was built.
  if (!source_ || *source_ != fmt || (!converter_ && !passThrough_)) {
    // A zero rate or channel count drops the buffer, which also keeps the down-mix division and
    // the rate ratio below away from zero.
    if (fmt.rate == 0 || fmt.channels == 0) return;
    soxr* fresh = nullptr;
    // When the input already has the target rate, no resampler is created and buffers are only
    // down-mixed.
    const bool pass = fmt.rate == static_cast<std::uint32_t>(kSampleRate);
    if (!pass) {
      soxr_error_t error = nullptr;
      const auto quality = soxr_quality_spec(SOXR_HQ, 0);
      // One channel, because the mean is taken before resampling.
      fresh = soxr_create(fmt.rate, kSampleRate, 1, &error, nullptr, &quality, nullptr);
      // When creation fails, the buffer is dropped and no state changes, so the next buffer tries
      // the build again.
      if (error || !fresh) return;
    }
    // Logged only on a change, not for the first format seen.
    if (source_) log_("\nMIC_FORMAT_CHANGED: " + floatText(fmt.rate) + "Hz " + std::to_string(fmt.channels) + "ch\n");
    // The old resampler is freed only after the new one exists.
    if (converter_) soxr_delete(converter_);
    converter_ = fresh;
    passThrough_ = pass;
    source_ = fmt;
  }
  // Down-mix: the mean of the channels.
  mono_.resize(frames);
  // Frame i, channel c sits at i*ch+c. Example stereo frame L 0.4, R 0.2 becomes 0.3.
  const auto ch = fmt.channels;
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0;
    for (std::uint32_t c = 0; c < ch; ++c) sum += samples[i * ch + c];
    mono_[i] = sum / static_cast<float>(ch);
  }
  if (passThrough_) {
    sink(mono_);
    return;
  }
  // The resampler keeps its state between buffers.
  out_.resize(static_cast<std::size_t>(kSampleRate / fmt.rate * static_cast<double>(frames)) + 64);
  std::size_t consumed = 0;
  // One call may accept only part of the input when the output fills, so it repeats and the sink
  // may run several times per buffer. A soxr error abandons the rest of the buffer.
  while (consumed < frames) {
    std::size_t idone = 0, odone = 0;
    if (soxr_process(converter_, mono_.data() + consumed, frames - consumed, &idone, out_.data(), out_.size(),
                     &odone))
      return;
    if (odone > 0) sink(std::span<const float>(out_.data(), odone));
    // Stops when a call makes no progress, which would otherwise loop forever.
    if (idone == 0 && odone == 0) break;
    consumed += idone;
  }
}

// ---- watch ----

double MicWatch::silentRestartInterval() const {
  // 10, 20, 40 s, then held at 60 s once three restarts in a row brought no audio.
  return std::min(10.0 * std::pow(2.0, restartsWithoutAudio_), 60.0);
}
double MicWatch::stoppedEngineRestartInterval() const {
  // 5, 10, 20, 40, then 60 s.
  return std::min(5.0 * std::pow(2.0, restartsWithoutAudio_), 60.0);
}
double MicWatch::burstInterval(double now) const {
  // Counts restarts in the last 120 s. Under six adds nothing; six gives 10 s, seven 20 s, eight
  // 40 s, nine or more 60 s.
  const auto n = std::count_if(recentRestarts_.begin(), recentRestarts_.end(), [&](double t) { return now - t < 120; });
  if (n < 6) return 0;
  return std::min(5.0 * std::pow(2.0, static_cast<double>(n - 5)), 60.0);
}

MicWatch::Step MicWatch::step(bool changed, bool engineRunning, const MicPulse& pulse, double now) {
  const bool beaten = pulse.hasBeaten();
  const double sinceRestart = now - lastRestart_;
  const double lastBeat = pulse.lastBeatTime();
  // Audio after the last restart shows that restart worked, so the back-off starts over. isfinite
  // excludes the initial minus infinity.
  if (std::isfinite(lastRestart_) && lastBeat > lastRestart_) restartsWithoutAudio_ = 0;
  const double quiet = pulse.secondsSinceLast(now);
  // A running engine that has never delivered audio is not restarted for silence here; only a
  // device change restarts it.
  const bool silent = quiet >= 3 && (beaten || !engineRunning);
  double changeGap = 3, silentGap;
  // A running engine gets the burst limit on both paths. A stopped engine uses only its own
  // shorter back-off.
  if (engineRunning) {
    const double burst = burstInterval(now);
    changeGap = std::max(3.0, burst);
    silentGap = std::max(silentRestartInterval(), burst);
  } else {
    silentGap = stoppedEngineRestartInterval();
  }
  Step out;
  // A device change takes precedence over silence.
  if (changed && sinceRestart >= changeGap) {
    out.restart = "機器の構成が変わった";
  } else if (silent && sinceRestart >= silentGap) {
    // The quiet time is cut to whole seconds for the reason text.
    out.restart = beaten ? "音が " + std::to_string(static_cast<long long>(quiet)) + " 秒届いていない"
                         : std::string("エンジンが止まっている");
  }
  if (out.restart) {
    // Each restart with no audio since the one before doubles the next silence interval.
    if (std::isfinite(lastRestart_) && !(lastBeat > lastRestart_)) restartsWithoutAudio_ += 1;
    lastRestart_ = now;
    // Entries older than the 120 s window are dropped, so the list only holds what burstInterval
    // counts.
    std::erase_if(recentRestarts_, [&](double t) { return !(now - t < 120); });
    recentRestarts_.push_back(now);
  }
  const double sinceBeat = now - lastBeat;
  // Stopped and resumed are each reported once. Stopped comes after 8 s without a beat; resumed
  // comes only on a beat within 2 s, and this gap between the two thresholds prevents flapping.
  if (stoppedTold_) {
    if (beaten && sinceBeat < 2) {
      stoppedTold_ = false;
      out.resumed = true;
    }
  } else if (sinceBeat >= 8 && (beaten || !engineRunning)) {
    stoppedTold_ = true;
    out.stopped = true;
  }
  return out;
}

// ---- engine ----

MicEngine::~MicEngine() { stop(); }

// Only stored here; the next inputFormat call resolves it.
void MicEngine::setCurrentDevice(std::optional<std::uint32_t> device) { device_ = device; }

platform::audio::Format MicEngine::inputFormat() {
  // Clearing first means any failure below leaves no source bound, and start then tries the lookup
  // again.
  source_.reset();
  auto client = audioClient();
  if (!client) return {};
  auto list = client->sources();
  if (!list) return {};
  std::optional<std::string> wantedName;
  if (!device_) {
    auto server = client->server();
    if (!server || server->defaultSource.empty()) return {};
    wantedName = server->defaultSource;
  }
  // The loop does not stop at a match, so when several sources match, the last one that is not a
  // monitor is kept.
  for (const auto& s : *list) {
    const bool match = device_ ? deviceIdOfSource(s.index) == *device_ : s.name == *wantedName;
    // A monitor is the other side of an output, never a microphone.
    if (match && !s.monitor) source_ = s;
  }
  if (!source_) return {};
  return {source_->rate, source_->channels};
}

// Held by shared_ptr so the stream callback keeps its own copy of the tap alive after removeTap
// drops the engine's pointer.
void MicEngine::installTap(TapBlock block) { tap_ = std::make_shared<TapBlock>(std::move(block)); }

void MicEngine::removeTap() {
  // The stream is stopped before the tap is dropped, so nothing calls into it afterwards.
  stop();
  tap_.reset();
}

void MicEngine::start() {
  // A zero rate from inputFormat means no matching source, which gives code 3.
  if (!source_ && inputFormat().rate == 0) throw AudioError::ofCode(3);
  auto client = audioClient();
  if (!client) throw AudioError("pulse", 1, "PulseAudio に接続できません");
  platform::audio::RecordOptions options;
  options.source = source_->name;
  options.streamName = "audiotap microphone";
  options.fragmentFrames = 4096;
  // The lambda captures this copy, not the member.
  auto tap = tap_;
  options.onData = [tap](const float* samples, std::size_t frames, platform::audio::Format format) {
    if (tap && *tap) (*tap)(samples, frames, format);
  };
  auto stream = client->record(std::move(options));
  if (!stream) throw AudioError("pulse", 2, stream.error());
  stream_ = std::move(*stream);
}

void MicEngine::stop() {
  if (stream_) stream_->stop();
  stream_.reset();
}

bool MicEngine::isRunning() const { return stream_ && stream_->running(); }

// ---- start and restart ----

void startMicTap(MicEngine& engine, MicPulse& pulse, SampleSpool& spool, std::shared_ptr<MicGap> gap,
                 double prepareWait, const LogFn& log) {
  prepareMicDevice(prepareWait, log);
  applyPhysicalMicToEngine(engine, log);
  const auto in = engine.inputFormat();
  const auto out = engine.outputFormat();
  log("マイク: " + floatText(in.rate) + "Hz " + std::to_string(in.channels) + "ch (タップ " + floatText(out.rate) +
      "Hz " + std::to_string(out.channels) + "ch) → " + std::to_string(static_cast<int>(kSampleRate)) +
      "Hz mono\n");
  // Checked before the tap is installed, so a failure here leaves the engine without a tap.
  if (out.rate == 0 || out.channels == 0) {
    log("⚠️  マイクの形式が読めません (" + floatText(out.rate) + "Hz " + std::to_string(out.channels) + "ch)\n");
    throw AudioError::ofCode(3);
  }
  auto converter = std::make_shared<MicConverter>(log);
  // A gap with nothing set inserts no silence.
  if (!gap) gap = std::make_shared<MicGap>();
  engine.installTap([gap, converter, &pulse, &spool](const float* samples, std::size_t frames,
                                                      platform::audio::Format format) {
    const double now = micClock();
    // take clears the gap, so only the first buffer after this start adds silence. The buffer
    // length is frames divided by rate, and the rate > 0 check guards that division.
    if (const auto since = gap->take(); since && format.rate > 0)
      appendSilence(micGapSamples(*since, now, static_cast<double>(frames) / format.rate, kSampleRate), spool);
    // The beat and the gap both use the same timestamp.
    pulse.beat(now);
    converter->convert(samples, frames, format, [&spool](std::span<const float> s) { spool.append(s); });
  });
  engine.start();
  // The reset after start gives MicWatch's silence check its grace period from this moment.
  pulse.reset(micClock());
}

std::unique_ptr<MicEngine> startMicWithRetry(MicPulse& pulse, SampleSpool& spool, int attempts, const LogFn& log) {
  AudioError lastError = AudioError::ofCode(4);
  const double t0 = micClock();
  // At least one attempt runs even when attempts is zero or negative.
  const int maxAttempts = std::max(attempts, 1);
  for (int i = 1;; ++i) {
    // The first attempt gets the full budget; later ones get what is left, and none starts with
    // 0.2 s or less remaining.
    double remaining = kMicStartBudget;
    if (i > 1) {
      remaining = kMicStartBudget - (micClock() - t0);
      if (remaining <= 0.2) break;
    }
    auto engine = std::make_unique<MicEngine>();
    auto gap = std::make_shared<MicGap>();
    // Fills silence from the last audio heard up to the first buffer of the new stream.
    gap->set(pulse.lastBeatTime());
    try {
      startMicTap(*engine, pulse, spool, gap, std::min(remaining, 2.5), log);
      if (i >= 2) log("✓ " + std::to_string(i) + " 回目でマイクを使い始めました\n");
      return engine;
    } catch (const AudioError& e) {
      lastError = e;
      log("⚠️  マイクを使い始められませんでした (" + std::to_string(i) + "/" + std::to_string(attempts) +
          " 回目): " + e.what() + "\n");
      // Leaves the failed engine stopped and without a tap before it is destroyed.
      engine->removeTap();
      engine->stop();
      // Sleeps 300 ms only when more than 0.2 s of budget would still remain afterwards.
      if (i < attempts && kMicStartBudget - ((micClock() - t0) + 0.3) > 0.2)
        base::clock().sleep_for(std::chrono::milliseconds(300));
      if (i >= maxAttempts) break;
    }
  }
  micHold.release();
  throw lastError;
}

RestartResult restartMicTap(std::unique_ptr<MicEngine> engine, MicPulse& pulse, SampleSpool& spool,
                            const LogFn& log) {
  engine->stop();
  engine->removeTap();
  engine->reset();
  // Read once, so both attempts fill silence from the same last beat.
  const double since = pulse.lastBeatTime();
  // Each attempt's tap captures its own new gap.
  auto gapFrom = [since] {
    auto gap = std::make_shared<MicGap>();
    gap->set(since);
    return gap;
  };
  try {
    // The existing engine is tried first, with a 2.5 s prepare wait.
    startMicTap(*engine, pulse, spool, gapFrom(), 2.5, log);
    return {std::move(engine), true};
  } catch (const AudioError& e) {
    log(std::string("⚠️  同じエンジンではマイクを付け直せませんでした: ") + e.what() +
        "。新しいエンジンで付け直します。\n");
    engine->removeTap();
    engine->stop();
  }
  auto fresh = std::make_unique<MicEngine>();
  try {
    startMicTap(*fresh, pulse, spool, gapFrom(), 2.5, log);
    log("✓ 新しいエンジンでマイクを付け直しました\n");
    return {std::move(fresh), true};
  } catch (const AudioError& e) {
    log(std::string("⚠️  マイクを付け直せませんでした: ") + e.what() + "\n");
    fresh->removeTap();
    // Even on failure, the new engine is returned without a tap, and the caller owns it.
    return {std::move(fresh), false};
  }
}

}  // namespace audiotap
