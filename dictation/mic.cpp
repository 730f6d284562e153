/*
 * Keeps one audio input open across takes and routes its chunks to whichever sink the latest
 * `begin` installed. The input's callback reaches the sink only through the shared slot it
 * captures, so swapping or clearing the sink needs no restart of the input. `force_close` empties
 * the slot and takes the recorder out under the inner lock, then drops it after releasing that
 * lock.
 */
#include "dictation/mic.hpp"

#include "dictation/contention.hpp"

namespace dictation::mic {

WarmMic::WarmMic(audio::OpenInput open_input) : open_input_(std::move(open_input)) {}

WarmMic::~WarmMic() { force_close(); }

base::Status<> WarmMic::begin(Sink sink, const shell::Shell& app) {
  std::unique_lock inner(inner_mutex_);
  // The contention check comes first, so a refused call touches neither the sink nor the
  // microphone.
  if (dictation_api::mic_contention(app).any()) return base::err(BLOCKED_BY_RECORDING);
  {
    // The old sink is destroyed under the slot's lock, after which no chunk
    // can reach it.
    std::lock_guard slot(sink_->mutex);
    sink_->sink = std::move(sink);
  }
  // Already open: only the sink changed.
  if (inner_.recorder) return base::ok_status();

  auto ctx = std::make_unique<audio::Ctx>();
  // The slot's shared_ptr is captured by value, so the callback keeps the slot alive on its own.
  ctx->deliver = [slot = sink_](std::string chunk, float level) {
    std::lock_guard lock(slot->mutex);
    if (slot->sink) slot->sink(std::move(chunk), level);
  };
  auto input = open_input_(*ctx);
  if (!input) {
    {
      std::lock_guard slot(sink_->mutex);
      sink_->sink = nullptr;
    }
    return base::err(input.error());
  }
  inner_.recorder.emplace(std::move(ctx), std::move(*input));
  return base::ok_status();
}

bool WarmMic::is_open() const {
  std::lock_guard inner(inner_mutex_);
  return inner_.recorder.has_value();
}

void WarmMic::force_close() {
  // Serialises closers: a second caller waits until the first has dropped its recorder.
  std::lock_guard close(close_lock_);
  std::optional<audio::Recorder> recorder;
  {
    std::lock_guard inner(inner_mutex_);
    {
      std::lock_guard slot(sink_->mutex);
      sink_->sink = nullptr;
    }
    recorder = std::move(inner_.recorder);
    inner_.recorder.reset();
  }
  recorder.reset();  // waits for the input to stop, holding only close_lock
}

}  // namespace dictation::mic
