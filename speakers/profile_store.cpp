/*
 * Reads, writes and analyses the speaker profile file. Loading parses the whole document into a
 * name-sorted map and records whether the file was missing, readable or damaged. Writers pass that
 * state back, so a damaged file is quarantined before it is replaced. Serialisation goes through
 * the hand-written Writer, which emits the fixed indented layout. The sample and similarity
 * helpers feed the profile listing, and the meeting merge loads, edits and rewrites the file in
 * one call.
 */
#include "speakers/profile_store.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "speakers/labels.hpp"
#include "store/data_guard.hpp"

namespace speakers {

using base::json::Sorted;

namespace {

// ---- the writer ----------------------------------------------------------

struct Writer {
  std::string out;
  // Holds the message of the first failure; a false return stops all further writing.
  std::string error;

  void indent(int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

  // to_chars without a precision gives the shortest text that reads back as the same double, e.g.
  // 1.0 becomes "1" and 1e-7 becomes "1e-07".
  bool number(double v) {
    if (!std::isfinite(v)) {
      error = "NaN or infinity cannot be written as JSON";
      return false;
    }
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc{}) {
      error = "number could not be formatted";
      return false;
    }
    out.append(buf, end);
    return true;
  }

  // Escaping is delegated to a one-string dump with the strict error handler; any exception it
  // throws becomes the writer's error.
  bool string(const std::string& s) {
    try {
      out += Sorted(s).dump(-1, ' ', false, Sorted::error_handler_t::strict);
      return true;
    } catch (const std::exception& e) {
      error = e.what();
      return false;
    }
  }

  // Recursive: level is the indentation depth of the opening bracket, children go one level
  // deeper, and empty containers stay on one line as {} or [].
  bool value(const Sorted& v, int level) {
    switch (v.type()) {
      case Sorted::value_t::object: {
        if (v.empty()) {
          out += "{}";
          return true;
        }
        out += "{\n";
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out += ",\n";
          first = false;
          indent(level + 1);
          if (!string(it.key())) return false;
          out += ": ";
          if (!value(it.value(), level + 1)) return false;
        }
        out += '\n';
        indent(level);
        out += '}';
        return true;
      }
      case Sorted::value_t::array: {
        if (v.empty()) {
          out += "[]";
          return true;
        }
        out += "[\n";
        bool first = true;
        for (const auto& item : v) {
          if (!first) out += ",\n";
          first = false;
          indent(level + 1);
          if (!value(item, level + 1)) return false;
        }
        out += '\n';
        indent(level);
        out += ']';
        return true;
      }
      case Sorted::value_t::string: return string(v.get_ref<const std::string&>());
      case Sorted::value_t::number_float: return number(v.get<double>());
      // Signed and unsigned integers are written as integers, never through the float path.
      case Sorted::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return true;
      case Sorted::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return true;
      case Sorted::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
      case Sorted::value_t::null: out += "null"; return true;
      default: error = "a value of this kind cannot be written as JSON"; return false;
    }
  }
};

// Numeric elements of an array in order, integers as floating point.
template <class J>
Vector numbers_of(const J& array) {
  Vector out;
  out.reserve(array.size());
  // Non-numbers are dropped silently, so [1, "x", 2] yields [1, 2].
  for (const auto& item : array)
    if (item.is_number()) out.push_back(item.template get<double>());
  return out;
}

}  // namespace

// ---- locating and reading ------------------------------------------------

std::filesystem::path speaker_profiles_path() { return base::paths::data_dir() / "speaker_profiles.json"; }

LoadedProfiles load_profiles_file(const std::filesystem::path& path) {
  LoadedProfiles loaded;
  auto text = base::fs::read_file(path);
  if (!text) {
    // A failed read counts as damaged only when something exists at the path, checked without
    // following links; otherwise the state stays missing.
    if (base::fs::exists_no_follow(path)) loaded.state = ProfileFileState::damaged;
    return loaded;
  }
  auto parsed = base::json::parse(*text);
  // Text that is not JSON or has a non-object top level (an array, or an empty file) is damaged
  // and gives an empty map.
  if (!parsed || !parsed->is_object()) {
    loaded.state = ProfileFileState::damaged;
    return loaded;
  }
  // Values of any kind are kept, including non-object profiles such as a bare number.
  for (auto& [name, value] : parsed->items()) loaded.profiles[name] = base::json::sorted(value);
  loaded.state = ProfileFileState::ok;
  return loaded;
}

ProfileMap load_profiles_map() { return load_profiles_file(speaker_profiles_path()).profiles; }

// ---- writing -------------------------------------------------------------

base::Result<std::string> serialize_profiles(const ProfileMap& profiles) {
  Writer w;
  // An empty map gives {} with no line break, matching Writer's empty-object form.
  if (profiles.empty()) return std::string("{}");
  // The top level mirrors Writer::value for an object at level zero, iterating the std::map in
  // byte order of the names.
  w.out += "{\n";
  bool first = true;
  for (const auto& [name, value] : profiles) {
    if (!first) w.out += ",\n";
    first = false;
    w.indent(1);
    if (!w.string(name)) return base::err(w.error);
    w.out += ": ";
    if (!w.value(value, 1)) return base::err(w.error);
  }
  w.out += "\n}";
  return std::move(w.out);
}

base::Status<> write_profiles_file(const std::filesystem::path& path, const ProfileMap& profiles,
                                   ProfileFileState state) {
  // Serialising first means a document that cannot be written neither moves the damaged file nor
  // touches the target.
  auto bytes = serialize_profiles(profiles);
  if (!bytes) return base::err(bytes.error());
  // Quarantines only when loading reported damage and something is still there; a missing or ok
  // state writes straight over.
  if (state == ProfileFileState::damaged && base::fs::exists_no_follow(path)) {
    // Keep what we could not read for the user to recover; never overwrite it.
    if (store::quarantine_corrupt_file(path).empty())
      return base::err(fmt::format("{} could not be moved aside", base::fs::lossy(path)));
  }
  return store::atomic_write_text(path, *bytes);
}

base::Status<> write_profiles_map(const ProfileMap& profiles, ProfileFileState state) {
  auto bytes = serialize_profiles(profiles);
  if (!bytes) return base::err(bytes.error());
  // Any write failure, including a failed quarantine, is reported with the one fixed user message.
  if (!write_profiles_file(speaker_profiles_path(), profiles, state))
    return base::err("話者プロファイルの保存に失敗しました。");
  return base::ok_status();
}

// ---- samples and similarity ----------------------------------------------

std::vector<Vector> parse_samples(const Sorted& profile) {
  std::vector<Vector> out;
  if (!profile.is_object()) return out;
  auto it = profile.find("samples");
  if (it == profile.end() || !it->is_array()) return out;
  // Object-form samples are skipped here, so a profile whose samples are all {"embedding": [...]}
  // gives no vectors.
  for (const auto& sample : *it)
    if (sample.is_array()) out.push_back(numbers_of(sample));
  return out;
}

std::optional<Vector> sample_vector(const Sorted& sample) {
  const Sorted* array = nullptr;
  if (sample.is_array()) {
    array = &sample;
  } else if (sample.is_object()) {
    auto it = sample.find("embedding");
    if (it != sample.end() && it->is_array()) array = &*it;
  }
  if (!array) return std::nullopt;
  Vector out;
  out.reserve(array->size());
  for (const auto& item : *array) {
    // One non-number rejects the whole sample; an empty array still gives an empty vector.
    if (!item.is_number()) return std::nullopt;
    out.push_back(item.get<double>());
  }
  return out;
}

double cosine_similarity(const Vector& a, const Vector& b) {
  double dot = 0, na = 0, nb = 0;
  // Iterates over a's length, so b must be at least as long.
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

std::optional<double> min_pairwise_similarity(const std::vector<Vector>& vectors) {
  if (vectors.size() < 2) return std::nullopt;
  std::optional<double> lowest;
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    for (std::size_t j = i + 1; j < vectors.size(); ++j) {
      const Vector& a = vectors[i];
      const Vector& b = vectors[j];
      if (a.size() != b.size() || a.empty()) continue;
      double na = 0, nb = 0;
      for (double x : a) na += x * x;
      for (double y : b) nb += y * y;
      // The norms are computed here only to skip zero vectors before cosine_similarity divides by
      // them; e.g. [0, 0] against [1, 1] is skipped.
      if (na == 0 || nb == 0) continue;
      const double s = cosine_similarity(a, b);
      // A NaN result is ignored, so it can neither become nor replace the minimum.
      if (std::isnan(s)) continue;
      // For [1, 0, 0] and [0.6, 0.8, 0] the similarity is 0.6 / (1 × 1) = 0.6.
      if (!lowest || s < *lowest) lowest = s;
    }
  }
  return lowest;
}

std::int64_t count_of(const Sorted* value) {
  if (!value) return 0;
  // is_number_integer also holds for unsigned values, so those are excluded here and range-checked
  // below; floats such as 1.5 fall through to 0.
  if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    // Values above INT64_MAX give 0, not a clamped maximum.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return 0;
}

std::vector<std::pair<std::string, Vector>> embedding_entries(const base::json::Ordered& document) {
  std::map<std::string, Vector> sorted;
  if (!document.is_object()) return {};
  for (const auto& [label, value] : document.items()) {
    const base::json::Ordered* array = nullptr;
    if (value.is_array()) {
      array = &value;
    } else if (value.is_object()) {
      auto it = value.find("embedding");
      if (it != value.end() && it->is_array()) array = &*it;
    }
    if (!array) continue;
    Vector v = numbers_of(*array);
    // A label whose array holds no numbers, such as ["no"], is left out entirely.
    if (v.empty()) continue;
    sorted[label] = std::move(v);
  }
  return {std::make_move_iterator(sorted.begin()), std::make_move_iterator(sorted.end())};
}

std::string today_local_date() {
  const std::time_t t = std::chrono::system_clock::to_time_t(base::clock().now());
  std::tm local{};
  // localtime_r converts in the process's local time zone, while base::clock lets tests fix the
  // instant.
  localtime_r(&t, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// ---- the meeting merge ---------------------------------------------------

base::Result<std::vector<std::string>> merge_meeting_speakers(const std::filesystem::path& profiles_path,
                                                             std::string_view speaker_map_json,
                                                             std::string_view embeddings_json) {
  auto map = base::json::parse(speaker_map_json);
  if (!map) return base::err(fmt::format("speaker map is not JSON: {}", map.error()));
  // The map is validated before the embeddings' emptiness check, so a bad map is an error even
  // when the embeddings are empty.
  if (!map->is_object()) return base::err("speaker map is not a JSON object");
  // White-space-only embeddings return an empty list before the profile file is read.
  if (base::text::trim_white_space(embeddings_json).empty()) return std::vector<std::string>{};
  auto embeddings = base::json::parse(embeddings_json);
  if (!embeddings) return base::err(fmt::format("embeddings are not JSON: {}", embeddings.error()));
  if (!embeddings->is_object()) return base::err("embeddings are not a JSON object");

  std::map<std::string, Vector> vectors;
  for (auto& [label, v] : embedding_entries(*embeddings)) vectors.emplace(label, std::move(v));

  // Loaded whatever its state; a damaged or missing file starts from an empty map.
  LoadedProfiles loaded = load_profiles_file(profiles_path);
  const std::string today = today_local_date();
  std::vector<std::string> changed;
  for (const auto& [label, name_value] : map->items()) {
    if (!name_value.is_string()) continue;
    const std::string name(base::text::trim_white_space(name_value.get_ref<const std::string&>()));
    // Empty names and speaker-label names, such as a label mapped to itself, are skipped.
    if (name.empty() || is_speaker_label(name)) continue;
    auto found = vectors.find(label);
    if (found == vectors.end()) continue;

    // operator[] inserts a null for a new name, which the next line replaces with a fresh profile,
    // as it does any non-object value.
    Sorted& profile = loaded.profiles[name];
    if (!profile.is_object()) profile = Sorted{{"samples", Sorted::array()}, {"count", 0}};
    Sorted samples = profile.contains("samples") && profile["samples"].is_array() ? profile["samples"] : Sorted::array();
    samples.push_back(Sorted(found->second));
    // Keeps the newest five: [[1]..[5]] plus [6] gives [[2]..[6]].
    if (samples.size() > max_profile_samples)
      samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() - max_profile_samples));
    const std::int64_t count = count_of(profile.contains("count") ? &profile["count"] : nullptr);
    profile["samples"] = std::move(samples);
    profile["count"] = count == std::numeric_limits<std::int64_t>::max() ? count : count + 1;
    profile["updated_at"] = today;
    // Two labels mapped to one name merge twice and push the name twice; the sort and unique below
    // report it once.
    changed.push_back(name);
  }
  // Nothing merged means nothing written, not even a quarantine.
  if (changed.empty()) return changed;
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  auto written = write_profiles_file(profiles_path, loaded.profiles, loaded.state);
  if (!written) return base::err(written.error());
  return changed;
}

}  // namespace speakers
