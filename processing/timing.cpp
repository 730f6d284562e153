#include "processing/timing.hpp"

#include "base/clock.hpp"

namespace processing {

double time_scale() { return base::time_scale_from_env("QUELLON_TEST_PROCESSING_TIME_SCALE"); }

std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) { return base::scale_duration(d, time_scale()); }

void wait_scaled(std::chrono::nanoseconds d) { base::clock().sleep_for(scaled(d)); }

}  // namespace processing
