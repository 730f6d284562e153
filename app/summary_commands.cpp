// The commands that finish a meeting's processing: summaries, titles,
// transcript refinement, the Slack notification and the local pipeline.
// (The desktop notification is a window command: it needs the main window.)
#include <exception>
#include <memory>

#include "app/carried_steps.hpp"
#include "app/commands.hpp"
#include "processing/local_pipeline.hpp"
#include "processing/notify.hpp"
#include "processing/step_runs.hpp"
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
  // A summary, a title and a Slack notice each wait on a child process or
  // the web backend, in the program's limit of their kind (past it a call
  // waits its turn, never refused). A summary or a title asked for a meeting
  // is carried: its outcome reaches the meeting even when the page that
  // asked went away meanwhile. Asked for none, it is answered as it always
  // was and nothing is kept. A title and a notice asked for a meeting are
  // its summary's follow-ups: begun once per summary; a notice asked with
  // `step` "transcription" follows the meeting's failed transcription
  // instead, once per transcription.
  d.later(
      "summarize_transcript",
      [steps](shell::Shell& app, std::string transcript_path, std::string speaker_map_json, std::string participants,
              std::optional<std::string> meeting_id, std::optional<std::string> origin, Reply reply) {
        if (!meeting_id || meeting_id->empty()) {
          processing::summary_runs().run([transcript_path = std::move(transcript_path),
                                          speaker_map_json = std::move(speaker_map_json),
                                          participants = std::move(participants), reply = std::move(reply)] {
            answer_or_failure("summarize_transcript", reply, [&] {
              return processing::summarize_transcript(transcript_path, speaker_map_json, participants);
            });
          });
          return;
        }
        CarriedSteps::Begin begin{.key = {std::string(CarriedSteps::summary), meeting_id, ""},
                                  .args = {{"transcriptPath", std::move(transcript_path)},
                                           {"speakerMapJson", std::move(speaker_map_json)},
                                           {"participants", std::move(participants)}},
                                  .origin = origin.value_or("")};
        carry(
            app, steps, std::move(begin), std::move(reply),
            [](const Json& args) -> CarriedSteps::Outcome {
              auto summary = processing::summarize_transcript(args.at("transcriptPath").get_ref<const std::string&>(),
                                                              args.at("speakerMapJson").get_ref<const std::string&>(),
                                                              args.at("participants").get_ref<const std::string&>());
              if (!summary) return base::err(summary.error());
              return processing::to_json(*summary);
            },
            [origin = origin.value_or("")](const CarriedSteps::Outcome& outcome, const Json& args) {
              Json held = outcome ? Json{{"result", *outcome}} : Json{{"error", outcome.error()}};
              held["transcriptPath"] = args.at("transcriptPath");
              held["origin"] = origin;
              return held;
            },
            [](std::function<void()> job) { processing::summary_runs().run(std::move(job)); });
      },
      app_handle(), arg<std::string>("transcriptPath"), arg<std::string>("speakerMapJson"),
      arg<std::string>("participants"), opt<std::string>("meetingId"), opt<std::string>("origin"));
  d.later(
      "generate_meeting_title",
      [steps](shell::Shell& app, std::string summary, std::optional<std::string> meeting_id, Reply reply) {
        if (follow_up_begun_before(*steps, meeting_id, CarriedSteps::title)) return reply(nullptr);
        if (!meeting_id || meeting_id->empty()) {
          processing::title_runs().run([summary = std::move(summary), reply = std::move(reply)] {
            answer_or_failure("generate_meeting_title", reply,
                              [&] { return processing::generate_meeting_title(summary); });
          });
          return;
        }
        CarriedSteps::Begin begin{.key = {std::string(CarriedSteps::title), meeting_id, ""},
                                  .args = {{"summary", std::move(summary)}}};
        carry(
            app, steps, std::move(begin), std::move(reply),
            [](const Json& args) -> CarriedSteps::Outcome {
              auto title = processing::generate_meeting_title(args.at("summary").get_ref<const std::string&>());
              return title ? Json(*title) : Json(nullptr);
            },
            [](const CarriedSteps::Outcome& outcome, const Json&) {
              return outcome ? Json{{"result", *outcome}} : Json{{"error", outcome.error()}};
            },
            [](std::function<void()> job) { processing::title_runs().run(std::move(job)); });
      },
      app_handle(), arg<std::string>("summary"), opt<std::string>("meetingId"));
  d.blocking("refine_transcript",
             [](std::string transcript) { return processing::refine_transcript(std::move(transcript)); },
             arg<std::string>("transcript"));
  d.later(
      "send_notification",
      [steps](std::string summary, std::string audio_path, std::optional<std::string> meeting_title,
              std::optional<std::string> meeting_id, std::optional<std::string> step, Reply reply) {
        auto of = followed_step("send_notification", step);
        if (!of) return reply(base::Status<>(base::err(of.error())));
        if (follow_up_begun_before(*steps, meeting_id, CarriedSteps::notice, *of)) return reply(nullptr);
        processing::notice_runs().run([summary = std::move(summary), audio_path = std::move(audio_path),
                                       meeting_title = std::move(meeting_title), reply = std::move(reply)] {
          answer_or_failure("send_notification", reply,
                            [&] { return processing::send_notification(summary, audio_path, meeting_title); });
        });
      },
      arg<std::string>("summary"), arg<std::string>("audioPath"), opt<std::string>("meetingTitle"),
      opt<std::string>("meetingId"), opt<std::string>("step"));
  d.blocking("process_meeting",
             [](std::string audio_path, std::string participants) {
               return processing::process_meeting(audio_path, participants);
             },
             arg<std::string>("audioPath"), arg<std::string>("participants"));
}

}  // namespace app
