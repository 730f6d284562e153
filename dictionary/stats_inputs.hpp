#pragma once
// What the dictionary's statistics and suggestions read besides the
// dictionary itself: the transcripts of the output folder and the enrolled
// voices. Everything is read afresh on every call.
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace dictionary {

// Largest transcript that is read; a bigger one is skipped entirely.
inline constexpr std::uintmax_t stats_transcript_max_bytes = 400000;

struct TranscriptText {
  std::string text;
  std::time_t modified = 0;
};

// Calls `fn` for every file of the output folder, in listing order, whose
// name (invalid UTF-8 replaced) is longer than 10 bytes, begins with
// "transcript_" and ends with ".txt", whose metadata can be read, whose size
// is at most the bound, and which reads as UTF-8 text. There is no cap on
// the number of files; a folder that cannot be listed, or that the rule for
// the output folder does not use (base::open_output_root), gives none.
void for_each_transcript(const std::function<void(TranscriptText&)>& fn);

// The sum of the sizes of the files `for_each_transcript` would read, as
// listed now: room to reserve before reading them.
std::uintmax_t transcript_bytes_listed();

// "%Y-%m" of a time in the local time zone ("2026-02"); nothing when the
// time cannot be converted.
std::optional<std::string> local_month(std::time_t t);

// A file read as a generic JSON value; nothing when it cannot be read or
// parsed.
std::optional<base::json::Ordered> read_json_value(const std::filesystem::path& path);

// `speaker_profiles.json` of the data folder as a generic value; nothing when
// it is missing, unreadable or unparseable.
std::optional<base::json::Ordered> read_speaker_profiles();

}  // namespace dictionary
