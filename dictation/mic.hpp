#pragma once
// The engine's microphone. Opened when a take begins and closed when it ends;
// a microphone still open when a take begins is reused as it is, only its
// receiver (the sink) changes, so the take gets audio at once.
//
// Lock order: `close_lock`, then `inner`, then the sink slot. The input's
// callback takes only the sink slot, and a recorder is dropped (which waits
// for the input to stop) holding no lock the callback needs.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "dictation/audio.hpp"

namespace shell {
class Shell;
}

namespace dictation::mic {

// Receives each chunk and its level, on the input's thread, under the sink
// slot's lock: it must not block.
using Sink = std::function<void(std::string chunk, float level)>;

inline constexpr const char* BLOCKED_BY_RECORDING = "BLOCKED_BY_RECORDING";

class WarmMic {
 public:
  explicit WarmMic(audio::OpenInput open_input = audio::default_input());
  ~WarmMic();
  WarmMic(const WarmMic&) = delete;
  WarmMic& operator=(const WarmMic&) = delete;

  // Installs `sink` and opens the microphone when it is not open. Fails with
  // "BLOCKED_BY_RECORDING" (leaving an open microphone and its sink as they
  // are) while a recording has the microphone, or with the opening's message
  // (the sink slot is then empty and the microphone closed).
  base::Status<> begin(Sink sink, const shell::Shell& app);
  bool is_open() const;
  // Removes the sink and closes the microphone; after it returns no chunk
  // reaches any sink.
  void force_close();

 private:
  struct SinkSlot {
    std::mutex mutex;
    Sink sink;
  };
  struct Inner {
    std::optional<audio::Recorder> recorder;
  };

  audio::OpenInput open_input_;
  std::mutex close_lock_;
  mutable std::mutex inner_mutex_;
  Inner inner_;
  std::shared_ptr<SinkSlot> sink_ = std::make_shared<SinkSlot>();
};

}  // namespace dictation::mic
