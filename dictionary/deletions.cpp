/*
 * Keeps the deletions ledger on disk and parses the arguments of the combined save command. Every
 * change reads the whole ledger, edits it in memory and writes it back. The command functions hold
 * DICT_DELETIONS_LOCK while they do this, so concurrent commands cannot lose each other's edits.
 * Recording adds keys to an account's scope. Clearing removes the given keys from that scope and
 * from the no-account scope. A dictionary save drops any key that came back into the dictionary
 * from every scope. Scopes left empty after a removal are dropped from the file.
 */
#include "dictionary/deletions.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "store/data_guard.hpp"

namespace dictionary {
namespace {

using base::json::Ordered;
using KeySet = std::unordered_set<std::string>;

Ordered strings_to_json(const std::vector<std::string>& list) {
  Ordered out = Ordered::array();
  for (const auto& item : list) out.push_back(item);
  return out;
}

// A list member of a scope; absent counts as empty, anything but an array of
// strings makes the whole ledger unreadable.
bool read_key_list(const Ordered& scope, const char* name, std::vector<std::string>& out) {
  const auto member = scope.find(name);
  if (member == scope.end()) return true;
  // For example, "people": "x" rejects the ledger as a whole, and read_dictionary_deletions then
  // reads it as empty.
  if (!member->is_array()) return false;
  for (const auto& item : *member) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

std::optional<DeletionsLedger> parse_ledger(std::string_view text) {
  auto value = base::json::parse(text);
  // A top level that is not a JSON object, or any scope that is not an object, rejects the whole
  // ledger.
  if (!value || !value->is_object()) return std::nullopt;
  DeletionsLedger ledger;
  for (const auto& [uid, scope] : value->items()) {
    if (!scope.is_object()) return std::nullopt;
    DictKeys keys;
    if (!read_key_list(scope, "people", keys.people) || !read_key_list(scope, "terms", keys.terms)) return std::nullopt;
    ledger.insert_or_assign(uid, std::move(keys));
  }
  return ledger;
}

KeySet key_set(const std::vector<std::string>& keys) { return KeySet(keys.begin(), keys.end()); }

// Removes every entry found in `keys`, keeping the order of the rest; true
// when the list got shorter.
bool remove_keys(std::vector<std::string>& list, const KeySet& keys) {
  // An empty key set returns at once, without scanning the list.
  if (keys.empty()) return false;
  // erase_if returns the number removed, so a positive count means the list got shorter.
  return std::erase_if(list, [&](const std::string& item) { return keys.contains(item); }) > 0;
}

void prune_empty_scopes(DeletionsLedger& ledger) {
  // A scope with both lists empty would only leave an empty entry in the file.
  std::erase_if(ledger, [](const auto& scope) { return scope.second.people.empty() && scope.second.terms.empty(); });
}

// Keys of `current` that `previous` lacks; values are not compared.
KeySet added_keys(const Corrections& previous, const Corrections& current) {
  KeySet added;
  for (const auto& entry : current) {
    // Only new keys count. A key whose value changed was already present, so it stays in the
    // ledger.
    if (!previous.contains(entry.first)) added.insert(entry.first);
  }
  return added;
}

// Adds removed keys to the scope of `uid`, creating it first. Caller holds the lock.
base::Status<> record_locked(const std::string& uid, std::vector<std::string> people, std::vector<std::string> terms) {
  // Read fresh from disk each time. A damaged ledger reads as empty, so this write replaces it
  // with only the new keys.
  DeletionsLedger ledger = read_dictionary_deletions();
  // operator[] creates the scope when it is absent.
  DictKeys& scope = ledger[uid];
  push_unique(scope.people, std::move(people));
  push_unique(scope.terms, std::move(terms));
  return write_dictionary_deletions(ledger);
}

// Worded like the dispatcher's own argument errors.
constexpr std::string_view SAVE_WITH_DELETIONS = "save_dictionary_with_deletions";

std::string argument_error(std::string_view key, std::string_view reason) {
  // For example, key "uid" gives "invalid argument `uid` for command
  // `save_dictionary_with_deletions`: " followed by the reason.
  return fmt::format("invalid argument `{}` for command `{}`: {}", key, SAVE_WITH_DELETIONS, reason);
}

base::Result<std::string> string_argument(const Ordered& value) {
  // The message names the JSON type that was found instead.
  if (!value.is_string()) return base::err(fmt::format("invalid type: {}, expected a string", base::json::describe(value)));
  return value.get<std::string>();
}

base::Result<std::vector<std::string>> strings_argument(const Ordered& value) {
  if (!value.is_array()) return base::err(fmt::format("invalid type: {}, expected a sequence", base::json::describe(value)));
  std::vector<std::string> out;
  for (const auto& item : value) {
    auto text = string_argument(item);
    // The first item that is not a string fails the whole list with its type error.
    if (!text) return base::err(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

// Looks `key` up in the argument object and converts it with `read`; the
// error is the argument error for that key.
template <class Read>
auto take_argument(const Ordered& args, std::string_view key, Read read) -> decltype(read(args)) {
  // When args is not an object, member is set to args.end() and is only compared, never
  // dereferenced.
  const auto member = args.is_object() ? args.find(std::string(key)) : args.end();
  if (!args.is_object() || member == args.end()) {
    const std::string reason = fmt::format("command `{}` is missing the required key `{}`", SAVE_WITH_DELETIONS, key);
    return base::err(argument_error(key, reason));
  }
  auto value = read(*member);
  if (!value) return base::err(argument_error(key, value.error()));
  return value;
}

}  // namespace

fs::path dictionary_deletions_path() { return base::paths::data_dir() / "dictionary_deletions.json"; }

void push_unique(std::vector<std::string>& list, std::vector<std::string> items) {
  // The set starts with the entries already listed, so an item that is already listed and a
  // duplicate within `items` are both skipped.
  KeySet present = key_set(list);
  for (auto& item : items) {
    if (item.empty() || !present.insert(item).second) continue;
    list.push_back(std::move(item));
  }
  // Trimming from the front drops the oldest entries. With 5000 listed and 3 new ones added, the
  // first 3 go and 5000 remain.
  if (list.size() > MAX_DELETIONS_PER_LIST) {
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - MAX_DELETIONS_PER_LIST));
  }
}

DeletionsLedger read_dictionary_deletions() {
  // A damaged ledger is not moved aside; it reads as empty and the next write
  // replaces it.
  auto bytes = base::fs::read_file(dictionary_deletions_path());
  // Invalid UTF-8 is treated like a damaged file.
  if (!bytes || !base::utf8::is_valid(*bytes)) return {};
  return parse_ledger(*bytes).value_or(DeletionsLedger{});
}

base::Status<> write_dictionary_deletions(const DeletionsLedger& ledger) {
  Ordered out = Ordered::object();
  for (const auto& [uid, keys] : ledger) out[uid] = dict_keys_to_json(keys);
  // When the write fails, the caller gets SAVE_FAILED and no detail.
  if (!store::atomic_write_text(dictionary_deletions_path(), base::json::dump_pretty(out))) return base::err(SAVE_FAILED);
  return base::ok_status();
}

base::Status<> record_dictionary_deletions(const std::string& uid, std::vector<std::string> people,
                                           std::vector<std::string> terms) {
  // Without an account or any keys there is nothing to record, so no lock is taken and nothing is
  // written.
  if (uid.empty() || (people.empty() && terms.empty())) return base::ok_status();
  std::lock_guard lock(DICT_DELETIONS_LOCK);
  return record_locked(uid, std::move(people), std::move(terms));
}

base::Result<DictKeys> load_dictionary_deletions(const std::string& uid) {
  std::lock_guard lock(DICT_DELETIONS_LOCK);
  if (uid.empty()) return DictKeys{};
  DeletionsLedger ledger = read_dictionary_deletions();
  const auto scope = ledger.find(uid);
  if (scope == ledger.end()) return DictKeys{};
  // The ledger is a local copy, so its scope can be moved out.
  return std::move(scope->second);
}

base::Status<> clear_dictionary_deletions(const std::string& uid, const std::vector<std::string>& people,
                                          const std::vector<std::string>& terms) {
  std::lock_guard lock(DICT_DELETIONS_LOCK);
  DeletionsLedger ledger = read_dictionary_deletions();
  // An empty ledger skips the removal but is still written back, as an empty object.
  if (!ledger.empty()) {
    const KeySet people_keys = key_set(people);
    const KeySet terms_keys = key_set(terms);
    // The scope of no account holds keys removed while signed out; the server
    // has taken those over too.
    for (const std::string& scope_key : {uid, std::string()}) {
      const auto scope = ledger.find(scope_key);
      if (scope == ledger.end()) continue;
      remove_keys(scope->second.people, people_keys);
      remove_keys(scope->second.terms, terms_keys);
    }
    // Runs after both scopes are handled, so a scope emptied by this call leaves the file.
    prune_empty_scopes(ledger);
  }
  return write_dictionary_deletions(ledger);
}

void forget_readded_deletions(const DictionaryData& previous, const DictionaryData& current) {
  const KeySet people = added_keys(previous.people, current.people);
  const KeySet terms = added_keys(previous.terms, current.terms);
  // When nothing is new in the dictionary, the ledger is not read at all.
  if (people.empty() && terms.empty()) return;
  DeletionsLedger ledger = read_dictionary_deletions();
  bool shortened = false;
  for (auto& [uid, keys] : ledger) {
    shortened |= remove_keys(keys.people, people);
    shortened |= remove_keys(keys.terms, terms);
  }
  // When no list got shorter, the ledger file is left untouched.
  if (!shortened) return;
  prune_empty_scopes(ledger);
  (void)write_dictionary_deletions(ledger);
}

base::Status<> save_dictionary_with_deletions(DictionaryData dictionary, const std::string& uid,
                                              std::vector<std::string> people, std::vector<std::string> terms) {
  {
    std::lock_guard lock(DICT_DELETIONS_LOCK);
    // Without a uid the removals are not recorded, but the dictionary is still written.
    if (!uid.empty() && (!people.empty() || !terms.empty())) {
      // Recorded first: if the dictionary write then fails, the removals are
      // still remembered for the next merge.
      if (auto recorded = record_locked(uid, std::move(people), std::move(terms)); !recorded) return recorded;
    }
    // The old dictionary is read before it is overwritten, to find the re-added keys. A failed
    // load counts as empty, which makes every key in the new dictionary count as re-added.
    auto loaded = load_dictionary();
    const DictionaryData previous = loaded ? std::move(*loaded) : DictionaryData{};
    // When this write fails, the recorded removals stay and no re-added keys are forgotten.
    if (!write_dictionary_file(dictionary)) return base::err(SAVE_FAILED);
    forget_readded_deletions(previous, dictionary);
  }
  // Runs only after a successful write, and after the block has released the lock.
  run_dictionary_sync_guard();
  return base::ok_status();
}

Ordered dict_keys_to_json(const DictKeys& keys) {
  Ordered out = Ordered::object();
  out["people"] = strings_to_json(keys.people);
  out["terms"] = strings_to_json(keys.terms);
  return out;
}

base::Result<SaveWithDeletionsArgs> parse_save_dictionary_with_deletions_args(const Ordered& args) {
  SaveWithDeletionsArgs parsed;
  // The arguments are read in order and the first failure returns, so later keys go unchecked.
  auto dictionary = take_argument(args, "dictionary", dictionary_from_json);
  if (!dictionary) return base::err(dictionary.error());
  parsed.dictionary = std::move(*dictionary);
  auto uid = take_argument(args, "uid", string_argument);
  if (!uid) return base::err(uid.error());
  parsed.uid = std::move(*uid);
  auto people = take_argument(args, "people", strings_argument);
  if (!people) return base::err(people.error());
  parsed.people = std::move(*people);
  auto terms = take_argument(args, "terms", strings_argument);
  if (!terms) return base::err(terms.error());
  parsed.terms = std::move(*terms);
  return parsed;
}

}  // namespace dictionary
