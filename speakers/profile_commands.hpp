#pragma once
// The settings and naming screens' profile commands: listing, deleting and
// renaming (renaming onto an existing name merges the two profiles).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace speakers {

struct SpeakerProfileInfo {
  std::string name;
  std::int64_t count = 0;
  std::string updatedAt;
  std::uint64_t dim = 0;
  std::optional<double> minInternalSimilarity;
};

// {name, count, updatedAt, dim, minInternalSimilarity} in that order; the
// last is null when there is none.
base::json::Ordered to_json(const SpeakerProfileInfo& info);

// One row per profile in name order; nothing is written.
std::vector<SpeakerProfileInfo> list_speaker_profiles();

// Removes the profile named exactly `name`.
base::Status<> delete_speaker_profile(const std::string& name);

// Moves the profile `old_name` to `new_name` (trimmed). Onto an existing
// profile object the two merge: the target's samples then the source's, only
// the last five kept; the counts added; today's date; the target's other keys
// stay and nothing else of the source survives.
base::Status<> rename_speaker_profile(const std::string& old_name, const std::string& new_name);

}  // namespace speakers
