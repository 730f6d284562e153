#pragma once
// The long waits of the upload and polling (seconds between attempts and
// polls, the polling deadline, the "lost track of input" window) are taken
// from the process clock (`base::clock()`), so an in-process test can drive
// them with a fake clock, and are multiplied by
// `QUELLON_TEST_PROCESSING_TIME_SCALE` (a test switch, base/test_hooks.hpp;
// default 1), so a test that runs the whole program can shrink them. The
// limits that decide whether a step succeeds (the polling deadline, the
// lost-input window, the processing program's run limits) follow
// `QUELLON_TEST_PROCESSING_LIMIT_SCALE` instead: shorter waits must never make
// a slow but healthy step fail.
#include <chrono>

namespace processing {

double time_scale();
// `d` times the time scale.
std::chrono::nanoseconds scaled(std::chrono::nanoseconds d);
// Waits `d` (scaled) on the process clock.
void wait_scaled(std::chrono::nanoseconds d);

double limit_scale();
// `d` times the limit scale.
std::chrono::nanoseconds scaled_limit(std::chrono::nanoseconds d);

}  // namespace processing
