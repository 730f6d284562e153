/*
 * Reads and writes `dictionary.json`, which holds the two correction sections. Parsing runs two
 * passes: a normal parse for the value, then a SAX pass that catches a repeated top-level section,
 * which the parsed value can no longer show. Loading treats a missing file as empty and maps every
 * read or parse failure to READ_FAILED. Command writes hold DICT_DELETIONS_LOCK: the single-pair
 * updates load, change, write and forget re-added ledger keys within one lock hold, and the sync
 * hook runs only after the lock is released. The start-up clean-up writes without the lock and
 * without the hook.
 */
#include "dictionary/dictionary.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "dictionary/deletions.hpp"
#include "dictionary/validation.hpp"
#include "speakers/labels.hpp"
#include "store/data_guard.hpp"
#include "store/tool_env.hpp"

namespace dictionary {

// Shared with the deletions ledger code. Command writes of the dictionary in this file take it
// with lock_guard, and it is never held while the sync hook runs.
std::mutex DICT_DELETIONS_LOCK;

namespace {

using base::json::Ordered;

constexpr std::string_view PEOPLE = "people";
constexpr std::string_view TERMS = "terms";

Ordered section_to_json(const Corrections& section) {
  Ordered out = Ordered::object();
  for (const auto& [wrong, correct] : section) out[wrong] = correct;
  return out;
}

// Rejects a non-object section and any non-string value. The messages follow the form "invalid
// type: …, expected …" that the argument tests look for.
base::Result<Corrections> section_from_json(const Ordered& value) {
  if (!value.is_object()) return base::err(fmt::format("invalid type: {}, expected a map", base::json::describe(value)));
  Corrections section;
  for (const auto& [wrong, correct] : value.items()) {
    if (!correct.is_string()) {
      return base::err(fmt::format("invalid type: {}, expected a string", base::json::describe(correct)));
    }
    section.insert_or_assign(wrong, correct.get<std::string>());
  }
  return section;
}

// Counts the top-level "people" and "terms" keys of a document, which a parsed
// value can no longer show: the parser keeps only the last of repeated keys.
class TopLevelKeys : public nlohmann::json_sax<Ordered> {
 public:
  // "people" or "terms" when it came twice.
  std::string_view repeated_key;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // Arrays change the depth as well as objects do. Depth 1 is therefore the top-level object, and
  // keys of nested objects, such as a "people" inside an "extra" array, are not counted.
  bool start_object(std::size_t) override { return enter(); }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  // A repeat of either section key sets repeated_key. Returning false then stops the SAX pass
  // early, because the answer is already known.
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    if (k == PEOPLE && ++people_ > 1) repeated_key = PEOPLE;
    if (k == TERMS && ++terms_ > 1) repeated_key = TERMS;
    return repeated_key.empty();
  }
  // Syntax errors have already been reported by the first parse, so this pass just stops on them.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool enter() {
    ++depth_;
    return true;
  }
  bool leave() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
  int people_ = 0;
  int terms_ = 0;
};

// The file's metadata can be read (links followed).
bool has_metadata(const fs::path& path) {
  // Because stat follows links and succeeds for folders too, a folder at the file path counts as
  // present. Reading it later fails.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The dictionary as stored, or why it cannot be read or parsed.
base::Result<DictionaryData> read_dictionary_text(const fs::path& path) {
  auto bytes = base::fs::read_file(path);
  if (!bytes) return base::err(bytes.error());
  // The bytes are checked as UTF-8 before parsing, so bad bytes fail with their own message
  // instead of a parser error.
  if (!base::utf8::is_valid(*bytes)) return base::err("not valid UTF-8");
  return parse_dictionary(*bytes);
}

std::mutex sync_hook_mutex;
// A shared_ptr lets run_dictionary_sync_guard copy the hook under the mutex and call it after
// releasing it, even if another thread replaces the hook meanwhile.
std::shared_ptr<const DictionarySyncHook> sync_hook;  // guarded by sync_hook_mutex

// Puts one pair into a section under the lock. The load happens under the
// lock too, so concurrent updates cannot lose each other's pairs.
base::Result<DictionaryData> update_section(Corrections DictionaryData::*section, const std::string& wrong,
                                            const std::string& correct, bool store_pair) {
  DictionaryData written;
  {
    std::lock_guard lock(DICT_DELETIONS_LOCK);
    // Loading inside the lock means no other writer can slip in between this read and the write
    // below. A damaged file fails the update with READ_FAILED and leaves the file as it is.
    auto loaded = load_dictionary();
    if (!loaded) return base::err(loaded.error());
    written = *loaded;
    // With store_pair false, the unchanged dictionary is still written back, and the hand-off
    // below still runs.
    if (store_pair) (written.*section).insert_or_assign(wrong, correct);
    if (!write_dictionary_file(written)) return base::err(SAVE_FAILED);
    // Compares the dictionary before and after the write, under the same lock hold, so a key the
    // pair adds is forgotten in every account. The call runs only after the write has succeeded.
    forget_readded_deletions(*loaded, written);
  }
  // The hook runs after the lock is released and only on success. An early return above skips it.
  run_dictionary_sync_guard();
  return written;
}

}  // namespace

fs::path dictionary_path() {
  // The installed app uses the data folder, while a development run uses the scripts folder.
  const fs::path folder = base::paths::is_bundled_app() ? base::paths::data_dir() : store::scripts_dir();
  return folder / "dictionary.json";
}

Ordered dictionary_to_json(const DictionaryData& data) {
  Ordered out = Ordered::object();
  out[std::string(PEOPLE)] = section_to_json(data.people);
  out[std::string(TERMS)] = section_to_json(data.terms);
  return out;
}

std::string dictionary_file_text(const DictionaryData& data) { return base::json::dump_pretty(dictionary_to_json(data)); }

// Keys other than the two sections are skipped. Each section must appear exactly once, and a
// missing section is reported only after every member has been read, "people" first.
base::Result<DictionaryData> dictionary_from_json(const Ordered& value) {
  if (!value.is_object()) {
    return base::err(fmt::format("invalid type: {}, expected struct DictionaryData", base::json::describe(value)));
  }
  DictionaryData data;
  bool has_people = false;
  bool has_terms = false;
  for (const auto& [key, member] : value.items()) {
    const bool people = key == PEOPLE;
    if (!people && key != TERMS) continue;  // other keys are ignored
    bool& seen = people ? has_people : has_terms;
    if (seen) return base::err(fmt::format("duplicate field `{}`", key));
    seen = true;
    auto section = section_from_json(member);
    if (!section) return base::err(section.error());
    (people ? data.people : data.terms) = std::move(*section);
  }
  if (!has_people) return base::err(fmt::format("missing field `{}`", PEOPLE));
  if (!has_terms) return base::err(fmt::format("missing field `{}`", TERMS));
  return data;
}

base::Result<DictionaryData> parse_dictionary(std::string_view text) {
  // The normal parse runs first, so malformed text is reported with the parser's own message
  // before the duplicate check.
  auto value = base::json::parse(text);
  if (!value) return base::err(value.error());
  TopLevelKeys keys;
  // The SAX pass's return value is ignored. Only repeated_key matters, because any syntax error
  // was already caught above.
  Ordered::sax_parse(text.begin(), text.end(), &keys, nlohmann::detail::input_format_t::json, true);
  if (!keys.repeated_key.empty()) return base::err(fmt::format("duplicate field `{}`", keys.repeated_key));
  return dictionary_from_json(*value);
}

base::Status<> write_dictionary_file(const DictionaryData& data) {
  // The text form cannot fail: invalid UTF-8 is written replaced.
  if (!store::atomic_write_text(dictionary_path(), dictionary_file_text(data))) return base::err(SAVE_FAILED);
  return base::ok_status();
}

// Takes no lock, so it may run alongside a writer. The atomic write means it sees either the old
// file or the new one.
base::Result<DictionaryData> load_dictionary() {
  const fs::path path = dictionary_path();
  if (!has_metadata(path)) return DictionaryData{};
  // A damaged file stays where it is: the next whole-dictionary save replaces it.
  auto data = read_dictionary_text(path);
  // Every read or parse failure becomes the single READ_FAILED message, and the detailed reason is
  // dropped.
  if (!data) return base::err(READ_FAILED);
  return data;
}

// A plain save only writes the file. Unlike the single-pair updates, it forgets no ledger keys.
base::Status<> save_dictionary(DictionaryData data) {
  {
    std::lock_guard lock(DICT_DELETIONS_LOCK);
    if (auto written = write_dictionary_file(data); !written) return written;
  }
  run_dictionary_sync_guard();
  return base::ok_status();
}

base::Result<DictionaryData> update_dictionary(const std::string& wrong, const std::string& correct) {
  // Speaker labels are passed on with store_pair false, so the file is rewritten without the pair.
  return update_section(&DictionaryData::people, wrong, correct, !speakers::is_speaker_label(wrong));
}

base::Result<DictionaryData> update_dictionary_term(const std::string& wrong, const std::string& correct) {
  // Validation runs before the lock is taken. A rejected pair returns its problem text and writes
  // nothing.
  if (auto problem = dictionary_entry_problem(wrong, correct)) return base::err(std::move(*problem));
  return update_section(&DictionaryData::terms, wrong, correct, true);
}

base::Result<bool> dictionary_file_exists() { return has_metadata(dictionary_path()); }

// Runs without DICT_DELETIONS_LOCK and never calls the sync hook. Every failure, from a missing
// file to unreadable text, returns silently.
void cleanup_speaker_labels_from_dictionary() {
  const fs::path path = dictionary_path();
  if (!has_metadata(path)) return;
  auto data = read_dictionary_text(path);
  if (!data) return;
  const std::size_t removed =
      std::erase_if(data->people, [](const auto& entry) { return speakers::is_speaker_label(entry.first); });
  // With nothing removed, the file is not rewritten, so its inode and modification time stay the
  // same.
  if (removed == 0) return;
  base::log::info(fmt::format("dictionary migration: removed {} SPEAKER_XX entries from people", removed));
  // Through the atomic write, so a crash or a full disk cannot leave a torn
  // dictionary behind. No iCloud hand-off: nothing the user did changed.
  (void)store::atomic_write_text(path, dictionary_file_text(*data));
}

void set_dictionary_sync_hook(DictionarySyncHook hook) {
  std::shared_ptr<const DictionarySyncHook> next;
  // An empty function is stored as a null pointer, so the guard then does nothing.
  if (hook) next = std::make_shared<const DictionarySyncHook>(std::move(hook));
  std::lock_guard lock(sync_hook_mutex);
  sync_hook = std::move(next);
}

void run_dictionary_sync_guard() {
  std::shared_ptr<const DictionarySyncHook> hook;
  {
    std::lock_guard lock(sync_hook_mutex);
    hook = sync_hook;
  }
  if (hook) (*hook)();
}

}  // namespace dictionary
