/*
 * Formats a system clock instant as an RFC 3339 local time stamp: strftime writes the whole
 * seconds, then a trimmed fraction and a numeric offset are appended.
 */
#include "base/jsonl.hpp"

#include <ctime>

#include <fmt/format.h>

namespace base::jsonl {

std::string rfc3339_local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since_epoch = t.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto nanos = duration_cast<nanoseconds>(since_epoch - secs).count();
  if (nanos < 0) {  // before the epoch: borrow a second so the fraction is positive
    secs -= seconds(1);
    nanos += 1'000'000'000;
  }
  const std::time_t whole = static_cast<std::time_t>(secs.count());
  std::tm local{};
  ::localtime_r(&whole, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = stamp;
  if (nanos != 0) {
    // For example, 1'500'000 ns fails the millisecond test but passes the microsecond one, so
    // ".001500" is written.
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  // tm_gmtoff counts seconds east of UTC, so -19800 gives -330 minutes and is written "-05:30".
  const long offset_minutes = local.tm_gmtoff / 60;
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  out += fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return out;
}

}  // namespace base::jsonl
