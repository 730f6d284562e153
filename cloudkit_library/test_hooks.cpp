/*
 * Test-only timing and fault injection driven by a JSON faults file named through
 * base::test_hooks. fault_for rereads that file on each call, logs the operation name and returns
 * its entry as an OperationFault. enact_fault then sleeps the queue and work delays, cut short by
 * cancellation or the resource limit, and returns the configured error. A missing, unreadable or
 * malformed file means no fault and no logging.
 */
#include "cloudkit_library/test_hooks.hpp"

#include <fcntl.h>

#include <cmath>
#include <cstdlib>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/test_hooks.hpp"

namespace cloudkit {

double time_scale() { return base::test_hooks::cloudkit_time_scale(); }

std::chrono::nanoseconds scaled(double seconds) {
  // Truncates towards zero: 15 seconds at scale 0.01 become 150,000,000 ns.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * time_scale() * 1e9));
}

namespace {

std::optional<CkError> read_error(const base::json::Ordered& value) {
  if (!value.is_object()) return std::nullopt;
  auto code = value.find("code");
  // Without an integer code the entry is ignored; a string message replaces the one make_error
  // gives.
  if (code == value.end() || !code->is_number_integer()) return std::nullopt;
  CkError error = make_error(code->get<int>());
  if (auto message = value.find("message"); message != value.end() && message->is_string()) {
    error.message = message->get<std::string>();
  }
  return error;
}

double read_seconds(const base::json::Ordered& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return 0;
  double value = it->get<double>();
  // Negative, zero, non-finite or non-numeric delays all read as 0, meaning no sleep.
  return std::isfinite(value) && value > 0 ? value : 0;
}

OperationFault read_fault(const base::json::Ordered& entry) {
  OperationFault fault;
  if (!entry.is_object()) return fault;
  fault.queue_delay = read_seconds(entry, "queue_delay");
  fault.delay = read_seconds(entry, "delay");
  if (auto it = entry.find("cancellable"); it != entry.end() && it->is_boolean()) fault.cancellable = it->get<bool>();
  if (auto it = entry.find("error"); it != entry.end()) fault.error = read_error(*it);
  if (auto it = entry.find("record_errors"); it != entry.end() && it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      // Record errors that fail to parse are dropped one by one, while the rest still apply.
      if (auto error = read_error(value)) fault.record_errors[name] = *error;
    }
  }
  return fault;
}

// Sleeps `d`, woken early by a cancellation the operation honours; true when cancelled.
bool sleep_unless_cancelled(std::chrono::nanoseconds d, const CancelToken* cancel, bool cancellable) {
  // With nothing to wait for, a cancellable operation still reports a cancellation that is already
  // set.
  if (d <= std::chrono::nanoseconds::zero()) return cancellable && cancel != nullptr && cancel->cancelled();
  if (cancellable && cancel != nullptr) return cancel->sleep_for(d);
  std::this_thread::sleep_for(d);
  return false;
}

// The faults configured, or nothing.
std::optional<base::json::Ordered> read_faults() {
  auto path = base::test_hooks::cloudkit_faults_file();
  if (!path) return std::nullopt;
  auto text = base::fs::read_file(*path);
  if (!text) return std::nullopt;
  auto doc = base::json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// Appends `what` as a line to the file the faults name under "log".
void note(const base::json::Ordered& faults, const std::string& what) {
  auto log = faults.find("log");
  if (log == faults.end() || !log->is_string()) return;
  // Opened per note in append mode, created with mode 0600 and refused if the path is a symlink; a
  // failed open or write is ignored.
  base::fs::Fd fd(::open(log->get_ref<const std::string&>().c_str(),
                         O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd) (void)base::fs::write_fd(fd.get(), what + "\n");
}

}  // namespace

void note_for_tests(const std::string& what) {
  if (auto faults = read_faults()) note(*faults, what);
}

OperationFault fault_for(const std::string& operation) {
  auto doc = read_faults();
  if (!doc) return {};
  // Every looked-up operation is logged, whether or not it has a fault entry.
  note(*doc, operation);
  auto it = doc->find(operation);
  if (it == doc->end()) return {};
  return read_fault(*it);
}

base::Status<CkError> enact_fault(const OperationFault& fault, const Limits& limits, const CancelToken* cancel) {
  if (sleep_unless_cancelled(scaled(fault.queue_delay), cancel, fault.cancellable)) {
    return base::err(make_error(ck_code::operation_cancelled));
  }
  auto work = scaled(fault.delay);
  // A zero resource limit means no cap. Otherwise, work longer than the limit is cut to it: a 30 s
  // delay under a 25 s limit sleeps 25 s and then fails with network_failure.
  bool over_time = limits.resource > std::chrono::nanoseconds::zero() && work > limits.resource;
  if (sleep_unless_cancelled(over_time ? limits.resource : work, cancel, fault.cancellable)) {
    return base::err(make_error(ck_code::operation_cancelled));
  }
  if (over_time) return base::err(make_error(ck_code::network_failure));
  // The configured error comes only after the full delay has passed without cancellation.
  if (fault.error) return base::err(*fault.error);
  return ck_ok();
}

}  // namespace cloudkit
