// The meeting processing commands: transcription, the transcriptions the
// program carries for the pages, and the processing service's reachability.
#include <exception>
#include <memory>

#include "app/commands.hpp"
#include "app/permissions.hpp"
#include "base/runtime.hpp"
#include "processing/cloud_client.hpp"
#include "processing/transcribe.hpp"
#include "processing/transcription_runs.hpp"
#include "processing/transcriptions.hpp"
#include "processing/upload_support.hpp"

namespace app {

namespace {

// The event that tells the main window's page that a transcription ended:
// {meetingId (null when none was named), audioPath}. Its outcome waits to be
// claimed.
constexpr const char* transcription_ended_event = "transcription-ended";

// Which transcription the page means: by meeting, or by recording.
base::Result<processing::Transcriptions::Key> claim_key(const std::optional<std::string>& meeting_id,
                                                        const std::optional<std::string>& audio_path) {
  if (meeting_id && !meeting_id->empty()) return processing::Transcriptions::Key{meeting_id, ""};
  if (audio_path && !audio_path->empty()) return processing::Transcriptions::Key{std::nullopt, *audio_path};
  return base::err("claim_transcription needs a meetingId or an audioPath");
}

}  // namespace

void register_processing_commands(Dispatcher& d) {
  auto transcriptions = std::make_shared<processing::Transcriptions>();
  // Uploads report their progress to every window; the first call hands the
  // shell over (only transcription uploads, so none can run before). A call
  // for a meeting whose transcription runs waits for that one's outcome
  // instead of sending the recording again; whichever page asked, and
  // whether or not it still listens, the outcome is held for the main
  // window's page to claim, and the page is told when it is there.
  d.later(
      "transcribe_only",
      [transcriptions](shell::Shell& app, std::string audio_path, std::optional<bool> no_diarize,
                       std::uint32_t num_speakers, std::optional<bool> alt_diarize,
                       std::optional<std::string> audio_layout, std::optional<std::string> meeting_id,
                       std::optional<std::string> prev_transcript_path, Reply reply) {
        processing::upload_support::init(
            [&app](const std::string& event, const Json& payload) { app.emit(event, payload); });
        using Outcome = processing::Transcriptions::Outcome;
        processing::Transcriptions::Key key{meeting_id, audio_path};
        const bool runs_here = transcriptions->begin(key, alt_diarize.value_or(false),
                                                     [reply](const Outcome& outcome) { reply(Outcome(outcome)); });
        if (!runs_here) return;
        processing::TranscribeArgs args{.audio_path = std::move(audio_path),
                                        .no_diarize = no_diarize,
                                        .num_speakers = num_speakers,
                                        .alt_diarize = alt_diarize,
                                        .audio_layout = std::move(audio_layout),
                                        .meeting_id = std::move(meeting_id),
                                        .prev_transcript_path = std::move(prev_transcript_path)};
        processing::transcription_runs().run([transcriptions, key = std::move(key), args = std::move(args), &app] {
          Outcome outcome = base::err(std::string());
          try {
            outcome = processing::transcribe_only(args);
          } catch (const std::exception& e) {
            // Every run ends in an outcome, or its joiners would wait for good.
            outcome = base::err(fmt::format("command `transcribe_only` failed: {}", e.what()));
          }
          transcriptions->end(key, outcome);
          Json ended{{"meetingId", key.meeting_id && !key.meeting_id->empty() ? Json(*key.meeting_id) : Json(nullptr)},
                     {"audioPath", key.audio_path}};
          app.emit_to(std::string(permissions::main_window), transcription_ended_event, ended);
        });
      },
      app_handle(), arg<std::string>("audioPath"), opt<bool>("noDiarize"), arg<std::uint32_t>("numSpeakers"),
      opt<bool>("altDiarize"), opt<std::string>("audioLayout"), opt<std::string>("meetingId"),
      opt<std::string>("prevTranscriptPath"));
  // Short answers from the table, open to the main window only (see
  // app/permissions.cpp), and outside the bound of calls that wait on jobs.
  d.sync("list_transcriptions", [transcriptions] { return transcriptions->list(); });
  d.sync("claim_transcription",
         [transcriptions](std::optional<std::string> meeting_id,
                          std::optional<std::string> audio_path) -> base::Result<Json> {
           auto key = claim_key(meeting_id, audio_path);
           if (!key) return base::err(key.error());
           return transcriptions->claim(*key);
         },
         opt<std::string>("meetingId"), opt<std::string>("audioPath"));
  d.blocking("check_processing_online", [] { return processing::cloud::check_processing_online(); });
}

}  // namespace app
