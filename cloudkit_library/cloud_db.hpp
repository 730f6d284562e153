#pragma once
// The private cloud database as the library sees it: records of typed fields in
// a zone, looked up by name or by query, saved by changed keys. On the Mac this
// is CloudKit; here it is a folder on disk (local_store.hpp). The operations
// block the calling thread until the answer or the operation's own time-out.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace cloudkit {

// Error codes as CloudKit numbers them; callers compare against these.
namespace ck_code {
inline constexpr int internal_error = 1;
inline constexpr int partial_failure = 2;
inline constexpr int network_failure = 4;
inline constexpr int not_authenticated = 9;
inline constexpr int unknown_item = 11;
inline constexpr int invalid_arguments = 12;
inline constexpr int server_record_changed = 14;
inline constexpr int operation_cancelled = 20;
inline constexpr int zone_not_found = 26;
}  // namespace ck_code

struct CkError {
  int code = ck_code::internal_error;
  std::string message;  // the localised description shown to the user
};

inline base::Status<CkError> ck_ok() { return base::Unit{}; }

// The description the database gives for a code when nothing more specific is known.
std::string default_message(int code);
CkError make_error(int code);

enum class AccountStatus { could_not_determine = 0, available = 1, restricted = 2, no_account = 3,
                           temporarily_unavailable = 4 };

struct Date {
  double seconds_since_1970 = 0;
};
// An asset as fetched: the path of its downloaded file, empty when there is none.
// When saved, `file` names the local file to upload.
struct Asset {
  std::string file;
};
using FieldValue = std::variant<std::string, double, std::int64_t, Date, Asset>;

struct Record {
  std::string record_type;
  std::string record_name;
  std::map<std::string, FieldValue> fields;
  // Keys set since the record was fetched or created; a changed-keys save sends only these.
  std::set<std::string> changed_keys;

  void set(const std::string& key, FieldValue value) {
    fields[key] = std::move(value);
    changed_keys.insert(key);
  }
  const FieldValue* get(const std::string& key) const {
    auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
  }
};

// A new record whose every field will be sent by the first save.
Record new_record(std::string record_type, std::string record_name);

// The predicate `field == value` over a numeric field; records without the
// field, or with a non-numeric value in it, do not match.
struct Predicate {
  std::string field;
  std::int64_t equals = 0;
};

struct Query {
  std::string record_type;
  Predicate predicate;
  std::string sort_key;  // a date or number field
  bool ascending = true;
};

// Where the previous page ended; opaque to callers.
struct Cursor {
  Query query;
  bool after_has_key = false;
  double after_key = 0;
  std::string after_name;
};

using QueryStart = std::variant<Query, Cursor>;

struct RecordResult {
  std::string record_name;
  std::variant<Record, CkError> result;
  bool ok() const { return result.index() == 0; }
};

struct QueryPage {
  std::vector<RecordResult> results;
  std::optional<Cursor> cursor;
};

// Per-record results of a many-record fetch and the operation's own error,
// which is partial failure when only some records failed.
struct FetchOutcome {
  std::vector<RecordResult> results;
  std::optional<CkError> operation_error;
};

// An operation's time-outs: no answer for `request`, or the whole operation
// longer than `resource`.
struct Limits {
  std::chrono::nanoseconds request{};
  std::chrono::nanoseconds resource{};
};

// A cancellation flag that a waiting operation can sleep on.
class CancelToken {
 public:
  void cancel();
  bool cancelled() const;
  // Sleeps for `d` or until cancelled; true when cancelled.
  bool sleep_for(std::chrono::nanoseconds d) const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable wake_;
  bool cancelled_ = false;
};

class CloudDb {
 public:
  virtual ~CloudDb() = default;
  virtual base::Result<AccountStatus, CkError> account_status() = 0;
  virtual base::Status<CkError> save_zone(const std::string& zone) = 0;
  // `cancel` may be null: the operation then ends only by its answer or time-out.
  virtual FetchOutcome fetch_records(const std::string& zone, const std::vector<std::string>& names,
                                     const std::vector<std::string>& desired_keys, const Limits& limits,
                                     const CancelToken* cancel) = 0;
  virtual base::Result<QueryPage, CkError> query(const std::string& zone, const QueryStart& start,
                                                 const std::vector<std::string>& desired_keys,
                                                 std::size_t limit, const Limits& limits,
                                                 const CancelToken* cancel) = 0;
  // Sends the record's changed keys; an existing record keeps every other field.
  virtual base::Status<CkError> save_record(const std::string& zone, const Record& record,
                                            const Limits& limits) = 0;
};

// The private database of the configured account: the local record store in
// the folder named by QUELLON_CLOUDKIT_STORE, or, when none is configured, a
// database without an account.
std::unique_ptr<CloudDb> open_private_database();

}  // namespace cloudkit
