/*
 * Applies the test time scale: scaled multiplies a duration by it, and deadline_in adds the scaled
 * duration to the steady clock's now.
 */
#include "dictation/timing.hpp"

#include "base/clock.hpp"
#include "base/test_hooks.hpp"

namespace dictation {

double time_scale() { return base::test_hooks::dictation_time_scale(); }

std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) { return base::scale_duration(d, time_scale()); }

std::chrono::steady_clock::time_point deadline_in(std::chrono::nanoseconds d) {
  return std::chrono::steady_clock::now() + scaled(d);
}

}  // namespace dictation
