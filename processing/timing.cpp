/*
 * Passes each duration through base::scale_duration with a factor from the test hooks: the time
 * scale for waits and the limit scale for success limits. wait_scaled sleeps the scaled time on
 * base::clock().
 */
#include "processing/timing.hpp"

#include "base/clock.hpp"
#include "base/test_hooks.hpp"

namespace processing {

double time_scale() { return base::test_hooks::processing_time_scale(); }

std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) { return base::scale_duration(d, time_scale()); }

void wait_scaled(std::chrono::nanoseconds d) { base::clock().sleep_for(scaled(d)); }

double limit_scale() { return base::test_hooks::processing_limit_scale(); }

std::chrono::nanoseconds scaled_limit(std::chrono::nanoseconds d) { return base::scale_duration(d, limit_scale()); }

}  // namespace processing
