// Device choice, restart rules and conversion: plain values, no sound server.
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "capture_helper/cli.hpp"
#include "capture_helper/mic_select.hpp"
#include "capture_helper/mic_tap.hpp"

namespace audiotap {
namespace {

// Transport codes built from the same four-character tags that micTransportPriority switches on;
// "othr" matches no case and ranks 50.
const std::uint32_t kBuiltIn = fourCC("bltn"), kUsb = fourCC("usb "), kBlue = fourCC("blue"),
                    kVirtual = fourCC("virt"), kAggregate = fourCC("grup"), kOther = fourCC("othr");

// Each row names a system default and a candidate list. Example: default 7 is virtual (999), so it
// is dropped; of built-in (4) and USB (2), USB id 2 wins, and followsSystem is false.
TEST(ChooseMic, Table) {
  struct Case {
    const char* name;
    std::optional<std::uint32_t> systemInput;
    std::vector<MicCandidate> candidates;
    std::optional<std::uint32_t> chosen;
    bool followsSystem;
  };
  const std::vector<Case> cases = {
      {"virtual default: best connected by transport", 7, {{7, kVirtual, "v"}, {1, kBuiltIn, "b"}, {2, kUsb, "u"}},
       2, false},
      {"physical default is honoured over a better transport", 1, {{1, kBuiltIn, "b"}, {3, kBlue, "bt"}}, 1, true},
      {"two Bluetooth, neither default: first listed", std::nullopt, {{4, kBlue, "a"}, {5, kBlue, "b"}}, 4, false},
      {"only aggregate and virtual", 7, {{7, kVirtual, "v"}, {8, kAggregate, "g"}}, std::nullopt, false},
      {"pipe or filter source as default counts", 9, {{1, kBuiltIn, "b"}, {9, kOther, "pipe"}}, 9, true},
      {"default gone", 42, {{1, kOther, "o"}, {2, kBuiltIn, "b"}}, 2, false},
      {"no devices", 1, {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = chooseMic(c.systemInput, c.candidates);
    ASSERT_EQ(r.has_value(), c.chosen.has_value());
    if (r) {
      EXPECT_EQ(r->mic.id, *c.chosen);
      EXPECT_EQ(r->followsSystem, c.followsSystem);
    }
  }
}

// Each row builds a SourceInfo and checks the rank that micTransportOf and micTransportPriority
// give together.
TEST(MicTransport, FromServerProperties) {
  using platform::audio::SourceInfo;
  struct Case {
    SourceInfo source;
    int priority;
  };
  // The name defaults to one without "hdmi", so only the explicit name in one row reaches the HDMI
  // rule.
  auto src = [](bool monitor, bool hardware, std::string bus, std::string form, std::string cls,
                std::string name = "alsa_input.x") {
    SourceInfo s;
    s.monitor = monitor;
    s.hardware = hardware;
    s.bus = std::move(bus);
    s.formFactor = std::move(form);
    s.deviceClass = std::move(cls);
    s.name = std::move(name);
    return s;
  };
  const std::vector<Case> cases = {
      {src(true, false, "", "", "monitor"), 999},
      {src(false, false, "", "", "monitor"), 999},
      {src(false, true, "bluetooth", "headset", "sound"), 1},
      {src(false, true, "usb", "headset", "sound"), 2},
      {src(false, true, "firewire", "", "sound"), 3},
      {src(false, true, "pci", "internal", "sound"), 4},
      {src(false, true, "pci", "", "sound"), 4},
      {src(false, true, "pci", "", "sound", "alsa_input.pci-0000_01_00.1.hdmi-stereo"), 5},
      {src(false, false, "", "", "", "vmic"), 50},
      {src(false, false, "", "", "filter", "echo-cancel-source"), 50},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(micTransportPriority(micTransportOf(cases[i].source)), cases[i].priority) << "case " << i;
}

// A followed choice is kept for as long as the default and the binding agree with the cache. A
// fallback choice is resolved again once ten calls have passed.
TEST(MicWantedCache, FollowedChoiceIsKeptFallbackRecheckedEveryTenTicks) {
  int resolves = 0;
  MicWantedCache followed;
  auto follow = [&] {
    ++resolves;
    return std::optional<ResolvedMic>(ResolvedMic{5, true});
  };
  EXPECT_EQ(followed.wanted(5, 5, follow), 5u);
  // These 30 calls reuse the cache because followsSystem is true, even though sinceRead_ goes well
  // past 10.
  for (int i = 0; i < 30; ++i) followed.wanted(5, 5, follow);
  EXPECT_EQ(resolves, 1);
  followed.wanted(6, 5, follow);  // the default changed
  EXPECT_EQ(resolves, 2);
  followed.wanted(6, 0, follow);  // the binding differs from the cache
  EXPECT_EQ(resolves, 3);

  int fallbackResolves = 0;
  MicWantedCache fallback;
  auto pick = [&] {
    ++fallbackResolves;
    return std::optional<ResolvedMic>(ResolvedMic{2, false});
  };
  std::vector<int> resolvedAt;
  // Call 1 resolves and zeroes the counter; calls 2 to 10 raise it to 9, still below 10. Call 11
  // reaches 10 and resolves again, and so does call 21, giving {1, 11, 21}.
  for (int call = 1; call <= 21; ++call) {
    const int before = fallbackResolves;
    fallback.wanted(7, 2, pick);
    if (fallbackResolves != before) resolvedAt.push_back(call);
  }
  EXPECT_EQ(resolvedAt, (std::vector<int>{1, 11, 21}));
}

// Each script is one switch driven tick by tick; an expected true is the moment a switch would be
// made.
TEST(MicInputSwitch, NeedsTwoConsecutiveDisagreements) {
  struct Tick {
    std::optional<std::uint32_t> bound, wanted;
    bool expected;
  };
  const std::vector<std::vector<Tick>> scripts = {
      {{1, 2, false}, {1, 2, true}, {1, 2, false}, {1, 2, true}},
      {{1, 2, false}, {2, 2, false}, {1, 2, false}},
      {{1, std::nullopt, false}, {1, 2, false}, {std::nullopt, 2, false}, {1, 2, false}},
      {{kMicBindFailed, 4, false}, {kMicBindFailed, 4, true}},
  };
  for (std::size_t s = 0; s < scripts.size(); ++s) {
    MicInputSwitch sw;
    for (std::size_t t = 0; t < scripts[s].size(); ++t)
      EXPECT_EQ(sw.step(scripts[s][t].bound, scripts[s][t].wanted), scripts[s][t].expected)
          << "script " << s << " tick " << t;
  }
}

TEST(MicRateSettled, Readings) {
  using R = std::vector<std::optional<double>>;
  // Only three readings, fewer than the default need of four.
  EXPECT_FALSE(micRateSettled(R{24000, 24000, 16000}));
  // The last four are 24000, 16000, 16000, 16000, so they are not all equal.
  EXPECT_FALSE(micRateSettled(R{24000, 24000, 16000, 16000, 16000}));
  EXPECT_TRUE(micRateSettled(R{24000, 24000, 16000, 16000, 16000, 16000}));
  EXPECT_FALSE(micRateSettled(R{16000, std::nullopt, 16000, 16000}));
  EXPECT_FALSE(micRateSettled(R{}));
  // With need 0, only the last reading has to exist.
  EXPECT_TRUE(micRateSettled(R{8000}, 0));
  EXPECT_FALSE(micRateSettled(R{std::nullopt}, 0));
}

TEST(MicGapSamples, Table) {
  // (100.5 − 100.0 − 0.085) × 16000 = 0.415 × 16000 = 6640 samples.
  EXPECT_EQ(micGapSamples(100.0, 100.5, 0.085), 6640);
  // 0.1 − 0.085 leaves 15 ms, which is below the 20 ms that the last row's comment names, so no
  // gap is filled.
  EXPECT_EQ(micGapSamples(100.0, 100.1, 0.085), 0);
  // Five hours would be about 288 million samples; the expected 172,800,000 is kMaxMicGapSeconds ×
  // kSampleRate (10800 × 16000), the cap.
  EXPECT_EQ(micGapSamples(0.0, 5 * 3600.0, 0.085), 172800000);
  EXPECT_EQ(micGapSamples(10.0, 10.0, 0.1), 0);
  EXPECT_EQ(micGapSamples(10.0, 10.02, 0.0), 0);  // not above 20 ms
}

// The expected waits shrink as the elapsed time grows: 2.5 s at zero, 2.0 s after one second, and
// none from 2.81 s on.
TEST(MicStartPrepareWait, Budget) {
  EXPECT_EQ(micStartPrepareWait(0), 2.5);
  EXPECT_DOUBLE_EQ(*micStartPrepareWait(1.0), 2.0);
  EXPECT_FALSE(micStartPrepareWait(2.81));
  EXPECT_FALSE(micStartPrepareWait(3.5));
}

// Drives MicWatch over a schedule of ticks with an injected time.
struct WatchRun {
  // Holds the watch and its pulse across ticks and records the time of each restart, stop and
  // resume report.
  MicWatch watch;
  MicPulse pulse{0};
  std::vector<std::pair<double, std::string>> restarts;
  std::vector<double> stopped, resumed;
  // now is injected, so the schedules below run without real time passing; changed is the
  // device-change flag passed to step.
  void tick(double now, bool running, bool changed = false) {
    const auto s = watch.step(changed, running, pulse, now);
    if (s.restart) restarts.emplace_back(now, *s.restart);
    if (s.stopped) stopped.push_back(now);
    if (s.resumed) resumed.push_back(now);
  }
  std::vector<double> restartTimes() const {
    std::vector<double> t;
    for (const auto& r : restarts) t.push_back(r.first);
    return t;
  }
};

TEST(MicWatch, QuietRunningEngineRestartsAfterThreeSeconds) {
  WatchRun run;
  run.pulse.beat(10);
  // The last audio was at 10 and ticks come every 0.5 s; the one restart comes at 13.0, three
  // seconds after that beat.
  for (double t = 10.5; t <= 13.0; t += 0.5) run.tick(t, true);
  ASSERT_EQ(run.restarts.size(), 1u);
  EXPECT_EQ(run.restarts[0], (std::pair<double, std::string>{13.0, "音が 3 秒届いていない"}));
}

TEST(MicWatch, StoppedEngineNeverBeatenBacksOff) {
  WatchRun run;
  // Never beaten and not running: the first restart is at 3.0, then the spacing doubles from 5 s
  // and stops growing at 60 s, and a stop is reported once, at 8.0.
  for (double t = 0.5; t <= 200; t += 0.5) run.tick(t, false);
  ASSERT_GE(run.restarts.size(), 6u);
  EXPECT_EQ(run.restarts[0].second, "エンジンが止まっている");
  EXPECT_EQ(run.restartTimes()[0], 3.0);
  std::vector<double> spacing;
  for (std::size_t i = 1; i < 6; ++i) spacing.push_back(run.restarts[i].first - run.restarts[i - 1].first);
  EXPECT_EQ(spacing, (std::vector<double>{5, 10, 20, 40, 60}));
  EXPECT_EQ(run.stopped, (std::vector<double>{8.0}));
}

TEST(MicWatch, RunningEngineSilentBackOffAndAudioResetsIt) {
  WatchRun run;
  run.pulse.beat(0);
  // Audio came only at 0, so restarts fall at 3, 13, 33 and 73, with spacing 10, 20 and 40.
  for (double t = 0.5; t <= 80; t += 0.5) run.tick(t, true);
  EXPECT_EQ(run.restartTimes(), (std::vector<double>{3, 13, 33, 73}));
  // Audio after the last restart resets the spacing to 10 s: 3 s of quiet
  // after the beat at 74 are not enough, 10 s since the restart at 73 are.
  run.pulse.beat(74);
  run.restarts.clear();
  for (double t = 80.5; t <= 100; t += 0.5) run.tick(t, true);
  EXPECT_EQ(run.restartTimes(), (std::vector<double>{83, 93}));
}

TEST(MicWatch, BurstLimitAppliesToDeviceChanges) {
  WatchRun run;
  double t = 0;
  // Six change restarts, each after audio came back.
  for (int i = 0; i < 6; ++i) {
    t += 3;
    run.pulse.beat(t - 0.1);
    run.tick(t, true, true);
  }
  ASSERT_EQ(run.restarts.size(), 6u);
  EXPECT_EQ(run.watch.burstInterval(t), 10);
  run.pulse.beat(t + 1);
  run.tick(t + 5, true, true);
  EXPECT_EQ(run.restarts.size(), 6u);
  run.tick(t + 10, true, true);
  ASSERT_EQ(run.restarts.size(), 7u);
  EXPECT_EQ(run.restarts.back().second, "機器の構成が変わった");
  EXPECT_EQ(run.watch.burstInterval(t + 10), 20);
}

TEST(MicWatch, StoppedAfterEightSecondsResumedWithinTwo) {
  WatchRun run;
  run.pulse.beat(1);
  // The last beat is at 1, and the stop is reported at 9.0, eight seconds later. The beat at 12.2
  // gives a resume at the next tick, 12.5, and no second stop follows.
  for (double t = 1.5; t <= 12; t += 0.5) run.tick(t, true);
  EXPECT_EQ(run.stopped, (std::vector<double>{9.0}));
  run.pulse.beat(12.2);
  run.tick(12.5, true);
  run.tick(13.0, true);
  EXPECT_EQ(run.resumed, (std::vector<double>{12.5}));
  EXPECT_EQ(run.stopped.size(), 1u);
}

TEST(MicConverter, ResamplesDownmixesAndReportsFormatChangesOnce) {
  std::string log;
  MicConverter converter([&](const std::string& s) { log += s; });
  std::vector<float> out;
  auto sink = [&](std::span<const float> s) { out.insert(out.end(), s.begin(), s.end()); };
  // One second of a 1 kHz tone at 48 kHz stereo, in 4096-frame buffers.
  std::vector<float> stereo(48000 * 2);
  for (int i = 0; i < 48000; ++i) {
    const float v = 0.5f * static_cast<float>(std::sin(2 * M_PI * 1000 * i / 48000.0));
    stereo[2 * i] = v;
    stereo[2 * i + 1] = v;
  }
  for (int at = 0; at < 48000; at += 4096) {
    const int n = std::min(4096, 48000 - at);
    converter.convert(stereo.data() + 2 * at, static_cast<std::size_t>(n), {48000, 2}, sink);
  }
  // The first format seen produces no MIC_FORMAT_CHANGED line; only the change to 16 kHz mono that
  // follows is logged, once.
  EXPECT_EQ(log, "");
  EXPECT_NEAR(static_cast<double>(out.size()), 16000, 500);  // the resampler holds back its delay
  double sum = 0;
  // The first 2000 output samples are skipped so that the resampler's start-up does not count
  // toward the RMS.
  for (std::size_t i = 2000; i < out.size(); ++i) sum += out[i] * out[i];
  EXPECT_NEAR(std::sqrt(sum / static_cast<double>(out.size() - 2000)), 0.5 / std::sqrt(2.0), 0.01);

  out.clear();
  std::vector<float> mono16(1600, 0.25f);
  converter.convert(mono16.data(), mono16.size(), {16000, 1}, sink);
  converter.convert(mono16.data(), mono16.size(), {16000, 1}, sink);
  EXPECT_EQ(log, "\nMIC_FORMAT_CHANGED: 16000.0Hz 1ch\n");
  EXPECT_EQ(out.size(), 3200u);  // 16 kHz mono passes through
  EXPECT_EQ(out[0], 0.25f);
  // A zero rate is unusable; its samples are dropped, so the output stays at 3200.
  converter.convert(mono16.data(), mono16.size(), {0, 1}, sink);  // unusable: dropped
  EXPECT_EQ(out.size(), 3200u);
}

TEST(FloatText, AsTheLinesShowIt) {
  // Whole values get one decimal place; 22050.5 comes from the shortest precision that reads back
  // the same value.
  EXPECT_EQ(floatText(16000), "16000.0");
  EXPECT_EQ(floatText(0), "0.0");
  EXPECT_EQ(floatText(22050.5), "22050.5");
}

// Each row gives the arguments and the Options expected from them; the last mode flag given wins.
TEST(ParseArguments, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    bool micOnly;
    std::string mode;
  };
  const std::vector<Case> cases = {
      {{}, "meeting.wav", false, "record"},
      {{"-o", "a.wav", "--output", "b.wav"}, "b.wav", false, "record"},
      {{"--mic-only", "-o"}, "meeting.wav", true, "record"},
      {{"-o", "x.wav", "--mic-status"}, "x.wav", false, "micStatus"},
      {{"--mic-status", "-o", "x.wav", "--bogus"}, "x.wav", false, "micStatus"},
      {{"--mic-status", "--request-mic"}, "meeting.wav", false, "requestMic"},
      {{"--request-mic", "--mic-status"}, "meeting.wav", false, "micStatus"},
      {{"-o", "--mic-only"}, "--mic-only", false, "record"},
  };
  for (const auto& c : cases) {
    const auto o = parseArguments(c.args);
    EXPECT_EQ(o.outputPath, c.output);
    EXPECT_EQ(o.micOnly, c.micOnly);
    EXPECT_EQ(o.runMode, c.mode);
  }
}

}  // namespace
}  // namespace audiotap
