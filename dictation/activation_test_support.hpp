#pragma once
// What the tests replace in an activation and what they count. Only a build
// with the test switches (QUELLON_TEST_HOOKS) has these; a release program
// keeps no seam in its activation.
#include <cstdint>
#include <functional>

#include "dictation/engine.hpp"

namespace dictation {

// Replaces the check whether the desktop lets us watch keys (nullptr: the
// real one again).
void use_trust_probe(std::function<bool()> probe);
// What each new engine is made with besides the activation's own parts
// (sounds, microphone); nullptr: the defaults.
void use_engine_parts(std::function<EngineParts()> make);
// Key taps installed by the activations' wait threads since start.
std::uint64_t taps_installed();

}  // namespace dictation
