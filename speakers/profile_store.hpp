#pragma once
// The speaker profile file: one JSON object, person name → profile
// ({"samples": [...], "count": N, "updated_at": "YYYY-MM-DD",
// "pyannote_voiceprint": {...}}, every key optional, unknown keys kept).
//
// The file is written by the application (renaming, deleting, enrolment,
// forgetting) and by `quellon-cli save-profiles` (the meeting merge below).
// Both write it the same way: two-space indentation, keys in ascending byte
// order at every level, integers as integers, other numbers in the shortest
// form that reads back as the same double, no trailing line break, written
// atomically with mode 0600 (voiceprints are biometric data).
//
// This library depends only on base/ and store/, so the command-line program
// links it as well as the application.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace speakers {

// Name → profile value, in ascending byte order of the names.
using ProfileMap = std::map<std::string, base::json::Sorted>;

// Whether a file that exists but cannot be read as a profile document is
// moved aside before a new document replaces it.
enum class ProfileFileState { missing, ok, damaged };

struct LoadedProfiles {
  ProfileMap profiles;
  ProfileFileState state = ProfileFileState::missing;
};

// `base::paths::data_dir()/speaker_profiles.json`.
std::filesystem::path speaker_profiles_path();

// Reads the document at `path`. Missing, unreadable, not JSON, or not an
// object at the top: an empty map (`state` tells which).
LoadedProfiles load_profiles_file(const std::filesystem::path& path);
// The map of `load_profiles_file(speaker_profiles_path())`; never fails.
ProfileMap load_profiles_map();

// The document's bytes as described above; fails (with the writer's own
// message) on a number JSON cannot hold (NaN, infinity).
base::Result<std::string> serialize_profiles(const ProfileMap& profiles);

// Serialises and writes `profiles` to `path` atomically (0600). When `state`
// says the file there was damaged it is quarantined first, so a document we
// could not read is never silently replaced. The error is the writer's text.
base::Status<> write_profiles_file(const std::filesystem::path& path, const ProfileMap& profiles,
                                   ProfileFileState state = ProfileFileState::ok);
// `write_profiles_file(speaker_profiles_path(), ...)`; a write failure
// answers "話者プロファイルの保存に失敗しました。".
base::Status<> write_profiles_map(const ProfileMap& profiles, ProfileFileState state = ProfileFileState::ok);

// ---- samples and similarity ----------------------------------------------

using Vector = std::vector<double>;

// The lenient reading of a profile's `samples`: only array elements count,
// each reduced to its numeric elements in order (object-form samples skipped).
std::vector<Vector> parse_samples(const base::json::Sorted& profile);

// The strict reading of one sample: an array, or an object whose `embedding`
// is an array, all of whose elements are numbers; nothing otherwise.
std::optional<Vector> sample_vector(const base::json::Sorted& sample);

// Cosine similarity of two vectors of equal length, summed in double from the
// first element to the last; the two square roots are taken separately.
// Callers check lengths and zero norms first, as each of them prescribes.
double cosine_similarity(const Vector& a, const Vector& b);

// Smallest cosine similarity over the pairs of equal, non-zero length and
// non-zero norms; none for fewer than two vectors or no comparable pair.
std::optional<double> min_pairwise_similarity(const std::vector<Vector>& vectors);

// `value` as a signed 64-bit integer; 0 when missing, not an integer or out
// of range.
std::int64_t count_of(const base::json::Sorted* value);

// The entries of an embeddings document (label → array of numbers, or an
// object whose `embedding` is such an array), in ascending byte order of the
// labels; only numeric elements count, and an entry without one is left out.
std::vector<std::pair<std::string, Vector>> embedding_entries(const base::json::Ordered& document);

// Today's local calendar date by the process clock, "%Y-%m-%d".
std::string today_local_date();

// ---- the meeting merge ---------------------------------------------------

// Adds the voice embeddings of the speakers a meeting's speaker map names to
// those people's profiles in the file at `profiles_path`, and rewrites it.
//
// `speaker_map_json` is the JSON object speaker label → person name as the
// UI sends it. `embeddings_json` is the *content* of the meeting's
// `embeddings_{ts}.json` (label → array of numbers, or {"embedding": [...]});
// a caller given a file path reads the file and passes its text. Empty or
// white-space-only embeddings text merges nothing.
//
// Per map entry whose name, trimmed, is not empty and not a speaker label
// ("SPEAKER_<digits>"), and whose label has a non-empty numeric embedding:
// the embedding is appended to the profile's samples (a profile is created as
// {"samples": [], "count": 0}; a non-object value is replaced by one), only
// the last five samples are kept, `count` grows by one, `updated_at` becomes
// today's local date. Other keys stay. Nothing is written when nothing was
// merged. A damaged profile file is quarantined before the new one is
// written.
//
// Answers the names of the profiles that changed, in byte order; an error
// text when the map or the embeddings are not JSON objects or the file
// cannot be written. The application serialises callers through its
// profile-write lock, which it holds while the command-line program runs.
base::Result<std::vector<std::string>> merge_meeting_speakers(const std::filesystem::path& profiles_path,
                                                             std::string_view speaker_map_json,
                                                             std::string_view embeddings_json);

// At most this many samples are kept per profile by merging.
inline constexpr std::size_t max_profile_samples = 5;

}  // namespace speakers
