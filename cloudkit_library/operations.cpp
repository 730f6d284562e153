/*
 * Each operation opens the private database afresh, works in the one zone named by zone_name and
 * folds the database's raw outcome into a base::Result. Timeouts pass through limits(), which
 * scales the request and resource seconds by the test time scale; the query, many-record fetch and
 * save use 15 and 25 seconds, while fetch_record takes its own. Only query_page and
 * fetch_records_with_deadline take a CancelToken, and both fail at once with operation_cancelled
 * when it is already set.
 */
#include "cloudkit_library/operations.hpp"

#include "base/clock.hpp"
#include "cloudkit_library/test_hooks.hpp"

namespace cloudkit {

namespace {

// Both values go through scaled(), so a time scale of 0.1 turns 15 and 25 seconds into 1.5 and
// 2.5.
Limits limits(double request_seconds, double resource_seconds) {
  return Limits{scaled(request_seconds), scaled(resource_seconds)};
}

CkError cancellation_error() { return make_error(ck_code::operation_cancelled); }

}  // namespace

base::Result<Record, CkError> fetch_record(const std::string& record_name, const std::vector<std::string>& desired_keys,
                                           double request_seconds, double resource_seconds) {
  auto db = open_private_database();
  auto outcome = db->fetch_records(zone_name, {record_name}, desired_keys, limits(request_seconds, resource_seconds),
                                   nullptr);
  std::optional<Record> record;
  std::optional<CkError> record_error;
  for (auto& result : outcome.results) {  // a later value replaces an earlier one
    if (auto r = std::get_if<Record>(&result.result)) {
      record = std::move(*r);
    } else {
      record_error = std::get<CkError>(result.result);
    }
  }
  // An operation error wins over any record, but when the record itself came back with an error,
  // that error is reported in its place.
  if (outcome.operation_error) return base::err(record_error.value_or(*outcome.operation_error));
  if (record) return std::move(*record);
  if (record_error) return base::err(*record_error);
  // Neither a record nor an error came back, so the name counts as missing.
  return base::err(CkError{ck_code::unknown_item, default_message(ck_code::unknown_item)});
}

base::Result<QueryPage, CkError> query_page(const QueryStart& start, const std::vector<std::string>& desired_keys,
                                            std::size_t limit, const CancelToken& cancel) {
  if (cancel.cancelled()) return base::err(cancellation_error());
  auto db = open_private_database();
  return db->query(zone_name, start, desired_keys, limit, limits(15, 25), &cancel);
}

base::Result<std::vector<RecordResult>, CkError> fetch_records_with_deadline(
    const std::vector<std::string>& record_names, const std::vector<std::string>& desired_keys,
    const CancelToken& cancel) {
  if (cancel.cancelled()) return base::err(cancellation_error());
  auto db = open_private_database();
  auto outcome = db->fetch_records(zone_name, record_names, desired_keys, limits(15, 25), &cancel);
  // A partial failure leaves the per-record errors in the results for the caller; any other
  // operation error fails the whole call.
  if (outcome.operation_error && outcome.operation_error->code != ck_code::partial_failure) {
    return base::err(*outcome.operation_error);
  }
  return std::move(outcome.results);
}

base::Status<CkError> save_changed_keys(const Record& record) {
  auto db = open_private_database();
  return db->save_record(zone_name, record, limits(15, 25));
}

std::vector<std::string> succeeded_keys(const std::vector<RecordResult>& results) {
  std::vector<std::string> names;
  for (const auto& result : results) {
    if (result.ok()) names.push_back(result.record_name);
  }
  return names;
}

Date current_date() {
  auto since_epoch = base::clock().now().time_since_epoch();
  return Date{std::chrono::duration<double>(since_epoch).count()};
}

}  // namespace cloudkit
