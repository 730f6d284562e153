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
#include <mutex>

namespace platform::x11 {

// Announces `n` more injected key events (called before sending them);
// nothing is counted while no tap consumes them.
void expect_own_keys(std::uint32_t n);
// The tap calls this for each key event it sees: true (and one fewer
// expected) when the event is one of ours.
bool consume_own_key();
// A tap says when it starts consuming the count and when it stops; when the
// last one stops, what is still expected is forgotten.
void own_keys_consumer_started();
void own_keys_consumer_stopped();

namespace detail {
// The process's count, behind the functions above.
struct OwnKeys {
  std::mutex mutex;
  std::uint32_t consumers = 0;
  std::uint32_t pending = 0;
};
OwnKeys& own_keys();
}  // namespace detail

}  // namespace platform::x11
