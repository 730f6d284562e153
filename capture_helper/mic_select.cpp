/*
 * Picks the input device and keeps it running. Pure rules rank sources by transport, choose the
 * system default when it is usable or else the best-ranked source, cache that choice, and ask for
 * two ticks of disagreement before switching. The functions that query the sound server list
 * sources as candidates, resolve the choice, and, for Bluetooth, hold a record stream open until
 * the rate reads steady. micBinding records the device the engine was bound to, with
 * kMicBindFailed (0) when resolving failed.
 */
#include "capture_helper/mic_select.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "base/clock.hpp"
#include "capture_helper/audio_client.hpp"
#include "capture_helper/mic_tap.hpp"

namespace audiotap {

// Shared between threads behind their own mutexes; micBinding is written by
// applyPhysicalMicToEngine, and micHold's stream is opened and closed by prepareMicDevice.
MicBinding micBinding;
MicHold micHold;

// Unlisted codes, including "othr", rank 50: below every named hardware transport, but still
// usable, unlike 999.
int micTransportPriority(std::uint32_t transport) {
  switch (transport) {
    case fourCC("blue"):
    case fourCC("blea"):
      return 1;
    case fourCC("usb "):
      return 2;
    case fourCC("1394"):
    case fourCC("thun"):
      return 3;
    case fourCC("bltn"):
      return 4;
    case fourCC("dprt"):
    case fourCC("hdmi"):
      return 5;
    case fourCC("grup"):
    case fourCC("fgrp"):
    case fourCC("virt"):
      return 999;
    default:
      return 50;
  }
}

std::uint32_t micTransportOf(const platform::audio::SourceInfo& s) {
  // The checks run in order: monitors first, then bus, then HDMI by name, then built-in. A PCI
  // source named with "hdmi" therefore ranks 5, not 4.
  if (s.monitor || s.deviceClass == "monitor") return fourCC("virt");
  if (s.bus == "bluetooth") return fourCC("blue");
  if (s.bus == "usb") return fourCC("usb ");
  if (s.bus == "firewire" || s.bus == "ieee1394") return fourCC("1394");
  if (s.bus == "thunderbolt") return fourCC("thun");
  if (s.name.find("hdmi") != std::string::npos && s.hardware) return fourCC("hdmi");
  if (s.formFactor == "internal" || (s.hardware && (s.bus == "pci" || s.bus == "isa" || s.bus == "platform")))
    return fourCC("bltn");
  return fourCC("othr");
}

// Sources ranked 999 are removed first, so a virtual default can never be followed; the default is
// taken only when it is still among the usable sources.
std::optional<MicChoice> chooseMic(std::optional<std::uint32_t> systemInput,
                                   const std::vector<MicCandidate>& candidates) {
  std::vector<MicCandidate> usable;
  for (const auto& c : candidates)
    if (micTransportPriority(c.transport) != 999) usable.push_back(c);
  if (usable.empty()) return std::nullopt;
  if (systemInput) {
    for (const auto& c : usable)
      if (c.id == *systemInput) return MicChoice{c, true};
  }
  // stable: the earliest listed wins among equals
  const auto best = std::min_element(usable.begin(), usable.end(), [](const auto& a, const auto& b) {
    return micTransportPriority(a.transport) < micTransportPriority(b.transport);
  });
  return MicChoice{*best, false};
}

// sinceRead_ counts calls since the last resolve. The cache is reused only when the default is
// unchanged, a bound id equals the cached id, and either the choice follows the system or fewer
// than ten calls have passed.
std::optional<std::uint32_t> MicWantedCache::wanted(std::optional<std::uint32_t> systemInput,
                                                    std::optional<std::uint32_t> bound, const MicResolver& resolve) {
  sinceRead_ += 1;
  if (cached_ && lastSystemInput_ == systemInput && bound && *bound == cached_->id &&
      (cached_->followsSystem || sinceRead_ < fallbackRecheckEvery))
    return cached_->id;
  lastSystemInput_ = systemInput;
  cached_ = resolve();
  sinceRead_ = 0;
  // A failed resolve leaves cached_ empty, so the next call resolves again.
  if (!cached_) return std::nullopt;
  return cached_->id;
}

// A missing id on either side resets the count just as agreement does. Two consecutive
// disagreements return true and reset the count, so a lasting one fires on every second tick.
bool MicInputSwitch::step(std::optional<std::uint32_t> bound, std::optional<std::uint32_t> wanted) {
  if (!bound || !wanted || *bound == *wanted) {
    differs_ = 0;
    return false;
  }
  differs_ += 1;
  if (differs_ > 1) {
    differs_ = 0;
    return true;
  }
  return false;
}

// With need 0 the window is empty and only the last reading must exist; a size below need is
// rejected before the iterator arithmetic.
bool micRateSettled(const std::vector<std::optional<double>>& rates, int need) {
  if (rates.empty() || !rates.back()) return false;
  if (static_cast<int>(rates.size()) < need) return false;
  for (auto it = rates.end() - need; it != rates.end(); ++it)
    if (!*it || **it != *rates.back()) return false;
  return true;
}

std::string floatText(double v) {
  char buf[64];
  // Finite whole values below 1e15 print with one decimal place, e.g. 16000 as "16000.0".
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) {
    std::snprintf(buf, sizeof buf, "%.1f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.17g", v);
    // shortest text that reads back the same
    for (int p = 1; p <= 17; ++p) {
      std::snprintf(buf, sizeof buf, "%.*g", p, v);
      if (std::strtod(buf, nullptr) == v) break;
    }
  }
  return buf;
}

// ---- on the audio system ----

namespace {

// Finds the source by mapping each index through deviceIdOfSource. It returns nullopt when there
// is no client, when listing fails, or when no index matches.
std::optional<platform::audio::SourceInfo> sourceOfDevice(std::uint32_t device) {
  auto client = audioClient();
  if (!client) return std::nullopt;
  auto list = client->sources();
  if (!list) return std::nullopt;
  for (const auto& s : *list)
    if (deviceIdOfSource(s.index) == device) return s;
  return std::nullopt;
}

}  // namespace

// Sources with zero channels are skipped, while monitors stay in the list; chooseMic drops them
// through rank 999. The description is preferred as the name, then the source name, then
// "(unknown)".
std::vector<MicCandidate> micCandidates() {
  std::vector<MicCandidate> out;
  auto client = audioClient();
  if (!client) return out;
  auto list = client->sources();
  if (!list) return out;
  for (const auto& s : *list) {
    if (s.channels == 0) continue;
    const auto& name = !s.description.empty() ? s.description : s.name;
    out.push_back({deviceIdOfSource(s.index), micTransportOf(s), name.empty() ? "(unknown)" : name});
  }
  return out;
}

// The server names its default source by name, so the id comes from finding that name in the
// source list; an empty name or no match gives nullopt.
std::optional<std::uint32_t> systemDefaultInputDeviceID() {
  auto client = audioClient();
  if (!client) return std::nullopt;
  auto server = client->server();
  if (!server || server->defaultSource.empty()) return std::nullopt;
  auto list = client->sources();
  if (!list) return std::nullopt;
  for (const auto& s : *list)
    if (s.name == server->defaultSource) return deviceIdOfSource(s.index);
  return std::nullopt;
}

// Runs chooseMic on live server data and, unless quiet, logs the name, id, rank and which rule
// chose it.
std::optional<ResolvedMic> resolveMic(bool quiet, const LogFn& log) {
  const auto choice = chooseMic(systemDefaultInputDeviceID(), micCandidates());
  if (!choice) return std::nullopt;
  if (!quiet) {
    const char* reason = choice->followsSystem ? "PulseAudio で選ばれている入力"
                                               : "PulseAudio の既定の入力が仮想の機器か無いため、つながっているマイクから選んだ";
    log("  候補マイク選定: " + choice->mic.name + " [id:" + std::to_string(choice->mic.id) +
        ", priority:" + std::to_string(micTransportPriority(choice->mic.transport)) + "] (" + reason + ")\n");
  }
  return ResolvedMic{choice->mic.id, choice->followsSystem};
}

std::optional<double> micNominalSampleRate(std::uint32_t device) {
  const auto s = sourceOfDevice(device);
  // A reported rate of 0 is treated as no reading, so micRateSettled cannot count it.
  if (!s || s->rate == 0) return std::nullopt;
  return static_cast<double>(s->rate);
}

// Holding the device already held does nothing. Otherwise the old stream is stopped first; device_
// is set only after the new stream opens, so a failure leaves nothing held and the next call tries
// again.
void MicHold::hold(std::uint32_t device) {
  std::lock_guard lock(mutex_);
  if (proc_ && device_ == device) return;
  if (proc_) proc_->stop();
  proc_.reset();
  device_ = 0;
  auto client = audioClient();
  const auto source = sourceOfDevice(device);
  if (!client || !source) return;
  platform::audio::RecordOptions options;
  options.source = source->name;
  options.streamName = "audiotap hold";
  // The callback discards the data; the open stream exists only to keep the device running.
  options.onData = [](const float*, std::size_t, platform::audio::Format) {};
  auto stream = client->record(std::move(options));
  if (!stream) return;
  proc_ = std::move(*stream);
  device_ = device;
}

void MicHold::release() {
  std::lock_guard lock(mutex_);
  if (proc_) proc_->stop();
  proc_.reset();
  device_ = 0;
}

// Acts only when the chosen device ranks 1 (the Bluetooth codes); any other choice releases the
// hold. It polls the rate every 100 ms for max(1, maxWait × 10) tries, e.g. 25 tries for 2.5 s,
// and stops once four readings in a row are equal. The hold stays open on return.
void prepareMicDevice(double maxWait, const LogFn& log) {
  const auto choice = chooseMic(systemDefaultInputDeviceID(), micCandidates());
  if (!choice) return;
  if (micTransportPriority(choice->mic.transport) != 1) {
    micHold.release();
    return;
  }
  const double t0 = micClock();
  micHold.hold(choice->mic.id);
  std::vector<std::optional<double>> readings;
  const int tries = std::max(1, static_cast<int>(maxWait * 10));
  for (int i = 0; i < tries; ++i) {
    readings.push_back(micNominalSampleRate(choice->mic.id));
    if (micRateSettled(readings, 4)) break;
    // No sleep after the last try, so 25 tries sleep at most 2.4 s.
    if (i + 1 < tries) base::clock().sleep_for(std::chrono::milliseconds(100));
  }
  // The line is logged only when the last reading exists, whether or not it settled.
  if (!readings.empty() && readings.back()) {
    char elapsed[32];
    std::snprintf(elapsed, sizeof elapsed, "%.1f", micClock() - t0);
    log("  Bluetooth のマイクを使い始めの形式にしました: " + floatText(*readings.back()) + "Hz (" + elapsed +
        " 秒)\n");
  }
}

// On failure the engine is given no device and the binding is recorded as kMicBindFailed.
// MicInputSwitch treats that as a bound id, so a wanted device that differs on two ticks still
// triggers a switch.
void applyPhysicalMicToEngine(MicEngine& engine, const LogFn& log) {
  const auto r = resolveMic(false, log);
  if (!r) {
    log("⚠️  物理マイクの解決に失敗。PulseAudio の既定の入力にフォールバックします。\n");
    engine.setCurrentDevice(std::nullopt);
    micBinding.set(kMicBindFailed);
    return;
  }
  engine.setCurrentDevice(r->id);
  log("✓ 録音ストリームを物理マイク [id:" + std::to_string(r->id) + "] にバインドしました\n");
  micBinding.set(r->id);
}

}  // namespace audiotap
