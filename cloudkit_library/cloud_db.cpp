/*
 * Provides what the database interface shares. It gives CloudKit-style default descriptions for
 * error codes, builds fresh records, implements the cancellation token and picks the backend.
 * open_private_database returns the folder-backed LocalStore when QUELLON_CLOUDKIT_STORE is set
 * and non-empty. Otherwise it returns an account-less database that reports no_account and fails
 * every other operation with not_authenticated. CancelToken shares one flag, guarded by its mutex,
 * between whoever cancels and operations sleeping on its condition variable.
 */
#include "cloudkit_library/cloud_db.hpp"

#include <cstdlib>

#include "cloudkit_library/local_store.hpp"

namespace cloudkit {

// Only the codes listed in ck_code get a specific text. The tests see "The operation was
// cancelled" as the message of a poll cancelled by a newer one.
std::string default_message(int code) {
  switch (code) {
    case ck_code::internal_error: return "An internal error occurred";
    case ck_code::partial_failure: return "Failed to modify some records";
    case ck_code::network_failure: return "The request timed out.";
    case ck_code::not_authenticated: return "No iCloud account is configured";
    case ck_code::unknown_item: return "Record not found";
    case ck_code::invalid_arguments: return "Invalid arguments";
    case ck_code::server_record_changed: return "The record was changed on the server";
    case ck_code::operation_cancelled: return "The operation was cancelled";
    case ck_code::zone_not_found: return "Zone does not exist";
    default: break;
  }
  // For any other code, e.g. 15, the text becomes "The operation couldn't be completed.
  // (CKErrorDomain error 15.)".
  return "The operation couldn't be completed. (CKErrorDomain error " + std::to_string(code) + ".)";
}

CkError make_error(int code) { return CkError{code, default_message(code)}; }

// changed_keys starts empty; each later set() adds its key, so a first save sends every field that
// was set.
Record new_record(std::string record_type, std::string record_name) {
  Record record;
  record.record_type = std::move(record_type);
  record.record_name = std::move(record_name);
  return record;
}

// The flag is set under the lock so a sleeper checking its predicate cannot miss it. The notify
// comes after the lock is released, so woken threads do not block on it at once.
void CancelToken::cancel() {
  {
    std::lock_guard guard(lock_);
    cancelled_ = true;
  }
  wake_.notify_all();
}

bool CancelToken::cancelled() const {
  std::lock_guard guard(lock_);
  return cancelled_;
}

// The predicate makes an already-cancelled token return true at once and absorbs spurious
// wake-ups. wait_for returns the predicate's value, so a full sleep without cancel gives false.
bool CancelToken::sleep_for(std::chrono::nanoseconds d) const {
  std::unique_lock guard(lock_);
  return wake_.wait_for(guard, d, [&] { return cancelled_; });
}

namespace {

// No store configured: the machine has no iCloud account.
class NoAccountDb : public CloudDb {
 public:
  // Reporting no_account here is what makes init answer 1 with no_icloud_account when no store is
  // configured.
  base::Result<AccountStatus, CkError> account_status() override { return AccountStatus::no_account; }
  base::Status<CkError> save_zone(const std::string&) override { return refuse(); }
  FetchOutcome fetch_records(const std::string&, const std::vector<std::string>&, const std::vector<std::string>&,
                             const Limits&, const CancelToken*) override {
    return FetchOutcome{{}, make_error(ck_code::not_authenticated)};
  }
  base::Result<QueryPage, CkError> query(const std::string&, const QueryStart&, const std::vector<std::string>&,
                                         std::size_t, const Limits&, const CancelToken*) override {
    return base::err(make_error(ck_code::not_authenticated));
  }
  base::Status<CkError> save_record(const std::string&, const Record&, const Limits&) override { return refuse(); }

 private:
  static base::Status<CkError> refuse() { return base::err(make_error(ck_code::not_authenticated)); }
};

}  // namespace

// An empty value counts as unset, so it also yields the account-less database.
std::unique_ptr<CloudDb> open_private_database() {
  // The folder is taken byte for byte: a path need not be valid UTF-8.
  const char* root = std::getenv("QUELLON_CLOUDKIT_STORE");
  if (root == nullptr || *root == '\0') return std::make_unique<NoAccountDb>();
  return std::make_unique<LocalStore>(root);
}

}  // namespace cloudkit
