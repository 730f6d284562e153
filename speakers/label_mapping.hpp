#pragma once
// Comparing voice embeddings: which speaker label of an earlier run is which
// label of a new run of the same recording, and which stored profiles sound
// alike (candidates for one person stored under two names).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "speakers/profile_store.hpp"
#include "speakers/profile_summary.hpp"

namespace speakers {

struct SimilarProfilePair {
  std::string a;  // first in byte order
  std::string b;
  double similarity = 0;
};

// {a, b, similarity} in that order.
base::json::Ordered to_json(const SimilarProfilePair& pair);

using EmbeddingEntries = std::vector<std::pair<std::string, Vector>>;

// Minimum similarity of a mapped pair, and the margin its best new label
// must have over the second best.
inline constexpr double map_min_similarity = 0.96;
inline constexpr double map_min_margin = 0.03;
// Centroids at least this alike form a similar pair.
inline constexpr double similar_profile_threshold = 0.85;

// The entries of an embeddings file in label order (see `embedding_entries`).
// The path must lie in the output folder.
base::Result<EmbeddingEntries> parse_embeddings(const std::filesystem::path& path);

// Old label → new label for the confident, unambiguous matches: best
// similarity ≥ 0.96 and ahead of the second by ≥ 0.03; stronger candidates
// claim their new label first and a loser is never given its second choice.
std::map<std::string, std::string> map_labels(const EmbeddingEntries& old_entries, const EmbeddingEntries& new_entries);
base::Result<std::map<std::string, std::string>> map_speaker_labels(const std::filesystem::path& old_path,
                                                                    const std::filesystem::path& new_path);

// The element-wise mean of the vectors as long as the first; none when there
// is none or the first is empty.
std::optional<Vector> centroid(const std::vector<Vector>& vectors);

// Pairs of profiles whose centroids are at least 0.85 alike, most alike first.
std::vector<SimilarProfilePair> find_similar_profiles(const ProfileMap& profiles);
std::vector<SimilarProfilePair> find_similar_profiles(const ProfileSummaries& profiles);
// Of the profile file, read through the kept reading while it is unchanged.
std::vector<SimilarProfilePair> find_similar_speaker_profiles();

}  // namespace speakers
