#pragma once
// What the cloud processing client and its chunked upload share: the answer
// types, the arguments of an upload, the status vocabulary and the request
// basics (base URL, application token, identifier checks).
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.hpp"
#include "base/result.hpp"

namespace processing::cloud {

// A failure of the client: final failures are verdicts shown to the user;
// the others mean "try again later".
struct CloudRunFailure {
  bool is_final = false;
  std::string message;
};

template <class T>
using CloudResult = base::Result<T, CloudRunFailure>;

inline base::Err<CloudRunFailure> final_failure(std::string message) { return {{true, std::move(message)}}; }
inline base::Err<CloudRunFailure> passing_failure(std::string message) { return {{false, std::move(message)}}; }

// The texts of a finished job; the optional ones are there only when the
// service gave them as JSON strings.
struct CloudRunOutput {
  std::string transcript;
  std::string summary;
  std::optional<std::string> embeddings;
  std::optional<std::string> suggestions;
  std::optional<std::string> speaker_samples;
  std::optional<std::string> line_times;
  std::optional<std::string> asr_cache;
};

// What both upload routes send along with the audio.
struct UploadRequest {
  // The temporary FLAC, read and deleted by the route: the entry `flac` of
  // the folder open as `folder` (a path of its own with AT_FDCWD), so the
  // route works beneath the folder the run opened, whatever a link on the
  // way to it leads to meanwhile.
  std::filesystem::path flac;
  int folder = AT_FDCWD;
  std::string profiles;        // speaker profiles, compact JSON ("{}" at least)
  std::optional<std::string> dictionary;
  std::uint32_t num_speakers = 0;  // 0: the service decides (not sent)
  bool skip_summary = true;
  bool alt_diarize = false;
  std::optional<std::string> audio_layout;
  std::optional<std::string> meeting_id;  // for progress events only
  std::optional<std::string> asr_cache;   // sent only with alt_diarize
};

inline constexpr const char* transcription_failed_message = "文字起こしに失敗しました";

// The code, a blank and its standard reason phrase ("503 Service
// Unavailable"); "<unknown status code>" in place of a phrase it lacks.
std::string status_text(long status);

// Statuses that mean passing trouble: 408, 429, 300-399, 500-599.
bool is_passing_status(long status);

// Identifiers that came from the service or from a stored record and will be
// put into a URL (always percent-encoded there): 1 to 256 printable ASCII
// characters.
bool is_valid_service_id(std::string_view id);

// `processing_url()` followed by `path`.
std::string service_url(std::string_view path);
// The `X-App-Token` header.
base::http::Header app_token_header();

}  // namespace processing::cloud
