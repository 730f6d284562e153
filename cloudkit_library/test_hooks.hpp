#pragma once
// Test-only controls, each read from a QUELLON_TEST_* environment variable on
// every use through base/test_hooks.hpp (so a build without the test hooks
// never obeys them). Unset (the normal case) they change nothing.
//
// QUELLON_TEST_CLOUDKIT_TIME_SCALE: a positive factor applied to every wait
//   limit, operation time-out, poll age limit and injected delay of the
//   library, so a test can reach a 55 s deadline in half a second. Unset,
//   empty, not a number, zero or negative: 1; clamped to [1e-6, 1e3].
// QUELLON_TEST_CLOUDKIT_FAULTS: path of a JSON file of injected faults, read
//   afresh by every database operation; unset or unreadable: no faults.
//   {
//     "<operation>": {
//       "queue_delay": 5,        seconds the operation waits before it starts;
//                                no operation time-out applies to this wait
//       "delay": 30,             seconds the operation works before answering;
//                                past its resource time-out it fails with the
//                                time-out error (code 4) at that time-out
//       "cancellable": false,    the operation ignores cancellation (default true)
//       "error": {"code": 4, "message": "..."},   the operation fails with this
//       "record_errors": {"<record name>": {"code": 11}}   per-record failures
//     }
//   }
//   Operations: "account_status", "save_zone", "fetch", "query", "save".
//   Delays are in unscaled seconds; the time scale applies to them too.
//   "log": "<path>" beside the operations: each operation appends its name
//   and a newline there as it reads the file, before it acts on it (so a
//   test knows an operation is under way, or inside its wait, and that what
//   it writes to the file after that does not reach it); a poll appends
//   "poll started" as it starts and "poll ended" once it no longer counts
//   as running.
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "cloudkit_library/cloud_db.hpp"

namespace cloudkit {

double time_scale();
// `seconds` of the library's own time, after the test time scale.
std::chrono::nanoseconds scaled(double seconds);

struct OperationFault {
  double queue_delay = 0;
  double delay = 0;
  bool cancellable = true;
  std::optional<CkError> error;
  std::map<std::string, CkError> record_errors;
};

// The fault configured for `operation` (none when nothing is configured).
OperationFault fault_for(const std::string& operation);

// Appends `what` as a line to the log the faults name, if they name one.
void note_for_tests(const std::string& what);

// Plays the fault's waits against the operation's limits and cancellation:
// fails with the cancellation error (code 20), the time-out error (code 4) or
// the configured error; succeeds when the operation may go on.
base::Status<CkError> enact_fault(const OperationFault& fault, const Limits& limits, const CancelToken* cancel);

}  // namespace cloudkit
