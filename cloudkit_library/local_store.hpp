#pragma once
// The Linux stand-in for the private cloud database: one folder per account.
//
//   <root>/account                          available | no_account | restricted |
//                                           temporarily_unavailable | could_not_determine
//                                           (missing: available)
//   <root>/.lock                            flock: shared to read, exclusive to write
//   <root>/zones/<zone>/records/<name>.json one record, its fields typed
//   <root>/zones/<zone>/assets/<name>.<key> the file of an asset field
//
// Zone, record and field names are percent-encoded in file names, so no name
// can reach outside its folder. Every change is written to a temporary file
// and renamed into place under the exclusive lock, so two processes can share
// one store.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "cloudkit_library/cloud_db.hpp"

namespace cloudkit {

class LocalStore : public CloudDb {
 public:
  explicit LocalStore(std::filesystem::path root);

  base::Result<AccountStatus, CkError> account_status() override;
  base::Status<CkError> save_zone(const std::string& zone) override;
  FetchOutcome fetch_records(const std::string& zone, const std::vector<std::string>& names,
                             const std::vector<std::string>& desired_keys, const Limits& limits,
                             const CancelToken* cancel) override;
  base::Result<QueryPage, CkError> query(const std::string& zone, const QueryStart& start,
                                         const std::vector<std::string>& desired_keys, std::size_t limit,
                                         const Limits& limits, const CancelToken* cancel) override;
  base::Status<CkError> save_record(const std::string& zone, const Record& record, const Limits& limits) override;

  // Beyond the database, for the ckstore tool and tests.
  base::Status<CkError> set_account_status(AccountStatus status);
  // Every record of the zone with all its fields, by record name.
  base::Result<std::vector<Record>, CkError> all_records(const std::string& zone);

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

std::string account_status_name(AccountStatus status);
std::optional<AccountStatus> parse_account_status(std::string_view name);

// Letters, digits, '-' and '_' stay; every other byte becomes %XX.
std::string encode_name(std::string_view name);

// A record in the typed JSON form of the store's files (assets as their file path).
base::json::Ordered record_to_json(const Record& record);

}  // namespace cloudkit
