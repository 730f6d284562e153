#pragma once
// The profile file as the read-only commands need it: per person the count,
// the date and the samples as vectors, parsed straight from the text (no JSON
// tree) and kept while the file stays the same.
//
// Listing and the similarity check run on the blocking pool and may run at
// once; both read through here. Writers replace the file by an atomic rename,
// so a new inode, size or modification time (to the nanosecond) means the
// cached reading is stale.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speakers/profile_store.hpp"

namespace speakers {

struct ProfileSummary {
  std::string name;
  // False for a profile whose value is not an object; the rest is then empty.
  bool is_object = false;
  // `count_of` of the profile's `count`.
  std::int64_t count = 0;
  // The profile's `updated_at` when it is a string.
  std::optional<std::string> updated_at;
  // `parse_samples` of the profile: array samples reduced to their numeric
  // elements in order, other samples skipped.
  std::vector<Vector> samples;
};

// In ascending byte order of the names, one per name (a repeated name: the
// last one counts, as with the JSON reader).
using ProfileSummaries = std::vector<ProfileSummary>;

// Parses a profile document the way `load_profiles_file` reads it (same
// nesting limit, last of repeated keys wins); none for text that is not JSON
// or not an object at the top.
std::optional<ProfileSummaries> parse_profile_summaries(std::string_view text);

// The summaries of the file at `path`: empty when it is missing or cannot be
// read. The last reading is kept and reused while the file's device, inode,
// size and modification time are unchanged.
std::shared_ptr<const ProfileSummaries> read_profile_summaries(const std::filesystem::path& path);

}  // namespace speakers
