#pragma once
// Which input device the recording uses: the system's default input when it
// is a usable physical device, else the best connected one by transport;
// noticing when the wanted device changes; and, for Bluetooth, keeping the
// device running until its rate has settled before the microphone starts.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture_helper/constants.hpp"
#include "platform/audio/pulse.hpp"

namespace audiotap {

class MicEngine;

constexpr std::uint32_t fourCC(const char (&s)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3]));
}

// Device ids are the server's source indices plus one: index 0 is a real
// source, while id 0 means "binding failed".
inline std::uint32_t deviceIdOfSource(std::uint32_t sourceIndex) { return sourceIndex + 1; }

struct MicCandidate {
  std::uint32_t id = 0;         // deviceIdOfSource of the source
  std::uint32_t transport = 0;  // four-character transport code
  std::string name;
};

// Lower is preferred; aggregate and virtual devices (999) are never chosen.
int micTransportPriority(std::uint32_t transport);

// The transport code of a source, from what the server says of it: monitors
// are virtual; bus and form factor give Bluetooth, USB, FireWire,
// Thunderbolt, built-in, HDMI; anything else (pipe or filter sources a user
// may choose as default) ranks as "other".
std::uint32_t micTransportOf(const platform::audio::SourceInfo& source);

struct MicChoice {
  MicCandidate mic;
  bool followsSystem = false;
};
std::optional<MicChoice> chooseMic(std::optional<std::uint32_t> systemInput,
                                   const std::vector<MicCandidate>& candidates);

struct ResolvedMic {
  std::uint32_t id = 0;
  bool followsSystem = false;
};
using MicResolver = std::function<std::optional<ResolvedMic>()>;

// The wanted device, re-resolved only when the default input or the binding
// changes, and a fallback choice also every `fallbackRecheckEvery` ticks.
class MicWantedCache {
 public:
  static constexpr int fallbackRecheckEvery = 10;
  std::optional<std::uint32_t> wanted(std::optional<std::uint32_t> systemInput, std::optional<std::uint32_t> bound,
                                      const MicResolver& resolve);

 private:
  std::optional<std::uint32_t> lastSystemInput_;
  std::optional<ResolvedMic> cached_;
  int sinceRead_ = 0;
};

// A disagreement between bound and wanted device must be seen on two
// consecutive ticks before it counts.
class MicInputSwitch {
 public:
  bool step(std::optional<std::uint32_t> bound, std::optional<std::uint32_t> wanted);

 private:
  int differs_ = 0;
};

class MicBinding {
 public:
  std::optional<std::uint32_t> get() const {
    std::lock_guard lock(mutex_);
    return id_;
  }
  void set(std::uint32_t id) {
    std::lock_guard lock(mutex_);
    id_ = id;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> id_;
};

// Keeps one device running (an open record stream that discards its data).
class MicHold {
 public:
  void hold(std::uint32_t device);
  void release();

 private:
  std::mutex mutex_;
  std::uint32_t device_ = 0;
  std::unique_ptr<platform::audio::RecordStream> proc_;
};

extern MicBinding micBinding;
extern MicHold micHold;

// True when the last `need` readings exist and equal the last one.
bool micRateSettled(const std::vector<std::optional<double>>& rates, int need = 4);

// ---- on the audio system ----

std::vector<MicCandidate> micCandidates();
std::optional<std::uint32_t> systemDefaultInputDeviceID();
// Prints the choice line unless quiet.
std::optional<ResolvedMic> resolveMic(bool quiet = false, const LogFn& log = logToStderr);
std::optional<double> micNominalSampleRate(std::uint32_t device);
void prepareMicDevice(double maxWait, const LogFn& log = logToStderr);
void applyPhysicalMicToEngine(MicEngine& engine, const LogFn& log = logToStderr);

// Text of a floating-point value as the log lines show it: 16000.0, 44100.0,
// 22050.5.
std::string floatText(double v);

}  // namespace audiotap
