#include "dictation/timing.hpp"

#include "base/clock.hpp"

namespace dictation {

double time_scale() { return base::time_scale_from_env("QUELLON_TEST_DICTATION_TIME_SCALE"); }

std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) { return base::scale_duration(d, time_scale()); }

std::chrono::steady_clock::time_point deadline_in(std::chrono::nanoseconds d) {
  return std::chrono::steady_clock::now() + scaled(d);
}

}  // namespace dictation
