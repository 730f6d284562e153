#pragma once
// Which processes are using the sound server right now: those with a running
// record stream (input in use) and those with a running playback stream
// (output in use), one entry per process. The meeting detector reads this
// list; the live source asks PulseAudio (also served by PipeWire's pulse
// server), a file-backed source stands in for it in tests.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/test_hooks.hpp"

namespace platform::meetings {

// One process as the sound server sees it.
struct AudioClientProcess {
  std::optional<std::int64_t> pid;   // absent when the client did not say
  std::optional<std::string> binary;  // the client's executable name, never empty
  bool running_input = false;         // has a record stream that is not corked
  bool running_output = false;        // has a playback stream that is not corked
};

class AudioClientSource {
 public:
  virtual ~AudioClientSource() = default;
  // The processes in the order the server first saw them. With
  // `only_running_input`, processes without a running record stream are left
  // out. nullopt when the list cannot be read (no server, no answer).
  virtual std::optional<std::vector<AudioClientProcess>> snapshot(bool only_running_input) = 0;
  // Whether the list can be read here at all.
  virtual bool supported() = 0;
};

// Names a JSON file that replaces the sound server (tests): an array of
// {"pid": n, "binary": "name", "input": bool, "output": bool}. The file is
// read anew for every snapshot, so a test can change what is "running"; a
// missing or malformed file reads as an unreadable list.
inline constexpr const char* fake_audio_clients_env = base::test_hooks::audio_clients_env;

// The PulseAudio source: one short connection per snapshot, bounded by
// `timeout` for connecting and for the answers.
std::unique_ptr<AudioClientSource> pulse_audio_clients(std::chrono::milliseconds timeout = std::chrono::seconds(2));
std::unique_ptr<AudioClientSource> file_audio_clients(std::filesystem::path file);
// The file source when the test variable names a file, else PulseAudio.
std::unique_ptr<AudioClientSource> audio_client_source();

}  // namespace platform::meetings
