#pragma once
// The network bounds of dictation (the session request's 8 s, the
// refinement deadlines, the stream's 5 s / 8 s / 1 s / 3600 s and the
// session-limit timer) run on real time, multiplied by
// `QUELLON_TEST_DICTATION_TIME_SCALE` (a test switch, base/test_hooks.hpp;
// default 1) so that a test need not wait for them. Messages always name the unscaled
// figures. Ages of sessions, tokens, cool-downs and the last dictation are
// read from the process clock (`base::clock()`), which tests can replace.
#include <chrono>

namespace dictation {

double time_scale();
std::chrono::nanoseconds scaled(std::chrono::nanoseconds d);
// Now plus `d` scaled, on the real steady clock.
std::chrono::steady_clock::time_point deadline_in(std::chrono::nanoseconds d);

}  // namespace dictation
