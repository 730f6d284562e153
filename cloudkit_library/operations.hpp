#pragma once
// The four database operations every body of the library rests on, against
// the private database of the configured account and the app's one zone.
#include <cstddef>
#include <string>
#include <vector>

#include "cloudkit_library/cloud_db.hpp"

namespace cloudkit {

inline constexpr const char* container_id = "iCloud.com.quellon.app";
inline constexpr const char* zone_name = "QuellonZone";
inline constexpr const char* recording_type = "Recording";

// One record; fails with the record's error, or with code 11 when neither a
// record nor an error came back. Not tied to any cancellation.
base::Result<Record, CkError> fetch_record(const std::string& record_name, const std::vector<std::string>& desired_keys,
                                           double request_seconds, double resource_seconds);

// One page of a query; fails at once when `cancel` is already set.
base::Result<QueryPage, CkError> query_page(const QueryStart& start, const std::vector<std::string>& desired_keys,
                                            std::size_t limit, const CancelToken& cancel);

// Many records; per-record failures stay in the list (partial failure is no error).
base::Result<std::vector<RecordResult>, CkError> fetch_records_with_deadline(
    const std::vector<std::string>& record_names, const std::vector<std::string>& desired_keys,
    const CancelToken& cancel);

// Saves the fields set since the record was fetched or created.
base::Status<CkError> save_changed_keys(const Record& record);

// Names of the results that hold a record, in order.
std::vector<std::string> succeeded_keys(const std::vector<RecordResult>& results);

// The current date as the database stores it.
Date current_date();

}  // namespace cloudkit
