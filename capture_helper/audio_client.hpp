#pragma once
// The program's one connection to the sound server.
#include <memory>

#include "platform/audio/pulse.hpp"

namespace audiotap {

// Connects on first use (and again after the server went away); nullptr when
// no server answers.
std::shared_ptr<platform::audio::PulseClient> audioClient();

}  // namespace audiotap
