// The commands that finish a meeting's processing: summaries, titles,
// transcript refinement, the Slack notification and the local pipeline.
// (The desktop notification is a window command: it needs the main window.)
#include "app/commands.hpp"
#include "processing/local_pipeline.hpp"
#include "processing/notify.hpp"
#include "processing/summaries.hpp"

namespace app {

void register_summary_commands(Dispatcher& d) {
  // Each waits on a child process or the web backend: on the blocking pool.
  d.blocking("summarize_transcript",
             [](std::string transcript_path, std::string speaker_map_json, std::string participants) {
               return processing::summarize_transcript(transcript_path, speaker_map_json, participants);
             },
             arg<std::string>("transcriptPath"), arg<std::string>("speakerMapJson"),
             arg<std::string>("participants"));
  d.blocking("generate_meeting_title",
             [](std::string summary) { return processing::generate_meeting_title(summary); },
             arg<std::string>("summary"));
  d.blocking("refine_transcript",
             [](std::string transcript) { return processing::refine_transcript(std::move(transcript)); },
             arg<std::string>("transcript"));
  d.blocking("send_notification",
             [](std::string summary, std::string audio_path, std::optional<std::string> meeting_title) {
               return processing::send_notification(summary, audio_path, meeting_title);
             },
             arg<std::string>("summary"), arg<std::string>("audioPath"), opt<std::string>("meetingTitle"));
  d.blocking("process_meeting",
             [](std::string audio_path, std::string participants) {
               return processing::process_meeting(audio_path, participants);
             },
             arg<std::string>("audioPath"), arg<std::string>("participants"));
}

}  // namespace app
