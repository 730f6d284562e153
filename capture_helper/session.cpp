/*
 * Runs one recording from permission check to saved WAV. System audio comes from the default
 * output's monitor through SystemAudioHandler into the system spool. The microphone is started
 * with retries into the mic spool, and both tracks measure time from one shared micClock origin. A
 * 500 ms loop then shows elapsed time, polls the system track, flushes both spools, warns once
 * about missing or silent mic input, and follows input changes and restarts. Once shouldStop is
 * set, it detaches the observer, stops the system stream before finishing its track, stops the
 * mic, finalizes both spools and releases done.
 */
#include "capture_helper/session.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include "base/clock.hpp"
#include "base/fs.hpp"
#include "capture_helper/audio_client.hpp"
#include "capture_helper/mic_select.hpp"
#include "capture_helper/mic_tap.hpp"
#include "capture_helper/save.hpp"
#include "capture_helper/system_track.hpp"

namespace audiotap {

namespace {

// Every message, banners and progress included, goes through logToStderr.
void say(const std::string& text) { logToStderr(text); }

// _exit skips stdio's own flushing at exit, so both streams are flushed first or pending output
// would be lost.
[[noreturn]] void exitNow(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

// Receives the system audio, keeps its track in step with the clock, and
// notices when its stream ends on its own.
class SystemAudioHandler {
 public:
  // The track receives the shared start, so its fills line up with the microphone's timeline.
  SystemAudioHandler(SampleSpool& spool, double start) : track_(spool, start) {}
  void onData(const float* samples, std::size_t frames) {
    track_.append(std::span<const float>(samples, frames), micClock());
  }
  void poll() { track_.poll(micClock()); }
  // After the stream has stopped.
  void finish() { track_.finish(); }
  // Reached through the stream's onEnd. The flag is locked because the supervising loop reads it
  // through didStopMidway.
  void onStop(const std::string& description) {
    say("⚠️  システム音声キャプチャ停止 (録音の途中): " + description + "\n");
    say("   以降はマイクのみで録音します。\n");
    std::lock_guard lock(stopLock_);
    stoppedMidway_ = true;
  }
  bool didStopMidway() const {
    std::lock_guard lock(stopLock_);
    return stoppedMidway_;
  }

 private:
  SystemTrack track_;
  mutable std::mutex stopLock_;
  bool stoppedMidway_ = false;
};

// Opens the default output's monitor as 16 kHz mono float; the error text
// names why it could not.
base::Result<std::unique_ptr<platform::audio::RecordStream>> startSystemAudio(SystemAudioHandler& handler) {
  auto client = audioClient();
  if (!client) return base::err("PulseAudio に接続できません");
  auto server = client->server();
  if (!server) return base::err(server.error());
  if (server->defaultSink.empty()) return base::err("既定の出力 (sink) がありません");
  auto monitor = client->sinkMonitor(server->defaultSink);
  if (!monitor) return base::err(monitor.error());
  platform::audio::RecordOptions options;
  options.source = *monitor;
  options.format = platform::audio::Format{static_cast<std::uint32_t>(kSampleRate), kChannels};
  // 1600 frames is a tenth of a second at 16 kHz.
  options.fragmentFrames = 1600;
  options.streamName = "audiotap system audio";
  options.onData = [&handler](const float* s, std::size_t n, platform::audio::Format) { handler.onData(s, n); };
  options.onEnd = [&handler](const std::string& reason) { handler.onStop(reason); };
  return client->record(std::move(options));
}

// Minutes are not wrapped into hours: 3725 s gives "62:05".
std::string mmss(std::int64_t secs) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02lld:%02lld", static_cast<long long>(secs / 60), static_cast<long long>(secs % 60));
  return buf;
}

// Only the exact value "1" counts; unset, empty or "true" are false.
bool envIsOne(const char* name) {
  const auto v = base::fs::env(name);
  return v && *v == "1";
}

const char* const kPermissionHint = "   システムの設定 > プライバシー > マイク > マイクの使用をオフ→オンで再付与してください。\n";

}  // namespace

void runCaptureSession(const Options& options, MicPermission& permission, SampleSpool& systemSpool,
                       SampleSpool& micSpool, std::counting_semaphore<>& done) {
  // Permission.
  say("MIC_AUTH_STATUS=" + micAuthStatusString(permission.authorizationStatus()) + "\n");
  // A refusal ends the process with 2 before any stream is opened.
  if (!permission.requestAccess()) {
    say("MIC_PERMISSION_DENIED: システムによりマイクへのアクセスが拒否されました。\n");
    say("   システムの設定 > プライバシー > マイク > マイクの使用をオンにしてください。\n");
    exitNow(2);
  }
  // Both tracks count from this moment: the system track's fills and the
  // microphone's first gap are measured from it, so the two stay in step
  // however long the system audio takes to start.
  const double trackStart = micClock();
  SystemAudioHandler handler(systemSpool, trackStart);

  // System audio.
  std::unique_ptr<platform::audio::RecordStream> stream;
  bool systemActive = false;
  // A failed start only logs; the recording goes on with the microphone, and systemActive stays
  // false.
  if (!options.micOnly) {
    auto started = startSystemAudio(handler);
    if (started) {
      say("システム音声: PulseAudio (OK)\n");
      stream = std::move(*started);
      systemActive = true;
    } else {
      say("⚠️  システム音声キャプチャ失敗: " + started.error() + "\n");
      say("   マイクのみで録音します。\n");
    }
  }

  // Microphone.
  MicPulse pulse(trackStart);
  MicConfigChanged configChanged;
  // The callback refers to configChanged, a local, so removeObserver replaces it with an empty
  // function before the client reference is dropped. reset makes a second call harmless.
  std::shared_ptr<platform::audio::PulseClient> observed = audioClient();
  auto removeObserver = [&] {
    if (observed) observed->onChange({});
    observed.reset();
  };
  if (observed) {
    // The device the microphone is bound to went away.
    observed->onChange([&configChanged](platform::audio::Change change, std::uint32_t index) {
      // Only the removal of the source the microphone is currently bound to counts.
      if (change == platform::audio::Change::sourceRemoved && micBinding.get() == deviceIdOfSource(index))
        configChanged.set();
    });
  }
  std::unique_ptr<MicEngine> engine;
  try {
    engine = startMicWithRetry(pulse, micSpool, 4);
  } catch (const AudioError& e) {
    say(std::string("⚠️  マイク開始エラー: ") + e.what() + "\n");
    removeObserver();
    // resolveMic(false) failing means there is no microphone at all, as opposed to one that would
    // not start.
    if (!resolveMic(false))
      say("MIC_NONE: このパソコンにはマイクがありません。\n");
    else
      say("MIC_START_FAILED: マイクを使い始められませんでした。\n");
    // With neither microphone nor system audio there is nothing to record, so the process exits
    // with 4.
    if (!systemActive) {
      say("   録る音がありません。録音を終わります。\n");
      exitNow(4);
    }
    say("   相手の声 (パソコンの音) だけを録音します。\n");
  }

  // Banner.
  say("サンプルレート: " + std::to_string(static_cast<int>(kSampleRate)) + "Hz\n");
  say("出力: " + options.outputPath + "\n");
  say(std::string("\n🎙️  録音中（") + (systemActive ? "システム音声 + マイク" : "マイクのみ") + "）... Ctrl+C で停止\n\n");
  captureStarted.set();
  const auto start = base::clock().now();
  MicWatch watch;
  MicWantedCache wantedCache;
  MicInputSwitch inputSwitch;
  bool healthWarned = false;

  while (!shouldStop) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(base::clock().now() - start).count();
    say("\r  経過時間: " + mmss(secs));
    // Polling and flushing on every tick moves pending samples to disk at least every 500 ms.
    handler.poll();
    systemSpool.flush();
    micSpool.flush();
    if (!engine) {
      // A mic-less recording ends as soon as system audio stops too. Without system audio the
      // process would have exited above.
      if (systemActive && handler.didStopMidway()) {
        say("\n   マイクも相手の声も録れなくなりました。録る音がありません。録音を終わります。\n");
        shouldStop = true;
        break;
      }
    } else {
      // Checked once, after 5 s: an empty tail means no frames arrived, and an RMS below 1e-7
      // means every frame was silent. Each case warns at most once.
      if (!healthWarned && secs >= 5) {
        const auto tail = micSpool.snapshotTail(kMicHealthWindowSamples);
        if (tail.empty()) {
          say("\n⚠️  MIC_NO_INPUT: マイクから 5 秒間音声フレームが届きませんでした。\n");
          say(kPermissionHint);
          healthWarned = true;
        } else {
          double sum = 0;
          for (float x : tail) sum += static_cast<double>(x) * static_cast<double>(x);
          if (std::sqrt(sum / static_cast<double>(tail.size())) < 1e-7) {
            say("\n⚠️  MIC_SILENT: マイクのフレームは届いていますが全て無音 (TCC silent denial の典型)。\n");
            say(kPermissionHint);
            healthWarned = true;
          }
        }
      }
      const auto systemInput = systemDefaultInputDeviceID();
      const auto bound = micBinding.get();
      const auto wanted = wantedCache.wanted(systemInput, bound, [] { return resolveMic(true); });
      const bool switched = inputSwitch.step(bound, wanted);
      if (switched) say("\nMIC_INPUT_CHANGED: システムの入力が変わりました。\n");
      // A removed bound device or a switched system input both count as a change for watch.step,
      // which decides on a restart.
      const bool changed = configChanged.take() || switched;
      const auto step = watch.step(changed, engine->isRunning(), pulse, micClock());
      if (step.restart) {
        say("\nMIC_RESTART: マイクを付け直します (" + *step.restart + ")\n");
        // The old engine is handed over and replaced by the restarted one.
        engine = restartMicTap(std::move(engine), pulse, micSpool).engine;
      }
      if (step.stopped)
        say("\nMIC_STOPPED: マイクの音が途中から届いていません。\n");
      else if (step.resumed)
        say("\nMIC_RESUMED: マイクの音がまた届いています。\n");
    }
    base::clock().sleep_for(std::chrono::milliseconds(500));
  }

  // Stop and save.
  say("\n\n録音停止。\n");
  // Order matters: the observer goes first, and the system track is finished only after its stream
  // has stopped.
  removeObserver();
  if (stream) stream->stop();
  handler.finish();
  if (engine) {
    engine->removeTap();
    engine->stop();
  }
  const bool stereo = envIsOne("QUELLON_SCK_STEREO");
  const bool debugSplit = envIsOne("QUELLON_SCK_DEBUG_SPLIT");
  // The outcome is not checked here; finalizeRecording logs its own result lines before done is
  // released.
  finalizeRecording(options.outputPath, systemSpool, micSpool, stereo, debugSplit, kSpoolChunkSamples);
  done.release();
}

}  // namespace audiotap
