#include "dictation/timing.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace dictation {

double time_scale() {
  const char* text = std::getenv("QUELLON_TEST_DICTATION_TIME_SCALE");
  if (text == nullptr || *text == '\0') return 1.0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(value) || value <= 0) return 1.0;
  return value;
}

std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) {
  const double scale = time_scale();
  if (scale == 1.0) return d;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) * scale));
}

std::chrono::steady_clock::time_point deadline_in(std::chrono::nanoseconds d) {
  return std::chrono::steady_clock::now() + scaled(d);
}

}  // namespace dictation
