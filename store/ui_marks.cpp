/*
 * Keeps the pages' marks in one JSON file in the data folder, which is always read and rewritten
 * whole. read_marks filters what is on disk down to known names whose values are texts within the
 * length limit. load_ui_marks returns that filtered object under the lock. set_ui_mark checks the
 * key and value first, then under the same lock rereads the file, applies the one change and
 * writes the whole object back.
 */
#include "store/ui_marks.hpp"

#include <algorithm>
#include <mutex>

#include "base/fs.hpp"
#include "store/data_guard.hpp"

namespace store {

namespace {

// Every writer reads, changes and writes the whole file under this lock, so
// two windows setting different marks at once both keep theirs.
std::mutex marks_mutex;

bool known(std::string_view key) {
  const auto& keys = ui_mark_keys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A missing file, text that does not parse, or a top level that is not an object each yield an
// empty object, so a broken file costs only its marks.
Json read_marks() {
  Json marks = Json::object();
  auto text = base::fs::read_file(ui_marks_path());
  if (!text) return marks;
  auto parsed = base::json::parse(*text);
  if (!parsed || !parsed->is_object()) return marks;
  for (const auto& [key, value] : parsed->items())
    if (known(key) && value.is_string() && value.get_ref<const std::string&>().size() <= max_ui_mark_value)
      marks[key] = value;
  return marks;
}

}  // namespace

const std::vector<std::string_view>& ui_mark_keys() {
  static const std::vector<std::string_view> keys = {
      "quellon_onboarded",
      "quellon_seen_version",
      "quellon_dictation_intro_seen",
      "quellon_auto_title_edits",
      "quellon_auto_title_hint_shown",
      "quellon_finishing_dismissed",
      "quellon_finishing_off",
      "quellon_signin_invite_seen",
      "quellon_dict_suggest_dismissed",
      "quellon_dict_banner_snooze",
  };
  return keys;
}

fs::path ui_marks_path() { return base::paths::data_dir() / "ui_marks.json"; }

Json load_ui_marks() {
  std::lock_guard lock(marks_mutex);
  return read_marks();
}

base::Status<> set_ui_mark(std::string_view key, const Json& value) {
  if (!known(key)) return base::err("unknown mark: " + std::string(key));
  if (!value.is_null() && !value.is_string()) return base::err("a mark is a text or null");
  if (value.is_string() && value.get_ref<const std::string&>().size() > max_ui_mark_value)
    return base::err("the mark is too long");
  std::lock_guard lock(marks_mutex);
  // Rereading under the lock picks up marks another writer has just saved, and this rewrite drops
  // any invalid entries that were sitting in the file.
  Json marks = read_marks();
  if (value.is_null()) {
    marks.erase(std::string(key));
  } else {
    marks[std::string(key)] = value;
  }
  return atomic_write_text(ui_marks_path(), base::json::dump_compact(marks));
}

}  // namespace store
