#pragma once
// Key events that this process injects itself (the synthetic paste) must not
// be taken for the user's typing by the key tap. Injected X events carry no
// mark of their sender, and the test suites inject keys through the same
// device, so the injector announces how many events it is about to send and
// the tap lets exactly that many pass.
//
// The count is kept only while a tap consumes it: announced keys that no tap
// sees would otherwise wait in the count and later swallow the user's own
// keys once a tap runs.
#include <cstdint>

namespace platform::x11 {

// Announces `n` more injected key events (called before sending them);
// nothing is counted while no tap consumes them.
void expect_own_keys(std::uint32_t n);
// The tap calls this for each key event it sees: true (and one fewer
// expected) when the event is one of ours.
bool consume_own_key();
// How many are still expected.
std::uint32_t own_keys_pending();

// A tap says when it starts consuming the count and when it stops; when the
// last one stops, what is still expected is forgotten.
void own_keys_consumer_started();
void own_keys_consumer_stopped();

}  // namespace platform::x11
