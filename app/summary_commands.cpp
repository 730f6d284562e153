// The commands that finish a meeting's processing: summaries, titles,
// transcript refinement, the Slack notification and the local pipeline.
// (The desktop notification is a window command: it needs the main window.)
#include <exception>
#include <memory>

#include "app/carried_steps.hpp"
#include "app/commands.hpp"
#include "base/runtime.hpp"
#include "processing/local_pipeline.hpp"
#include "processing/notify.hpp"
#include "processing/summaries.hpp"

namespace app {

namespace {

// Answers `reply` with what `body` returns, or with the failure it throws, as
// a command on the blocking pool is answered.
template <class F>
void answer_or_failure(const char* command, const Reply& reply, F body) {
  try {
    reply(body());
  } catch (const std::exception& e) {
    reply(base::Status<>(base::err(fmt::format("command `{}` failed: {}", command, e.what()))));
  }
}

}  // namespace

void register_summary_commands(Dispatcher& d, std::shared_ptr<CarriedSteps> steps) {
  // Each waits on a child process or the web backend: on the blocking pool.
  // A summary or a title asked for a meeting is carried: its outcome reaches
  // the meeting even when the page that asked went away meanwhile. Asked for
  // none, it is answered as it always was and nothing is kept.
  d.later(
      "summarize_transcript",
      [steps](shell::Shell& app, std::string transcript_path, std::string speaker_map_json, std::string participants,
              std::optional<std::string> meeting_id, std::optional<std::string> origin, Reply reply) {
        if (!meeting_id || meeting_id->empty()) {
          base::runtime().spawn_blocking([transcript_path = std::move(transcript_path),
                                          speaker_map_json = std::move(speaker_map_json),
                                          participants = std::move(participants), reply = std::move(reply)] {
            answer_or_failure("summarize_transcript", reply, [&] {
              return processing::summarize_transcript(transcript_path, speaker_map_json, participants);
            });
          });
          return;
        }
        CarriedSteps::Begin begin{.key = {std::string(CarriedSteps::summary), meeting_id, ""},
                                  .args = {{"transcriptPath", transcript_path},
                                           {"speakerMapJson", speaker_map_json},
                                           {"participants", participants}},
                                  .origin = origin.value_or("")};
        carry(
            app, steps, std::move(begin), std::move(reply),
            [=]() -> CarriedSteps::Outcome {
              auto summary = processing::summarize_transcript(transcript_path, speaker_map_json, participants);
              if (!summary) return base::err(summary.error());
              return processing::to_json(*summary);
            },
            [transcript_path, origin = origin.value_or("")](const CarriedSteps::Outcome& outcome) {
              Json held = outcome ? Json{{"result", *outcome}} : Json{{"error", outcome.error()}};
              held["transcriptPath"] = transcript_path;
              held["origin"] = origin;
              return held;
            });
      },
      app_handle(), arg<std::string>("transcriptPath"), arg<std::string>("speakerMapJson"),
      arg<std::string>("participants"), opt<std::string>("meetingId"), opt<std::string>("origin"));
  d.later(
      "generate_meeting_title",
      [steps](shell::Shell& app, std::string summary, std::optional<std::string> meeting_id, Reply reply) {
        if (!meeting_id || meeting_id->empty()) {
          base::runtime().spawn_blocking([summary = std::move(summary), reply = std::move(reply)] {
            answer_or_failure("generate_meeting_title", reply,
                              [&] { return processing::generate_meeting_title(summary); });
          });
          return;
        }
        CarriedSteps::Begin begin{.key = {std::string(CarriedSteps::title), meeting_id, ""},
                                  .args = {{"summary", summary}}};
        carry(
            app, steps, std::move(begin), std::move(reply),
            [summary]() -> CarriedSteps::Outcome {
              auto title = processing::generate_meeting_title(summary);
              return title ? Json(*title) : Json(nullptr);
            },
            [](const CarriedSteps::Outcome& outcome) {
              return outcome ? Json{{"result", *outcome}} : Json{{"error", outcome.error()}};
            });
      },
      app_handle(), arg<std::string>("summary"), opt<std::string>("meetingId"));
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
