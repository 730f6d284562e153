#pragma once
// The chunked, resumable route to the processing service for FLAC files over
// 8 MiB: 4 MiB chunks, each sent and retried on its own, then one request that
// starts the job from the stored chunks. `upload_state.json` in the data
// folder remembers an unfinished upload per recording, so the next attempt on
// the same recording continues with the first chunk the service lacks.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.hpp"
#include "base/json.hpp"
#include "processing/cloud_common.hpp"

namespace processing::cloud {

inline constexpr std::uint64_t chunk_size = 4194304;
inline constexpr std::uint64_t hash_block_size = 1048576;
inline constexpr std::int64_t resume_valid_secs = 144000;
inline constexpr int chunk_attempts = 5;
inline constexpr const char* read_failed_prefix = "音声の読み込みに失敗しました";

// Chunks of a file of `size` bytes (a remainder is one more chunk).
std::uint32_t chunk_count(std::uint64_t size);

// The content hash: FNV-1a 64 of each 1 MiB block, folded in order into a
// running FNV-1a step; 16 lower-case hex digits.
class ContentHash {
 public:
  // Bytes in order; blocks are cut every 1 MiB of input.
  void update(std::string_view bytes);
  std::string hex();

 private:
  void fold(std::uint64_t block_hash);
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
  std::uint64_t block_ = 0xcbf29ce484222325ULL;
  std::uint64_t in_block_ = 0;
};

// The content hash of what `fd` holds from its position to the end, read in
// 4 MiB steps through `buffer` (so one buffer serves the hash and the
// chunks); the errno of a failed read otherwise.
base::Result<std::string, int> content_hash_of(int fd, std::string& buffer);

// "u<nanoseconds since the epoch>-<process id>".
std::string new_upload_id();

// An unfinished upload of one recording.
struct UploadResume {
  std::string upload_id;
  std::uint32_t total_chunks = 0;
  std::string hash;
  std::uint64_t size = 0;
  std::int64_t created_at = 0;
};

// `data_dir()/upload_state.json` as a map of key to value; empty when
// missing, unreadable, not JSON or not an object.
std::map<std::string, base::json::Ordered> load_upload_state();
// The key's record when usable and younger than 144000 s.
std::optional<UploadResume> load_upload_resume(const std::string& key);
// Sets the key's record, dropping aged and unusable entries; errors ignored.
void save_upload_resume(const std::string& key, const UploadResume& record);
// Removes the key's record (the file is not written when it has none).
void clear_upload_resume(const std::string& key);

struct ProcessUploadedOutcome {
  enum class Kind { started, failed, incomplete };
  Kind kind = Kind::failed;
  std::string call_id;      // started
  CloudRunFailure failure;  // failed
  std::uint32_t received = 0;  // incomplete
};

// Asks the service to start the job from the chunks of `upload_id` (sending
// the recognition cache first when asked for).
ProcessUploadedOutcome call_process_uploaded(const base::http::Client& client, const std::string& upload_id,
                                             std::uint32_t total_chunks, const UploadRequest& request);

// The chunked route: `audio_path` is the resume key (the recording as given),
// `request.flac` the file sent, which is removed as soon as it is open.
// Answers the job's call identifier.
CloudResult<std::string> upload_chunked_and_spawn(const std::string& audio_path, const UploadRequest& request);

}  // namespace processing::cloud
