#pragma once
// Dictation's own microphone input, apart from the meeting recorder: 16 kHz
// mono signed 16-bit little-endian PCM in chunks of 1,280 bytes (40 ms), each
// delivered with a loudness level for the overlay's bars.
//
// The input is PulseAudio (a record stream on the default source, read on
// the client's event thread, which stands in for an input queue's callback),
// or — only when QUELLON_TEST_DICTATION_MIC_FILE names a file or FIFO, which
// the application never sets — that file read in real time, 1,280 bytes
// every 40 ms, for deterministic tests.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace dictation::audio {

inline constexpr std::size_t kChunkBytes = 1280;
inline constexpr unsigned kSampleRate = 16000;

// The level of a chunk: mean power of its samples in dBFS mapped linearly
// from -50 dB (0) to -10 dB (1), clamped. A trailing odd byte is not measured.
float level_of(std::string_view chunk);

// The input's user data; lives exactly as long as the input.
struct Ctx {
  // Forwards to the installed sink, or drops the chunk.
  std::function<void(std::string chunk, float level)> deliver;
  // True from opening until the recorder is dropped.
  std::atomic<bool> running{true};
};

// The input callback: copies the bytes, measures them and delivers both
// (nothing for an empty buffer or once `running` is false). Whether the
// input should go on feeding buffers (`running`).
bool on_input(Ctx& ctx, const void* data, std::size_t len);

// A running input. Destroying it stops the capture; no callback runs after
// the destructor returns.
class Input {
 public:
  virtual ~Input() = default;
};

// Opens an input that calls `on_input(ctx, ...)`; the error is the user's
// message naming the failed call and its code.
using OpenInput = std::function<base::Result<std::unique_ptr<Input>>(Ctx& ctx)>;

base::Result<std::unique_ptr<Input>> open_pulse_input(Ctx& ctx);
base::Result<std::unique_ptr<Input>> open_file_input(const std::filesystem::path& path, Ctx& ctx);
// The file input when QUELLON_TEST_DICTATION_MIC_FILE is set, else PulseAudio.
OpenInput default_input();

// The open input and its context: dropping it stops the capture (callbacks
// still in flight neither deliver nor go on), then releases the context.
class Recorder {
 public:
  Recorder(std::unique_ptr<Ctx> ctx, std::unique_ptr<Input> input);
  ~Recorder();
  Recorder(Recorder&&) = default;
  Recorder& operator=(Recorder&&) = default;

 private:
  std::unique_ptr<Ctx> ctx_;
  std::unique_ptr<Input> input_;
};

// The microphone authorisation status: 0 not determined, 1 restricted,
// 2 denied, 3 authorized. Linux has no such permission: always 3, unless the
// test double QUELLON_TEST_MIC_AUTH names another ("notDetermined",
// "restricted", "denied", "authorized" or a number; above 3 counts as 3).
int mic_permission();

}  // namespace dictation::audio
