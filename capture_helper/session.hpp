#pragma once
// The recording: permission, system audio from the default output's monitor
// (unless microphone-only), the microphone, the banner, the 500 ms ticks that
// supervise it, and the stop that saves the WAV.
#include <semaphore>

#include "capture_helper/cli.hpp"
#include "capture_helper/spool.hpp"

namespace audiotap {

// Runs until a stop is requested, then saves and releases `done`. Exits the
// process itself with 2 when permission is refused and 4 when nothing can be
// recorded.
void runCaptureSession(const Options& options, MicPermission& permission, SampleSpool& systemSpool,
                       SampleSpool& micSpool, std::counting_semaphore<>& done);

}  // namespace audiotap
