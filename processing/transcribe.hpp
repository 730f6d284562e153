#pragma once
// The transcription command: one recording becomes a speaker-labelled
// transcript through the cloud processing client, stored as the files of one
// run stamp in the output folder, answered with a short row per speaker.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "processing/cloud_client.hpp"

namespace processing {

namespace fs = std::filesystem;

inline constexpr const char* offline_pending = "OFFLINE_PENDING";

struct TranscribeArgs {
  std::string audio_path;
  std::optional<bool> no_diarize;
  std::uint32_t num_speakers = 0;
  std::optional<bool> alt_diarize;
  std::optional<std::string> audio_layout;
  std::optional<std::string> meeting_id;
  std::optional<std::string> prev_transcript_path;
};

struct SpeakerInfo {
  std::string id;
  std::string sample;
  std::optional<std::string> suggested_name;
  std::optional<float> confidence;
  std::optional<std::vector<std::string>> ambiguous_candidates;
};

struct TranscribeResult {
  std::string transcript;
  std::string transcript_path;
  std::vector<SpeakerInfo> speakers;
  std::optional<std::string> embeddings_path;
  bool transcribed_locally = false;
};

// The result as the UI reads it: keys in the fixed order, optional keys left
// out when they have no value.
base::json::Ordered to_json(const SpeakerInfo& info);
base::json::Ordered to_json(const TranscribeResult& result);

// One row per speaker label in order of first appearance (at most 10): up to
// five filler-free utterances and the service's suggestion for the label.
std::vector<SpeakerInfo> speaker_rows(std::string_view transcript, const std::optional<std::string>& suggestions);

// The recognition cache of the run that wrote `previous_transcript`, looked
// up by its stamp beneath the opened `folder`; nothing when there is none or
// it is blank.
std::optional<std::string> read_prev_asr_cache(const base::OpenedRoot& folder,
                                               const std::optional<std::string>& previous_transcript);

// Notes in `<data folder>/pending_debug.log` why a run of `audio_path` was
// left pending: one line "[<unix seconds>] OFFLINE_PENDING audio=<path>
// detail=<detail>", written with one write, its secrets hidden as in the
// diagnostic log. Never fails.
void log_offline_pending(const std::string& audio_path, const std::string& detail);

// The command. `audio_path` must name an existing regular file (it may lie
// outside the data folder: imported recordings stay where the user keeps
// them); everything written goes to the output folder.
base::Result<TranscribeResult> transcribe_only(const TranscribeArgs& args);

}  // namespace processing
