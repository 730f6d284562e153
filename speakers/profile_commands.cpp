/*
 * Serves the settings screens' list, delete and rename requests against the speaker profile file.
 * Delete and rename first take the process-wide profile write lock. They then load the whole map,
 * change it in memory and write it back, so each one works on the file as it stands once the lock
 * is held. Listing reads summaries without the lock.
 */
#include "speakers/profile_commands.hpp"

#include "base/text.hpp"
#include "speakers/profile_lock.hpp"
#include "speakers/profile_store.hpp"
#include "speakers/profile_summary.hpp"

namespace speakers {

using base::json::Sorted;

namespace {

// Returned when the write lock cannot be taken; it is the same text write_profiles_map gives on a
// failed write.
constexpr const char* save_failed = "話者プロファイルの保存に失敗しました。";

// Gives null for a non-object or an absent key, so callers can probe malformed profiles without
// throwing.
const Sorted* member(const Sorted& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Ordered keeps insertion order, so the keys come out in the order assigned here.
base::json::Ordered to_json(const SpeakerProfileInfo& info) {
  base::json::Ordered out = base::json::Ordered::object();
  out["name"] = info.name;
  out["count"] = info.count;
  out["updatedAt"] = info.updatedAt;
  out["dim"] = info.dim;
  out["minInternalSimilarity"] = info.minInternalSimilarity ? base::json::Ordered(*info.minInternalSimilarity)
                                                            : base::json::Ordered(nullptr);
  return out;
}

std::vector<SpeakerProfileInfo> list_speaker_profiles() {
  std::vector<SpeakerProfileInfo> rows;
  const auto profiles = read_profile_summaries(speaker_profiles_path());
  rows.reserve(profiles->size());
  for (const ProfileSummary& profile : *profiles) {
    SpeakerProfileInfo row{.name = profile.name};
    // A profile that is not an object keeps the zero count, empty date, zero dim and no
    // similarity.
    if (profile.is_object) {
      row.count = profile.count;
      row.updatedAt = profile.updated_at.value_or("");
      // The dimension is taken from the first sample only; later samples of another length are not
      // checked here.
      row.dim = profile.samples.empty() ? 0 : profile.samples.front().size();
      row.minInternalSimilarity = min_pairwise_similarity(profile.samples);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

base::Status<> delete_speaker_profile(const std::string& name) {
  auto lock = take_profile_write_lock();
  if (!lock.owns_lock()) return base::err(save_failed);
  ProfileMap profiles = load_profiles_map();
  // An absent name returns before the write, so the file is left untouched.
  if (profiles.erase(name) == 0) return base::err("その話者が見つかりませんでした。");
  return write_profiles_map(profiles);
}

base::Status<> rename_speaker_profile(const std::string& old_name, const std::string& new_name) {
  // Trimmed and checked before the lock, so an empty name never waits for it.
  const std::string target(base::text::trim_white_space(new_name));
  if (target.empty()) return base::err("名前を入力してください。");
  auto lock = take_profile_write_lock();
  if (!lock.owns_lock()) return base::err(save_failed);
  ProfileMap profiles = load_profiles_map();
  auto source_it = profiles.find(old_name);
  if (source_it == profiles.end()) return base::err("元の話者が見つかりませんでした。");
  // Reached only after the source is found; renaming to the same trimmed name writes nothing.
  if (target == old_name) return base::ok_status();

  Sorted source = std::move(source_it->second);
  profiles.erase(source_it);
  auto target_it = profiles.find(target);
  // Only an object target is merged; a missing or non-object target is simply replaced by the
  // source.
  if (target_it != profiles.end() && target_it->second.is_object()) {
    Sorted& into = target_it->second;
    Sorted samples = Sorted::array();
    if (const Sorted* own = member(into, "samples"); own && own->is_array()) samples = *own;
    if (const Sorted* added = member(source, "samples"); added && added->is_array())
      for (const auto& sample : *added) samples.push_back(sample);
    if (samples.size() > max_profile_samples)
      samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(samples.size() - max_profile_samples));
    // Counts beyond the 64-bit range cannot occur in practice; wrap-free
    // addition keeps a corrupt value from turning negative.
    const std::int64_t a = count_of(member(into, "count")), b = count_of(member(source, "count"));
    std::int64_t sum = 0;
    // Saturates instead of wrapping: with a = INT64_MAX and b = 1 the sum stays INT64_MAX.
    if (__builtin_add_overflow(a, b, &sum)) sum = a > 0 ? INT64_MAX : INT64_MIN;
    into["samples"] = std::move(samples);
    into["count"] = sum;
    into["updated_at"] = today_local_date();
  } else {
    profiles[target] = std::move(source);
  }
  return write_profiles_map(profiles);
}

}  // namespace speakers
