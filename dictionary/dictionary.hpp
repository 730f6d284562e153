#pragma once
// The custom dictionary: the user's corrections of misheard names (`people`)
// and other words (`terms`) in `dictionary.json`. Every operation reads the
// file afresh; nothing is kept in memory between calls.
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.hpp"
#include "base/result.hpp"

namespace dictionary {

namespace fs = std::filesystem;

// Wrong spelling -> correct spelling. Entries carry no order.
using Corrections = std::unordered_map<std::string, std::string>;

struct DictionaryData {
  Corrections people;
  Corrections terms;
  bool operator==(const DictionaryData&) const = default;
};

inline constexpr const char* READ_FAILED = "データの読み込みに失敗しました。";
inline constexpr const char* SAVE_FAILED = "データの保存に失敗しました。";

// One lock over every command write of `dictionary.json` and every change of
// the deletions ledger, so that a dictionary write and the ledger change that
// belongs to it are never interleaved with another writer's.
extern std::mutex DICT_DELETIONS_LOCK;

// `dictionary.json` in the data folder when installed, in the scripts folder
// in a development run.
fs::path dictionary_path();

// --- format ------------------------------------------------------------------

// The file's text: pretty-printed, "people" before "terms", no final newline.
std::string dictionary_file_text(const DictionaryData& data);
// The wire form: the same object, compact.
base::json::Ordered dictionary_to_json(const DictionaryData& data);

// Reads a dictionary from text: both sections required, neither repeated,
// other top-level keys ignored, every entry a string (last of a repeated
// entry wins). The error names the problem.
base::Result<DictionaryData> parse_dictionary(std::string_view text);
// The same rules for an already parsed value (the IPC argument).
base::Result<DictionaryData> dictionary_from_json(const base::json::Ordered& value);

// --- the file ----------------------------------------------------------------

// Replaces the file atomically; takes no lock itself.
base::Status<> write_dictionary_file(const DictionaryData& data);

// Commands. A missing file reads as an empty dictionary.
base::Result<DictionaryData> load_dictionary();
base::Status<> save_dictionary(DictionaryData data);
// Puts one pair into `people`; a speaker label as `wrong` is dropped silently
// (the file is still rewritten).
base::Result<DictionaryData> update_dictionary(const std::string& wrong, const std::string& correct);
// Puts one pair into `terms` after validation; stored exactly as passed.
base::Result<DictionaryData> update_dictionary_term(const std::string& wrong, const std::string& correct);
base::Result<bool> dictionary_file_exists();

// Start-up: removes speaker labels that were entered into `people` as names.
// Never fails; a file that cannot be read or parsed is left alone.
void cleanup_speaker_labels_from_dictionary();

// --- hand-off to iCloud ------------------------------------------------------

// Run after every successful command write of the dictionary, once the lock is
// released. The iCloud sync client installs it; it decides whether to upload,
// and must return at once. Without a hook nothing happens.
using DictionarySyncHook = std::function<void()>;
void set_dictionary_sync_hook(DictionarySyncHook hook);
void run_dictionary_sync_guard();

}  // namespace dictionary
