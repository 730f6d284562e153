// audiotap end to end against a private PulseAudio daemon.
#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture_helper/save.hpp"
#include "capture_helper/test_support.hpp"
#include "base/testing.hpp"
#include "capture_helper/tests/pulse_harness.hpp"

namespace audiotap {
namespace {

using namespace std::chrono_literals;
using testing::AudiotapRun;
using testing::PulseHarness;
using testing::TempDir;
using testing::countOf;
using testing::toneShare;
using testing::wavSamples;
namespace fs = std::filesystem;
using base::testing::program_start_limit;

// The stderr line that shows recording has begun. Tests wait for it before they start timing
// anything.
constexpr auto kBanner = "Ctrl+C で停止";

// When the daemon cannot start, the reason is recorded as a failure but the null pointer is still
// returned, so each caller must ASSERT_TRUE on the result before using it.
std::unique_ptr<PulseHarness> startPulse(PulseHarness::Config config = {}) {
  std::string why;
  auto h = PulseHarness::start(config, why);
  if (!h) ADD_FAILURE() << "no PulseAudio daemon: " << why;
  return h;
}

// Rebuilds the 44-byte mono 16 kHz header from the file's data length (the bytes after the header
// divided by 2) and requires the file's header to match it byte for byte.
void expectMono16k(const std::string& wav) {
  const auto bytes = testing::readBytes(wav);
  ASSERT_GE(bytes.size(), 44u);
  const auto header = wavHeader(1, static_cast<std::int64_t>((bytes.size() - 44) / 2), 16000);
  EXPECT_EQ(bytes.substr(0, 44), std::string(header.begin(), header.end()));
}

// Both tones start before the run, so they are present throughout. toneShare is measured over the
// middle half only, which skips the start-up and stop edges. The .sck-*.f32 spools beside the WAV
// must be gone after a successful save.
TEST(AudiotapE2E, SinkAndMicToneBothInTheWavAndNoSpoolsLeft) {
  auto pulse = startPulse();
  ASSERT_TRUE(pulse);
  ASSERT_TRUE(pulse->playTone(440, 20));
  pulse->feedMic(1000, 0.4f);
  TempDir dir;
  const auto wav = dir.file("meeting_20260101_100000.wav");
  AudiotapRun run({"-o", wav}, pulse->clientEnv());
  ASSERT_TRUE(run.waitFor(kBanner, program_start_limit)) << run.err();
  // The banner comes before the streams' first samples, which a busy
  // machine delays: a second more than the four the file must hold.
  std::this_thread::sleep_for(5s);
  run.interrupt();
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_THAT(run.err(), ::testing::HasSubstr("システム音声: PulseAudio (OK)\n"));
  EXPECT_THAT(run.err(), ::testing::HasSubstr("  候補マイク選定: "));
  EXPECT_THAT(run.err(), ::testing::HasSubstr("\n\n録音停止。\n"));
  EXPECT_THAT(run.err(), ::testing::HasSubstr("保存完了: " + wav + "\n"));
  expectMono16k(wav);
  const auto samples = wavSamples(wav);
  EXPECT_GT(samples.size(), 16000u * 4);
  const auto middle = samples.size() / 4;
  EXPECT_GT(toneShare(samples, 440, middle, samples.size() - middle), 0.1);
  EXPECT_GT(toneShare(samples, 1000, middle, samples.size() - middle), 0.1);
  EXPECT_FALSE(fs::exists(dir.file("meeting_20260101_100000.sck-system.f32")));
  EXPECT_FALSE(fs::exists(dir.file("meeting_20260101_100000.sck-mic.f32")));
}

// With --mic-only, the sink's 440 Hz tone must stay under 2 % while the 1000 Hz mic tone dominates
// from sample 8000 (0.5 s) on. The banner names the mic-only mode, and no system-audio line may
// appear.
TEST(AudiotapE2E, MicOnlyRecordsTheMicrophoneAlone) {
  auto pulse = startPulse();
  ASSERT_TRUE(pulse);
  ASSERT_TRUE(pulse->playTone(440, 20));
  pulse->feedMic(1000, 0.4f);
  TempDir dir;
  const auto wav = dir.file("m.wav");
  AudiotapRun run({"-o", wav, "--mic-only"}, pulse->clientEnv());
  ASSERT_TRUE(run.waitFor(kBanner, program_start_limit)) << run.err();
  std::this_thread::sleep_for(3s);
  run.interrupt(SIGTERM);  // stops and saves like SIGINT
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_THAT(run.err(), ::testing::HasSubstr("\n🎙️  録音中（マイクのみ）... Ctrl+C で停止\n\n"));
  EXPECT_THAT(run.err(), ::testing::Not(::testing::HasSubstr("システム音声")));
  const auto samples = wavSamples(wav);
  ASSERT_GT(samples.size(), 16000u * 2);
  EXPECT_GT(toneShare(samples, 1000, 8000), 0.5);
  EXPECT_LT(toneShare(samples, 440, 8000), 0.02);
  // The summary still lists the system track, with zero samples.
  EXPECT_THAT(run.err(), ::testing::HasSubstr("システム: 0 samples"));
}

// A zero-valued mic feed must raise MIC_SILENT once and only once, even after two more seconds of
// silence, and must not be reported as missing input.
TEST(AudiotapE2E, ZerosOnTheMicGiveExactlyOneSilentWarning) {
  auto pulse = startPulse();
  ASSERT_TRUE(pulse);
  pulse->feedMic(0);
  TempDir dir;
  AudiotapRun run({"-o", dir.file("s.wav")}, pulse->clientEnv());
  ASSERT_TRUE(run.waitFor(kBanner, program_start_limit)) << run.err();
  ASSERT_TRUE(run.waitFor("MIC_SILENT", base::testing::wait_limit)) << run.err();
  std::this_thread::sleep_for(2s);
  run.interrupt();
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_EQ(countOf(run.err(),
                    "\n⚠️  MIC_SILENT: マイクのフレームは届いていますが全て無音 (TCC silent denial の典型)。\n"),
            1u);
  EXPECT_EQ(countOf(run.err(), "MIC_NO_INPUT"), 0u);
}

// The mic source is unloaded and loaded again mid-run. With QUELLON_SCK_DEBUG_SPLIT set, the
// checks read the per-track files r.sys.wav and r.mic.wav. spawned marks the program's start and
// began marks the banner; they give the upper and lower bounds for the mic track's length.
TEST(AudiotapE2E, MicSourceUnloadedAndReloadedResumesWithGapFilled) {
  auto pulse = startPulse();
  ASSERT_TRUE(pulse);
  ASSERT_TRUE(pulse->playTone(440, 60));
  pulse->feedMic(1000, 0.4f);
  TempDir dir;
  const auto wav = dir.file("r.wav");
  auto env = pulse->clientEnv();
  env["QUELLON_SCK_DEBUG_SPLIT"] = "1";
  const auto spawned = std::chrono::steady_clock::now();
  AudiotapRun run({"-o", wav}, env);
  ASSERT_TRUE(run.waitFor(kBanner, program_start_limit)) << run.err();
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(pulse->unloadMic());
  ASSERT_TRUE(run.waitFor("MIC_STOPPED", base::testing::wait_limit)) << run.err();
  ASSERT_TRUE(pulse->loadMic());
  ASSERT_TRUE(run.waitFor("MIC_RESUMED", base::testing::wait_limit)) << run.err();
  std::this_thread::sleep_for(2s);
  run.interrupt();
  // Wall time from the banner to the interrupt.
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(run.wait(), 0) << run.err();
  const double lifetime = std::chrono::duration<double>(std::chrono::steady_clock::now() - spawned).count();
  const auto& err = run.err();
  const auto stopped = err.find("\nMIC_STOPPED: マイクの音が途中から届いていません。\n");
  const auto restart = err.find("\nMIC_RESTART: マイクを付け直します (");
  const auto resumed = err.find("\nMIC_RESUMED: マイクの音がまた届いています。\n");
  // MIC_STOPPED and MIC_RESTART must each appear before MIC_RESUMED; their order relative to each
  // other is not checked.
  ASSERT_NE(stopped, std::string::npos);
  ASSERT_NE(restart, std::string::npos);
  ASSERT_NE(resumed, std::string::npos);
  EXPECT_LT(restart, resumed);
  EXPECT_LT(stopped, resumed);
  // The microphone track is as long as the recording: its pause was filled.
  // (The null sink's monitor lags by up to its block length, so the system
  // track is not the yardstick.)
  const auto sys = wavSamples(dir.file("r.sys.wav"));
  const auto mic = wavSamples(dir.file("r.mic.wav"));
  ASSERT_GT(wall, 10);
  // It began before the banner and ends at the tick after the signal, so it
  // is at least as long as the time between the two and no longer than the
  // program ran (a block of padding aside): without the fill it would be
  // about 8 s short.
  const double micSeconds = static_cast<double>(mic.size()) / 16000;
  EXPECT_GT(micSeconds, wall - 0.5) << err;
  EXPECT_LT(micSeconds, lifetime + 0.25) << err << "\n" << lifetime << " s from the start to the end";
  // The mixed WAV is as long as the longer of the two per-track files.
  EXPECT_EQ(wavSamples(wav).size(), std::max(sys.size(), mic.size()));
  // and holds the tone again at its end
  EXPECT_GT(toneShare(mic, 1000, mic.size() - 16000), 0.5);
}

// Seconds into `samples` of the first 0.1 s window that is mostly `frequency`.
double toneOnset(const std::vector<std::int16_t>& samples, double frequency) {
  // Steps in 160-sample (10 ms) hops over 1600-sample (0.1 s) windows, so the onset is found to
  // within 10 ms. The result is −1 when no window is more than half the given tone.
  for (std::size_t at = 0; at + 1600 <= samples.size(); at += 160)
    if (toneShare(samples, frequency, at, at + 1600) > 0.5) return static_cast<double>(at) / 16000;
  return -1;
}

TEST(AudiotapE2E, SystemAudioStaysInStepWithTheClockAcrossASuspendedSink) {
  // The sink is suspended when the recording starts (idle) and again in the
  // middle for 3 s; its monitor delivers nothing then. Afterwards a tone is
  // played and the microphone changes its tone at the same moment: both
  // onsets must fall on the same point of the recording.
  auto pulse = startPulse({.suspendOnIdle = true});
  ASSERT_TRUE(pulse);
  pulse->feedMic(300, 0.4f);
  // The server suspends the idle sink a second after it came up.
  ASSERT_TRUE(base::testing::eventually([&] { return pulse->sinkSuspended(); }, base::testing::wait_limit, 100ms));
  TempDir dir;
  const auto wav = dir.file("s.wav");
  auto env = pulse->clientEnv();
  env["QUELLON_SCK_DEBUG_SPLIT"] = "1";
  AudiotapRun run({"-o", wav}, env);
  ASSERT_TRUE(run.waitFor(kBanner, program_start_limit)) << run.err();
  // The sequence is 2 s recorded, the sink suspended on request for 3 s, then resumed and given 1
  // s before both tones start at the same moment.
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(pulse->suspendSink(true));
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(pulse->suspendSink(false));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(pulse->playTone(440, 10));
  pulse->feedMic(1000, 0.4f);
  std::this_thread::sleep_for(3s);
  run.interrupt();
  EXPECT_EQ(run.wait(), 0) << run.err();
  const auto sys = wavSamples(dir.file("s.sys.wav"));
  const auto mic = wavSamples(dir.file("s.mic.wav"));
  const double micOnset = toneOnset(mic, 1000), sysOnset = toneOnset(sys, 440);
  // The new mic tone starts only after at least 6 s of waiting, so an onset above 5 s shows that
  // the search found it and not earlier audio.
  ASSERT_GT(micOnset, 5) << run.err();
  ASSERT_GT(sysOnset, 0) << run.err();
  // Without the fill the tone comes about 5 s early (2 s at the start, 3 s in
  // the middle); what remains is the delivery delays of the two sides and the
  // player's start, a fraction of a second.
  EXPECT_NEAR(sysOnset, micOnset, 0.75) << run.err();
  // The two tracks' lengths must also agree within 0.8 s, so the fill cannot overshoot by much.
  EXPECT_NEAR(static_cast<double>(sys.size()) / 16000, static_cast<double>(mic.size()) / 16000, 0.8);
}

// With neither a sink nor a mic, the run must end by itself with exit code 4 before any banner and
// leave the folder empty: no WAV and no spool files.
TEST(AudiotapE2E, NoMicrophoneAndNoSinkExitsFour) {
  auto pulse = startPulse({.sink = false, .mic = false});
  ASSERT_TRUE(pulse);
  TempDir dir;
  AudiotapRun run({"-o", dir.file("n.wav")}, pulse->clientEnv());
  EXPECT_EQ(run.wait(), 4) << run.err();
  EXPECT_THAT(run.err(), ::testing::HasSubstr("⚠️  システム音声キャプチャ失敗: "));
  EXPECT_THAT(run.err(), ::testing::HasSubstr("MIC_NONE: このパソコンにはマイクがありません。\n"));
  EXPECT_THAT(run.err(), ::testing::HasSubstr("   録る音がありません。録音を終わります。\n"));
  EXPECT_THAT(run.err(), ::testing::Not(::testing::HasSubstr(kBanner)));
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// PULSE_SERVER names a socket path that does not exist and PULSE_CLIENTCONFIG a missing file. With
// no server reachable, the mic is reported as absent too, and the exit code is 4.
TEST(AudiotapE2E, NoServerAtAllExitsFour) {
  TempDir dir;
  AudiotapRun run({"-o", dir.file("n.wav")},
                  {{"PULSE_SERVER", "unix:" + dir.file("nothing-here")}, {"PULSE_CLIENTCONFIG", dir.file("none")}});
  EXPECT_EQ(run.wait(), 4) << run.err();
  EXPECT_THAT(run.err(), ::testing::HasSubstr("MIC_NONE: "));
}

// With a sink only, recording goes on with system audio, the banner keeps its combined wording,
// and the missing mic must not raise MIC_NO_INPUT.
TEST(AudiotapE2E, SinkOnlyRecordsSystemAudioAndSaysSo) {
  auto pulse = startPulse({.sink = true, .mic = false});
  ASSERT_TRUE(pulse);
  ASSERT_TRUE(pulse->playTone(440, 20));
  TempDir dir;
  const auto wav = dir.file("o.wav");
  AudiotapRun run({"-o", wav}, pulse->clientEnv());
  ASSERT_TRUE(run.waitFor(kBanner, program_start_limit)) << run.err();
  std::this_thread::sleep_for(2s);
  run.interrupt();
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_THAT(run.err(), ::testing::HasSubstr("MIC_NONE: このパソコンにはマイクがありません。\n"));
  EXPECT_THAT(run.err(), ::testing::HasSubstr("   相手の声 (パソコンの音) だけを録音します。\n"));
  EXPECT_THAT(run.err(), ::testing::HasSubstr("録音中（システム音声 + マイク）"));
  EXPECT_EQ(countOf(run.err(), "MIC_NO_INPUT"), 0u);
  expectMono16k(wav);
  EXPECT_GT(toneShare(wavSamples(wav), 440, 8000), 0.5);
}

// After the sink is unloaded mid-run, recording continues with the mic alone, and the last second
// of the WAV must still be mostly the mic tone.
TEST(AudiotapE2E, SystemAudioLostWithMicContinuesWithTheMic) {
  auto pulse = startPulse();
  ASSERT_TRUE(pulse);
  ASSERT_TRUE(pulse->playTone(440, 20));
  pulse->feedMic(1000, 0.4f);
  TempDir dir;
  const auto wav = dir.file("l.wav");
  AudiotapRun run({"-o", wav}, pulse->clientEnv());
  ASSERT_TRUE(run.waitFor(kBanner, program_start_limit)) << run.err();
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(pulse->unloadSink());
  ASSERT_TRUE(run.waitFor("   以降はマイクのみで録音します。\n", base::testing::wait_limit)) << run.err();
  std::this_thread::sleep_for(2s);
  run.interrupt();
  EXPECT_EQ(run.wait(), 0) << run.err();
  EXPECT_THAT(run.err(), ::testing::HasSubstr("⚠️  システム音声キャプチャ停止 (録音の途中): "));
  EXPECT_THAT(run.err(), ::testing::Not(::testing::HasSubstr("録る音がありません")));
  const auto samples = wavSamples(wav);
  EXPECT_GT(toneShare(samples, 1000, samples.size() - 16000), 0.5);
}

// QUELLON_SCK_STEREO makes the WAV two-channel, with system audio on the left and mic on the
// right. With no mic and the sink gone, the run ends without a signal, exits 0, saves the stereo
// file with a silent right channel and removes the system spool.
TEST(AudiotapE2E, SystemAudioLostWithoutMicEndsByItselfAndSavesStereo) {
  auto pulse = startPulse({.sink = true, .mic = false});
  ASSERT_TRUE(pulse);
  ASSERT_TRUE(pulse->playTone(440, 20));
  TempDir dir;
  const auto wav = dir.file("e.wav");
  auto env = pulse->clientEnv();
  env["QUELLON_SCK_STEREO"] = "1";
  AudiotapRun run({"-o", wav}, env);
  ASSERT_TRUE(run.waitFor(kBanner, program_start_limit)) << run.err();
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(pulse->unloadSink());
  EXPECT_EQ(run.wait(base::testing::wait_limit), 0) << run.err();  // no signal: it ends on its own
  EXPECT_THAT(run.err(), ::testing::HasSubstr(
                             "\n   マイクも相手の声も録れなくなりました。録る音がありません。録音を終わります。\n"));
  EXPECT_THAT(run.err(), ::testing::HasSubstr(" samples (2ch: L=system R=mic)\n"));
  const auto bytes = testing::readBytes(wav);
  ASSERT_GT(bytes.size(), 44u + 16000 * 4);
  // A stereo frame is two 16-bit samples (4 bytes), hence dividing by 4 to get the frame count the
  // header holds.
  const auto header = wavHeader(2, static_cast<std::int64_t>((bytes.size() - 44) / 4), 16000);
  EXPECT_EQ(bytes.substr(0, 44), std::string(header.begin(), header.end()));
  const auto frames = wavSamples(wav);
  std::vector<std::int16_t> left, right;
  // Even indices are the left channel and odd indices the right.
  for (std::size_t i = 0; i + 1 < frames.size(); i += 2) {
    left.push_back(frames[i]);
    right.push_back(frames[i + 1]);
  }
  EXPECT_GT(toneShare(left, 440, 8000), 0.5);
  EXPECT_TRUE(std::all_of(right.begin(), right.end(), [](std::int16_t v) { return v == 0; }));
  EXPECT_FALSE(fs::exists(dir.file("e.sck-system.f32")));
}

TEST(AudiotapE2E, StopWhileTheSoundServerHangsEndsBeforeStart) {
  // A socket that takes connections but never answers: the start hangs.
  TempDir dir;
  const auto socketPath = dir.file("native");
  // The socket is bound and listening, but nothing ever calls accept, so a client's connect
  // completes through the backlog and then waits for a reply that never comes.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  const auto wav = dir.file("h.wav");
  AudiotapRun run({"-o", wav}, {{"PULSE_SERVER", "unix:" + socketPath}, {"PULSE_CLIENTCONFIG", dir.file("none")}});
  // No banner within 1.5 s confirms that the start is stuck.
  EXPECT_FALSE(run.waitFor(kBanner, 1500ms));
  // The server never answers, so an end at all shows that the stop did not
  // wait for it; the bound is only against a hang.
  run.interrupt();
  EXPECT_EQ(run.wait(base::testing::wait_limit), 0) << run.err();
  // The stop message must be the last stderr line, and no WAV may exist.
  EXPECT_THAT(run.err(),
              ::testing::EndsWith("\nSTOPPED_BEFORE_START: 録音が始まる前に停止しました (音声は保存していません)\n"));
  EXPECT_FALSE(fs::exists(wav));
  ::close(fd);
}

// ---- permission modes through the test double ----

struct PermissionCase {
  // A nullptr here maps to nullopt in the run's environment map.
  const char* auth;
  const char* grant;  // nullptr: the double's default
  std::vector<std::string> args;
  // Only a prefix is checked, because MIC_REQUEST_MS is followed by a measured time.
  std::string stdoutPrefix;
  int code;
};

TEST(AudiotapPermission, ModesAndExitCodes) {
  // "9" matches no status text, so it is parsed as the number 9 and printed as unknown. A request
  // while restricted reports MIC_REQUEST_MS=0 and exit code 3, a denied answer gives 2, and a
  // granted answer gives 0. Cases with no auth variable expect authorized.
  const std::vector<PermissionCase> cases = {
      {nullptr, nullptr, {"--mic-status", "-o", "x.wav"}, "MIC_AUTH_STATUS=authorized\n", 0},
      {nullptr, nullptr, {"--request-mic"}, "MIC_AUTH_STATUS=authorized\nMIC_ACCESS=granted\nMIC_REQUEST_MS=", 0},
      {"notDetermined", nullptr, {"--mic-status"}, "MIC_AUTH_STATUS=notDetermined\n", 0},
      {"restricted", nullptr, {"--mic-status"}, "MIC_AUTH_STATUS=restricted\n", 0},
      {"9", nullptr, {"--mic-status"}, "MIC_AUTH_STATUS=unknown\n", 0},
      {"restricted", nullptr, {"--request-mic"},
       "MIC_AUTH_STATUS=restricted\nMIC_ACCESS=restricted\nMIC_REQUEST_MS=0\n", 3},
      {"denied", nullptr, {"--request-mic"}, "MIC_AUTH_STATUS=denied\nMIC_ACCESS=denied\nMIC_REQUEST_MS=", 2},
      {"notDetermined", "denied", {"--request-mic"},
       "MIC_AUTH_STATUS=notDetermined\nMIC_ACCESS=denied\nMIC_REQUEST_MS=", 2},
      {"notDetermined", "granted", {"--request-mic"},
       "MIC_AUTH_STATUS=notDetermined\nMIC_ACCESS=granted\nMIC_REQUEST_MS=", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stdoutPrefix);
    TempDir dir;
    std::map<std::string, std::optional<std::string>> env;
    env["QUELLON_TEST_MIC_AUTH"] = c.auth ? std::optional<std::string>(c.auth) : std::nullopt;
    env["QUELLON_TEST_MIC_GRANT"] = c.grant ? std::optional<std::string>(c.grant) : std::nullopt;
    auto args = c.args;
    // The relative x.wav is replaced by a path inside the case's own folder, so the emptiness
    // check shows that --mic-status recorded nothing despite -o.
    for (auto& a : args)
      if (a == "x.wav") a = dir.file("x.wav");
    AudiotapRun run(args, env);
    EXPECT_EQ(run.wait(), c.code);
    EXPECT_TRUE(run.out().starts_with(c.stdoutPrefix)) << run.out();
    EXPECT_EQ(run.out().back(), '\n');
    // Permission modes print only on stdout; stderr must stay empty.
    EXPECT_TRUE(run.err().empty()) << run.err();
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

// With a data folder the double remembers the answer of a request, as a
// real system does, and the later status queries report it.
TEST(AudiotapPermission, TheAnswerOfARequestIsTheLaterStatus) {
  struct Case {
    const char* auth;
    const char* grant;
    int request_code;
    const char* status_after;
  };
  // An explicit grant overrides the starting status: denied then granted ends authorized, and
  // authorized then denied ends denied. With no grant, a denied status stays denied.
  const Case cases[] = {
      {"denied", "granted", 0, "MIC_AUTH_STATUS=authorized\n"},
      {"notDetermined", "granted", 0, "MIC_AUTH_STATUS=authorized\n"},
      {"notDetermined", "denied", 2, "MIC_AUTH_STATUS=denied\n"},
      {"authorized", "denied", 2, "MIC_AUTH_STATUS=denied\n"},
      {"denied", nullptr, 2, "MIC_AUTH_STATUS=denied\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.auth) + " " + (c.grant ? c.grant : "-"));
    TempDir data;
    std::map<std::string, std::optional<std::string>> env;
    env["QUELLON_TEST_MIC_AUTH"] = c.auth;
    env["QUELLON_TEST_MIC_GRANT"] = c.grant ? std::optional<std::string>(c.grant) : std::nullopt;
    env["QUELLON_DATA_DIR"] = data.path().string();
    // The three runs are separate processes that share only the data folder, where the double
    // keeps its answer file. The first run shows the fixed status and the last run shows the
    // remembered answer.
    AudiotapRun before({"--mic-status"}, env);
    EXPECT_EQ(before.wait(), 0);
    EXPECT_EQ(before.out(), std::string("MIC_AUTH_STATUS=") + c.auth + "\n");
    AudiotapRun request({"--request-mic"}, env);
    EXPECT_EQ(request.wait(), c.request_code) << request.out();
    AudiotapRun after({"--mic-status"}, env);
    EXPECT_EQ(after.wait(), 0);
    EXPECT_EQ(after.out(), c.status_after);
  }
}

// With a denied status, recording exits 2 and leaves the folder empty. stderr holds exactly the
// status line followed by the two-line denial message.
TEST(AudiotapPermission, RecordingRefusedWhenDenied) {
  TempDir dir;
  AudiotapRun run({"-o", dir.file("d.wav")}, {{"QUELLON_TEST_MIC_AUTH", "denied"}});
  EXPECT_EQ(run.wait(), 2);
  EXPECT_EQ(run.err(),
            "MIC_AUTH_STATUS=denied\n"
            "MIC_PERMISSION_DENIED: システムによりマイクへのアクセスが拒否されました。\n"
            "   システムの設定 > プライバシー > マイク > マイクの使用をオンにしてください。\n");
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace audiotap
