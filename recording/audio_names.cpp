/*
 * Derives related file names from recording and output paths by string work on the names alone,
 * without touching the filesystem.
 */
#include "recording/audio_names.hpp"

#include <array>
#include <string_view>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace recording {

std::vector<std::string> with_audio_siblings(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size() * 2);
  for (const auto& path : paths) {
    if (path.empty()) continue;
    out.push_back(path);
    // Each path comes first, followed by its sibling in the other format, matched
    // case-insensitively: "/rec/a.FLAC" gives "/rec/a.FLAC" then "/rec/a.wav". Empty paths are
    // skipped and duplicates are kept.
    if (base::text::ends_with_ascii_nocase(path, ".flac")) {
      out.push_back(path.substr(0, path.size() - 5) + ".wav");
    } else if (base::text::ends_with_ascii_nocase(path, ".wav")) {
      out.push_back(path.substr(0, path.size() - 4) + ".flac");
    }
  }
  return out;
}

std::optional<std::string> timestamp_from_generated_path(const std::filesystem::path& path) {
  const std::string stem = path.stem().native();
  // 11 is the length of the shortest prefixes, "embeddings_" and "transcript_", so a shorter stem
  // cannot match.
  if (!base::utf8::is_valid(stem) || stem.size() < 11) return std::nullopt;
  static constexpr std::array<std::string_view, 4> prefixes = {"embeddings_", "transcript_", "suggestions_",
                                                               "speaker_samples_"};
  for (std::string_view prefix : prefixes) {
    // The stem must be longer than the prefix, so "transcript_" alone gives nothing, while
    // "transcript_1.txt" has stem "transcript_1" and gives "1".
    if (stem.size() > prefix.size() && std::string_view(stem).substr(0, prefix.size()) == prefix) {
      return stem.substr(prefix.size());
    }
  }
  return std::nullopt;
}

}  // namespace recording
