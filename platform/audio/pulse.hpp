#pragma once
// Audio devices and record streams on PulseAudio (also served by PipeWire's
// pulse server). One client connection runs its own event thread; stream data
// and change notices are delivered on that thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace platform::audio {

// A capture source as the server describes it.
struct SourceInfo {
  std::uint32_t index = 0;
  std::string name;         // the server's source name
  std::string description;  // the human name
  bool monitor = false;     // the "what you hear" side of an output
  bool hardware = false;    // backed by a real device
  std::string bus;          // "device.bus": "usb", "bluetooth", "pci", ...
  std::string formFactor;   // "device.form_factor": "internal", "headset", ...
  std::string deviceClass;  // "device.class": "sound", "monitor", "filter", ...
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
};

struct ServerInfo {
  std::string defaultSink;    // empty when there is none
  std::string defaultSource;  // empty when there is none
};

struct Format {
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  bool operator==(const Format&) const = default;
};

enum class Change { sourceAdded, sourceRemoved, sourceChanged, sinkAdded, sinkRemoved, sinkChanged, server };

struct RecordOptions {
  std::string source;            // source name
  std::optional<Format> format;  // nullopt: the source's own rate and channels
  std::uint32_t fragmentFrames = 1024;
  std::string streamName = "record";
  // Interleaved float samples; called on the client's event thread.
  std::function<void(const float* samples, std::size_t frames, Format format)> onData;
  // The stream ended by itself (device gone, server gone); event thread.
  std::function<void(const std::string& reason)> onEnd;
};

class PulseClient;

// A record stream the server may not move to another device: when its source
// goes away the stream ends instead of silently following the default.
class RecordStream {
 public:
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;
  bool running() const;
  Format format() const;
  // Disconnects; no callback runs after this returns.
  void stop();

 private:
  friend class PulseClient;
  struct Impl;
  explicit RecordStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class PulseClient {
 public:
  // Connects to the server named by the environment (PULSE_SERVER) or the
  // user's default one; never starts a server.
  static base::Result<std::shared_ptr<PulseClient>> connect(const std::string& appName);
  ~PulseClient();
  PulseClient(const PulseClient&) = delete;
  PulseClient& operator=(const PulseClient&) = delete;

  bool connected() const;
  base::Result<std::vector<SourceInfo>> sources();
  base::Result<ServerInfo> server();
  // The monitor source of a sink.
  base::Result<std::string> sinkMonitor(const std::string& sinkName);
  // Device and default changes; called on the event thread with the index of
  // the device concerned. Replaces an earlier handler; empty to clear.
  void onChange(std::function<void(Change, std::uint32_t index)> handler);
  // Opens a record stream and waits until it runs or fails.
  base::Result<std::unique_ptr<RecordStream>> record(RecordOptions options);

  struct Impl;

 private:
  explicit PulseClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace platform::audio
