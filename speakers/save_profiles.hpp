#pragma once
// Saving a meeting's named voices into the profiles (done by the command-line
// program's `save-profiles` step, started here under the profile-write lock
// and a time limit) and forgetting one speaker's voice (done here).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace speakers {

inline constexpr std::chrono::seconds save_profiles_limit{120};
inline constexpr std::chrono::milliseconds save_profiles_poll{100};
inline constexpr double default_dup_threshold = 0.98;

// Runs `quellon-cli save-profiles --speaker-map MAP --profiles FILE
// [--embeddings PATH]` (PATH only when given; it must lie in the output
// folder) and holds the profile-write lock for the whole run. The child is
// killed when it runs longer than 120 s by the process clock.
base::Status<> save_speaker_profiles_blocking(const std::string& speaker_map_json, const std::string& embeddings_path);

// The duplicate threshold: `$QUELLON_PROFILE_DUP_THRESHOLD` (trimmed) when it
// reads as a decimal number, else 0.98.
double dup_threshold();

// Removes from every profile in the file at `path` the samples at least
// `dup_threshold()` alike to `speaker`'s embedding in `embeddings_json`;
// lowers the counts, drops profiles left with neither samples nor a
// voiceprint, and answers the names that lost samples. The file is rewritten
// only when something was removed.
base::Result<std::vector<std::string>> forget_in_file(const std::filesystem::path& path,
                                                      const std::string& embeddings_json, const std::string& speaker);

// Under the profile-write lock: reads the embeddings file (in the output
// folder; unreadable gives []) and forgets the speaker's voice in the profile
// file.
base::Result<std::vector<std::string>> forget_speaker_voice_blocking(const std::string& embeddings_path,
                                                                     const std::string& speaker_id);

}  // namespace speakers
