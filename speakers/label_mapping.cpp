#include "speakers/label_mapping.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <set>

#include "base/fs.hpp"
#include "speakers/output_paths.hpp"

namespace speakers {

namespace {

double squared_norm(const Vector& v) {
  double n = 0;
  for (double x : v) n += x * x;
  return n;
}

double dot(const Vector& a, const Vector& b) {
  double d = 0;
  for (std::size_t i = 0; i < a.size(); ++i) d += a[i] * b[i];
  return d;
}

// `dot` of `a` with four vectors of its length at once. Each sum still runs
// from the first element to the last, so every result is exactly `dot`'s;
// the four independent sums keep the processor busy where one sum waits on
// its previous addition.
std::array<double, 4> dot4(const Vector& a, const Vector& b0, const Vector& b1, const Vector& b2, const Vector& b3) {
  double d0 = 0, d1 = 0, d2 = 0, d3 = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    d0 += a[i] * b0[i];
    d1 += a[i] * b1[i];
    d2 += a[i] * b2[i];
    d3 += a[i] * b3[i];
  }
  return {d0, d1, d2, d3};
}

// 0 for unequal or empty lengths and for a zero norm, else the cosine. The
// three sums run in one pass, each still from the first element to the last.
double label_similarity(const Vector& x, const Vector& y) {
  if (x.size() != y.size() || x.empty()) return 0;
  double d = 0, nx = 0, ny = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    d += x[i] * y[i];
    nx += x[i] * x[i];
    ny += y[i] * y[i];
  }
  if (nx == 0 || ny == 0) return 0;
  return d / (std::sqrt(nx) * std::sqrt(ny));
}

}  // namespace

base::json::Ordered to_json(const SimilarProfilePair& pair) {
  base::json::Ordered out = base::json::Ordered::object();
  out["a"] = pair.a;
  out["b"] = pair.b;
  out["similarity"] = pair.similarity;
  return out;
}

namespace {

constexpr const char* embeddings_read_failed = "embeddings の読み込みに失敗しました";

// The output folder for one use; when it cannot be used, the rule's reason,
// or the read's failure with the system's text.
base::Result<base::OpenedRoot, std::string> open_embeddings_folder() {
  auto output = base::open_output_root();
  if (!output) {
    return base::err(output.error().reason_or(std::string(embeddings_read_failed) + " (" + output.error().text() + ")"));
  }
  return std::move(*output);
}

base::Result<EmbeddingEntries> parse_embeddings(const base::OpenedRoot& output, const std::filesystem::path& path) {
  auto text = read_in_output(output, path);
  if (!text) return base::err(std::string(embeddings_read_failed) + " (" + text.error() + ")");
  auto document = base::json::parse(*text);
  if (!document) return base::err("embeddings が壊れています (" + document.error() + ")");
  if (!document->is_object()) return base::err("embeddings の形式が不正です");
  return embedding_entries(*document);
}

}  // namespace

base::Result<EmbeddingEntries> parse_embeddings(const std::filesystem::path& path) {
  auto output = open_embeddings_folder();
  if (!output) return base::err(output.error());
  return parse_embeddings(*output, path);
}

std::map<std::string, std::string> map_labels(const EmbeddingEntries& old_entries, const EmbeddingEntries& new_entries) {
  struct Candidate {
    const std::string* old_label;
    const std::string* new_label;
    double similarity;
  };
  std::vector<Candidate> candidates;
  std::vector<std::pair<double, std::size_t>> scored;
  for (const auto& [old_label, x] : old_entries) {
    if (new_entries.empty()) continue;
    scored.clear();
    for (std::size_t j = 0; j < new_entries.size(); ++j) scored.emplace_back(label_similarity(x, new_entries[j].second), j);
    std::stable_sort(scored.begin(), scored.end(), [](const auto& l, const auto& r) { return l.first > r.first; });
    const double best = scored[0].first;
    const double second = scored.size() > 1 ? scored[1].first : 0.0;
    if (best >= map_min_similarity && best - second >= map_min_margin)
      candidates.push_back({&old_label, &new_entries[scored[0].second].first, best});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& l, const Candidate& r) { return l.similarity > r.similarity; });
  std::map<std::string, std::string> mapping;
  std::set<std::string_view> given;
  for (const auto& c : candidates) {
    if (!given.insert(*c.new_label).second) continue;
    mapping.emplace(*c.old_label, *c.new_label);
  }
  return mapping;
}

base::Result<std::map<std::string, std::string>> map_speaker_labels(const std::filesystem::path& old_path,
                                                                    const std::filesystem::path& new_path) {
  // Both files are read beneath the output folder as it was opened once for
  // this mapping; a folder that cannot be used is named as the cause.
  auto output = open_embeddings_folder();
  if (!output) return base::err(output.error());
  auto old_entries = parse_embeddings(*output, old_path);
  if (!old_entries) return base::err(old_entries.error());
  auto new_entries = parse_embeddings(*output, new_path);
  if (!new_entries) return base::err(new_entries.error());
  return map_labels(*old_entries, *new_entries);
}

std::optional<Vector> centroid(const std::vector<Vector>& vectors) {
  if (vectors.empty() || vectors.front().empty()) return std::nullopt;
  const std::size_t d = vectors.front().size();
  Vector sum(d, 0.0);
  std::size_t n = 0;
  for (const auto& v : vectors) {
    if (v.size() != d) continue;
    for (std::size_t i = 0; i < d; ++i) sum[i] += v[i];
    ++n;
  }
  for (double& x : sum) x /= static_cast<double>(n);
  return sum;
}

std::vector<SimilarProfilePair> find_similar_profiles(const ProfileMap& profiles) {
  ProfileSummaries summaries;
  summaries.reserve(profiles.size());
  for (const auto& [name, profile] : profiles)
    summaries.push_back({.name = name, .is_object = profile.is_object(), .samples = parse_samples(profile)});
  return find_similar_profiles(summaries);
}

std::vector<SimilarProfilePair> find_similar_profiles(const ProfileSummaries& profiles) {
  struct Entry {
    const std::string* name;
    Vector centre;
    double norm;
  };
  std::vector<Entry> entries;
  entries.reserve(profiles.size());
  for (const ProfileSummary& profile : profiles) {
    if (!profile.is_object) continue;
    auto c = centroid(profile.samples);
    if (!c) continue;
    const double n = squared_norm(*c);
    // A zero norm never pairs; leaving it out early is the same as skipping
    // every pair it would be part of.
    if (n == 0) continue;
    entries.push_back({&profile.name, std::move(*c), n});
  }
  std::vector<SimilarProfilePair> pairs;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& x = entries[i];
    const double root_x = std::sqrt(x.norm);
    const auto consider = [&](const Entry& y, double d) {
      const double s = d / (root_x * std::sqrt(y.norm));
      if (s >= similar_profile_threshold) pairs.push_back({*x.name, *y.name, s});
    };
    // The profiles compared with this one, four at a time, in their order.
    std::array<const Entry*, 4> block{};
    std::size_t held = 0;
    for (std::size_t j = i + 1; j < entries.size(); ++j) {
      if (entries[j].centre.size() != x.centre.size()) continue;
      block[held++] = &entries[j];
      if (held < block.size()) continue;
      const auto d = dot4(x.centre, block[0]->centre, block[1]->centre, block[2]->centre, block[3]->centre);
      for (std::size_t k = 0; k < block.size(); ++k) consider(*block[k], d[k]);
      held = 0;
    }
    for (std::size_t k = 0; k < held; ++k) consider(*block[k], dot(x.centre, block[k]->centre));
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const SimilarProfilePair& l, const SimilarProfilePair& r) { return l.similarity > r.similarity; });
  return pairs;
}

std::vector<SimilarProfilePair> find_similar_speaker_profiles() {
  return find_similar_profiles(*read_profile_summaries(speaker_profiles_path()));
}

}  // namespace speakers
