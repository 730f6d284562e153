#pragma once
// The deletions ledger `dictionary_deletions.json`: per account, the keys the
// user removed from the dictionary, so that a merge with the account server's
// copy does not bring them back. A key added to the dictionary again is
// forgotten for every account.
#include <cstddef>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "dictionary/dictionary.hpp"

namespace dictionary {

// The removed keys of one account, oldest first.
struct DictKeys {
  std::vector<std::string> people;
  std::vector<std::string> terms;
  bool operator==(const DictKeys&) const = default;
};

// Account id -> its removed keys; the empty id is the scope of no account.
using DeletionsLedger = std::unordered_map<std::string, DictKeys>;

// Each list keeps at most this many keys, the newest.
inline constexpr std::size_t MAX_DELETIONS_PER_LIST = 5000;

// Always in the data folder, also in a development run.
fs::path dictionary_deletions_path();

// Appends the items that are neither empty nor already listed, then drops the
// oldest entries beyond the cap.
void push_unique(std::vector<std::string>& list, std::vector<std::string> items);

// A missing, unreadable or damaged ledger reads as empty.
DeletionsLedger read_dictionary_deletions();
base::Status<> write_dictionary_deletions(const DeletionsLedger& ledger);

// Commands.
base::Status<> record_dictionary_deletions(const std::string& uid, std::vector<std::string> people,
                                           std::vector<std::string> terms);
base::Result<DictKeys> load_dictionary_deletions(const std::string& uid);
base::Status<> clear_dictionary_deletions(const std::string& uid, const std::vector<std::string>& people,
                                          const std::vector<std::string>& terms);
// Records the removals for `uid` and writes the dictionary in one locked step.
base::Status<> save_dictionary_with_deletions(DictionaryData dictionary, const std::string& uid,
                                              std::vector<std::string> people, std::vector<std::string> terms);

// Keys that `current` has and `previous` had not leave every scope. Failures
// are ignored. The caller must hold DICT_DELETIONS_LOCK.
void forget_readded_deletions(const DictionaryData& previous, const DictionaryData& current);

// The wire form: {"people": [...], "terms": [...]}.
base::json::Ordered dict_keys_to_json(const DictKeys& keys);

// The arguments of the combined save, read from the IPC argument object in the
// order dictionary, uid, people, terms. The first missing or mistyped one gives
// the argument error text, which names the key and the command.
struct SaveWithDeletionsArgs {
  DictionaryData dictionary;
  std::string uid;
  std::vector<std::string> people;
  std::vector<std::string> terms;
};
base::Result<SaveWithDeletionsArgs> parse_save_dictionary_with_deletions_args(const base::json::Ordered& args);

}  // namespace dictionary
