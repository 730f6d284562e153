#pragma once
// The application's client of the cloud processing service: the recording is
// encoded as FLAC, refused when silent or too long, sent with the speaker
// profiles and the custom dictionary (one request up to 8 MiB, the chunked
// route above that), and the job's result is polled until it is ready.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/confine.hpp"
#include "processing/cloud_common.hpp"

namespace processing::cloud {

inline constexpr std::uint64_t single_request_limit = 8388608;
inline constexpr std::uint64_t max_flac_bytes = 524288000;
inline constexpr std::size_t max_form_text_bytes = 921600;

struct CloudRunArgs {
  std::string audio_path;  // a WAV or FLAC file where it lies; also the resume key
  // The recording as the caller opened it, which ffmpeg reads; when none is
  // given the run opens `audio_path` as it is named.
  int audio_fd = -1;
  std::uint32_t num_speakers = 0;
  bool skip_summary = true;
  bool alt_diarize = false;
  std::optional<std::string> audio_layout;
  std::optional<std::string> meeting_id;
  std::optional<std::string> asr_cache;
  // The output folder the caller opened for its use, where the upload's
  // temporary is made; the run opens it itself when none is given.
  const base::OpenedRoot* output = nullptr;
};

CloudResult<CloudRunOutput> process_via_cloud_run(const CloudRunArgs& args);

// The single-request route: `request.flac` is read whole and removed.
CloudResult<std::string> upload_single_and_spawn(const UploadRequest& request);

// Polls `/result` for the job until it is done, failed or out of time.
CloudResult<CloudRunOutput> poll_result(const std::string& call_id);

// The hosting platform's transient loss of a job's input.
bool is_modal_lost_input(std::string_view text);

// Whether the service answers its health check with 2xx within 5 s.
bool check_processing_online();

// The speaker-profile text sent with every job: the profile file in compact
// form with sorted keys, "{}" when missing, not JSON or over 900 KiB.
std::string speaker_profiles_text();
// The dictionary text: the file in compact form; none when missing, not
// JSON or over 900 KiB.
std::optional<std::string> dictionary_text();

// The argument that names a local file to ffmpeg: "file:" and the absolute
// path, so no other protocol can be chosen by the name.
std::string ffmpeg_file_argument(const std::filesystem::path& path);

}  // namespace processing::cloud
