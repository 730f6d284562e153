#pragma once
// The compact renderings (no white space) of settings.json and folders.json
// that the store's tests compare against: the same writer as the files'
// pretty form, with pretty printing off.
#include <string>
#include <vector>

#include "base/json_record.hpp"
#include "store/records.hpp"
#include "store/settings.hpp"

namespace base::json_record {
// Defined beside the records (store/settings.cpp, store/records.cpp).
template <>
const Schema& schema_for<store::AppSettings>();
template <>
const Schema& schema_for<store::FolderData>();
}  // namespace base::json_record

namespace store {

inline std::string settings_compact(const AppSettings& settings) {
  return base::json_record::write_record(settings, false);
}
inline std::string folders_compact(const std::vector<FolderData>& folders) {
  return base::json_record::write_list(folders, false);
}

}  // namespace store
