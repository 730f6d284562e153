#pragma once
// Figures about the recorded audio in the output folder, and the retention
// clean-up that removes the recordings of old finished meetings and leftover
// conversion files.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace store {

struct AudioStorageInfo {
  std::uint64_t total_bytes = 0;
  std::uint32_t file_count = 0;
};

struct AudioCleanupResult {
  std::uint32_t deleted_count = 0;
  std::uint64_t freed_bytes = 0;
};

// Recordings, conversion outputs and capture spool files in the output folder
// (by name; links are not followed, subfolders not entered). Never fails.
AudioStorageInfo get_audio_storage_info();

// Removes the audio of finished meetings dated `older_than_days` or more days
// before today (local time; 0: every finished meeting), and conversion
// leftovers older than an hour that no running job or upload holds.
base::Result<AudioCleanupResult> cleanup_old_audio(std::uint32_t older_than_days);

// Day number (days since 1970-01-01) of the first ten characters of a
// meeting's `date`, read as year-month-day with "-" or "/"; nothing when they
// do not form a date.
std::optional<std::int64_t> meeting_day(const std::string& date);

// The records as the commands answer them (keys in this order).
base::json::Ordered to_json(const AudioStorageInfo& info);
base::json::Ordered to_json(const AudioCleanupResult& result);

}  // namespace store
