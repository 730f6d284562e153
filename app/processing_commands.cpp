// The meeting processing commands: transcription and the processing
// service's reachability.
#include "app/commands.hpp"
#include "processing/cloud_client.hpp"
#include "processing/transcribe.hpp"
#include "processing/upload_support.hpp"

namespace app {

void register_processing_commands(Dispatcher& d) {
  // Uploads report their progress to every window; the first call hands the
  // shell over (only transcription uploads, so none can run before).
  d.blocking(
      "transcribe_only",
      [](shell::Shell& app, std::string audio_path, std::optional<bool> no_diarize, std::uint32_t num_speakers,
         std::optional<bool> alt_diarize, std::optional<std::string> audio_layout,
         std::optional<std::string> meeting_id, std::optional<std::string> prev_transcript_path) {
        processing::upload_support::init(
            [&app](const std::string& event, const Json& payload) { app.emit(event, payload); });
        return processing::transcribe_only({.audio_path = std::move(audio_path),
                                            .no_diarize = no_diarize,
                                            .num_speakers = num_speakers,
                                            .alt_diarize = alt_diarize,
                                            .audio_layout = std::move(audio_layout),
                                            .meeting_id = std::move(meeting_id),
                                            .prev_transcript_path = std::move(prev_transcript_path)});
      },
      app_handle(), arg<std::string>("audioPath"), opt<bool>("noDiarize"), arg<std::uint32_t>("numSpeakers"),
      opt<bool>("altDiarize"), opt<std::string>("audioLayout"), opt<std::string>("meetingId"),
      opt<std::string>("prevTranscriptPath"));
  d.blocking("check_processing_online", [] { return processing::cloud::check_processing_online(); });
}

}  // namespace app
