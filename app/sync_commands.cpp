// The iCloud link's commands: the sync switch, polling, audio download, meeting
// upload and write-back, and the client's log and readiness.
#include "app/carried_steps.hpp"
#include "app/commands.hpp"
#include "sync/cloudkit.hpp"

namespace app {

void register_sync_commands(Dispatcher& d, std::shared_ptr<CarriedSteps> steps) {
  // A page's line in the client's log. Asked for a meeting with `step`
  // "transcription", it is the iCloud give-up mark that follows the
  // meeting's failed transcription: written once per transcription (the
  // give-up list itself is the page's, and adding an id twice adds nothing).
  d.sync(
      "cloudkit_log_react",
      [steps](std::string msg, std::optional<std::string> meeting_id,
              std::optional<std::string> step) -> base::Status<> {
        auto of = followed_step("cloudkit_log_react", step);
        if (!of) return base::err(of.error());
        if (!follow_up_begun_before(*steps, meeting_id, CarriedSteps::gave_up, *of)) icloud::cloudkit_log_react(msg);
        return base::ok_status();
      },
      arg<std::string>("msg"), opt<std::string>("meetingId"), opt<std::string>("step"));
  d.sync("cloudkit_listener_status", [] { return icloud::client().initialized(); });
  // The library calls wait up to 15 minutes: on the blocking pool, never
  // holding up the windows or the other tasks.
  d.blocking("set_icloud_sync_enabled", [](bool enabled) { return icloud::client().set_icloud_sync_enabled(enabled); },
             arg<bool>("enabled"));
  d.blocking("cloudkit_list_pending", [] { return icloud::client().cloudkit_list_pending(); });
  d.blocking("cloudkit_fetch_audio",
             [](std::string recording_id, std::string output_path) {
               return icloud::client().cloudkit_fetch_audio(recording_id, output_path);
             },
             arg<std::string>("recordingId"), arg<std::string>("outputPath"));
  d.blocking("cloudkit_upload_meeting", [](Json payload) { return icloud::client().cloudkit_upload_meeting(payload); },
             arg<Json>("payload"));
  d.blocking("cloudkit_update_recording",
             [](std::string recording_id, std::optional<std::string> transcript, std::optional<std::string> summary) {
               return icloud::client().cloudkit_update_recording(recording_id, transcript, summary);
             },
             arg<std::string>("recordingId"), opt<std::string>("transcript"), opt<std::string>("summary"));
  d.blocking("cloudkit_writeback_for_meeting",
             [](std::string recording_id, std::optional<std::string> transcript_path,
                std::optional<std::string> summary_markdown) {
               return icloud::client().cloudkit_writeback_for_meeting(recording_id, transcript_path, summary_markdown);
             },
             arg<std::string>("recordingId"), opt<std::string>("transcriptPath"), opt<std::string>("summaryMarkdown"));
}

}  // namespace app
