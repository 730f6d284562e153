#pragma once
// The time stamp every line of the JSON Lines logs in the data folder carries.
#include <chrono>
#include <string>

namespace base::jsonl {

// `t` in local time as RFC 3339 with the numeric offset ("+09:00", never "Z"):
// seconds, then a fraction only when it is not zero, in 3, 6 or 9 digits
// (the fewest that show every non-zero digit).
std::string rfc3339_local(std::chrono::system_clock::time_point t);

}  // namespace base::jsonl
