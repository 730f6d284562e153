// The meeting processing commands: transcription, the compression of a
// finished recording, the steps the program carries for the pages, and the
// processing service's reachability.
#include <exception>
#include <memory>

#include "app/carried_steps.hpp"
#include "app/commands.hpp"
#include "app/permissions.hpp"
#include "base/runtime.hpp"
#include "processing/cloud_client.hpp"
#include "processing/step_runs.hpp"
#include "processing/transcribe.hpp"
#include "processing/transcription_runs.hpp"
#include "processing/upload_support.hpp"
#include "recording/flac_compress.hpp"

namespace app {

namespace {

using Outcome = CarriedSteps::Outcome;

// Which carried step the page means: by meeting, or by recording.
base::Result<CarriedSteps::Key> step_key(const char* command, const std::optional<std::string>& meeting_id,
                                         const std::optional<std::string>& audio_path,
                                         const std::optional<std::string>& step) {
  std::string named = step.value_or(std::string(CarriedSteps::transcription));
  if (!CarriedSteps::known_step(named))
    return base::err(fmt::format("{}: `step` is one of transcription, summary, title, compression", command));
  if (meeting_id && !meeting_id->empty()) return CarriedSteps::Key{std::move(named), meeting_id, ""};
  if (audio_path && !audio_path->empty()) return CarriedSteps::Key{std::move(named), std::nullopt, *audio_path};
  return base::err(fmt::format("{} needs a meetingId or an audioPath", command));
}

Json meeting_json(const CarriedSteps::Key& key) {
  return key.meeting_id && !key.meeting_id->empty() ? Json(*key.meeting_id) : Json(nullptr);
}

std::optional<std::string> text_or_none(const Json& value) {
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

// A transcription's run as the table keeps its arguments (see
// register_processing_commands), and the meeting it was asked for.
processing::TranscribeArgs transcribe_args(const Json& args, const std::optional<std::string>& meeting_id) {
  return {.audio_path = args.at("audioPath").get<std::string>(),
          .no_diarize = args.at("noDiarize").get<bool>(),
          .num_speakers = args.at("numSpeakers").get<std::uint32_t>(),
          .alt_diarize = args.at("altDiarize").get<bool>(),
          .audio_layout = text_or_none(args.at("audioLayout")),
          .meeting_id = meeting_id,
          .prev_transcript_path = text_or_none(args.at("prevTranscriptPath"))};
}

// One transcription, start to end: whatever happens inside, it ends in an
// outcome, or its joiners would wait for good.
base::Result<processing::TranscribeResult> run_transcription(const Json& args,
                                                             const std::optional<std::string>& meeting_id) {
  try {
    return processing::transcribe_only(transcribe_args(args, meeting_id));
  } catch (const std::exception& e) {
    return base::err(fmt::format("command `transcribe_only` failed: {}", e.what()));
  }
}

// The held outcome of a transcription: the answer less the transcript's
// text (it can be megabytes; the page reads it from its file).
Json held_transcription(const Outcome& outcome, bool alt_diarize) {
  if (!outcome) return Json{{"error", outcome.error()}};
  Json result = *outcome;
  result.erase("transcript");
  return Json{{"result", std::move(result)}, {"altDiarize", alt_diarize}};
}

}  // namespace

void carry(shell::Shell& app, const std::shared_ptr<CarriedSteps>& steps, CarriedSteps::Begin begin, Reply reply,
           StepWork work, HeldOutcome held, StartWork start) {
  if (auto refused = CarriedSteps::refuse(begin)) return reply(base::Status<>(base::err(std::move(*refused))));
  Json ended{{"step", begin.key.step}, {"meetingId", meeting_json(begin.key)}, {"audioPath", begin.key.audio_path}};
  const auto started = steps->begin(std::move(begin), [reply](const Outcome& outcome) { reply(Outcome(outcome)); });
  if (!started.runs_here) return;
  if (!start) start = [](std::function<void()> job) { base::runtime().spawn_blocking(std::move(job)); };
  // The job waiting for its turn keeps only its run: its arguments stay in
  // the table's row, read once the turn comes.
  start([steps, run = started.run, work = std::move(work), held = std::move(held), ended = std::move(ended), &app] {
    const auto args = steps->arguments(run);
    Outcome outcome = base::err(std::string("the step was dropped before it ran"));
    try {
      if (args) outcome = work(*args);
    } catch (const std::exception& e) {
      outcome = base::err(std::string(e.what()));
    }
    Json kept = nullptr;
    try {
      kept = held(outcome, args ? *args : Json::object());
    } catch (const std::exception& e) {
      kept = Json{{"error", std::string(e.what())}};
    }
    if (steps->end(run, outcome, std::move(kept)))
      app.emit_to(std::string(permissions::main_window), step_ended_event, ended);
  });
}

void register_processing_commands(Dispatcher& d, std::shared_ptr<CarriedSteps> steps) {
  // Uploads report their progress to every window; the first call hands the
  // shell over (only transcription uploads, so none can run before). A call
  // for a meeting whose transcription runs with the same arguments waits for
  // that one's outcome instead of sending the recording again.
  d.later(
      "transcribe_only",
      [steps](shell::Shell& app, std::string audio_path, std::optional<bool> no_diarize, std::uint32_t num_speakers,
              std::optional<bool> alt_diarize, std::optional<std::string> audio_layout,
              std::optional<std::string> meeting_id, std::optional<std::string> prev_transcript_path, Reply reply) {
        processing::upload_support::init(
            [&app](const std::string& event, const Json& payload) { app.emit(event, payload); });
        const bool alt = alt_diarize.value_or(false);
        // Unset switches are off, as the run reads them. These are what the
        // run is made of, kept once, in the table's row, while it waits.
        CarriedSteps::Begin begin{
            .key = {std::string(CarriedSteps::transcription), meeting_id, audio_path},
            .args = {{"audioPath", audio_path},
                     {"noDiarize", no_diarize.value_or(false)},
                     {"numSpeakers", num_speakers},
                     {"altDiarize", alt},
                     {"audioLayout", audio_layout ? Json(std::move(*audio_layout)) : Json(nullptr)},
                     {"prevTranscriptPath",
                      prev_transcript_path ? Json(std::move(*prev_transcript_path)) : Json(nullptr)}},
            .alt_diarize = alt};
        carry(
            app, steps, std::move(begin), std::move(reply),
            [meeting_id = std::move(meeting_id)](const Json& args) -> Outcome {
              auto outcome = run_transcription(args, meeting_id);
              if (!outcome) return base::err(outcome.error());
              return processing::to_json(*outcome);
            },
            [alt](const Outcome& outcome, const Json&) { return held_transcription(outcome, alt); },
            // Past the program's limit a transcription waits its turn, never refused.
            [](std::function<void()> job) { processing::transcription_runs().run(std::move(job)); });
      },
      app_handle(), arg<std::string>("audioPath"), opt<bool>("noDiarize"), arg<std::uint32_t>("numSpeakers"),
      opt<bool>("altDiarize"), opt<std::string>("audioLayout"), opt<std::string>("meetingId"),
      opt<std::string>("prevTranscriptPath"));
  // Runs ffmpeg over a whole recording and then removes the WAV, in the
  // program's limit of compressions: with a meeting named, carried, so that
  // the new name reaches the meeting even when its page went away meanwhile,
  // and once per summary of the meeting.
  d.later(
      "compress_finished_audio",
      [steps](shell::Shell& app, std::string audio_path, std::optional<std::string> meeting_id, Reply reply) {
        if (follow_up_begun_before(*steps, meeting_id, CarriedSteps::compression)) return reply(nullptr);
        if (!meeting_id || meeting_id->empty()) {
          processing::compression_runs().run([audio_path = std::move(audio_path), reply = std::move(reply)] {
            try {
              reply(recording::compress_finished_audio(audio_path));
            } catch (const std::exception& e) {
              reply(base::Status<>(base::err(fmt::format("command `compress_finished_audio` failed: {}", e.what()))));
            }
          });
          return;
        }
        CarriedSteps::Begin begin{.key = {std::string(CarriedSteps::compression), meeting_id, audio_path},
                                  .args = {{"audioPath", audio_path}}};
        carry(
            app, steps, std::move(begin), std::move(reply),
            [](const Json& args) -> Outcome {
              auto compressed = recording::compress_finished_audio(args.at("audioPath").get<std::string>());
              if (!compressed) return base::err(compressed.error());
              return *compressed ? Json(**compressed) : Json(nullptr);
            },
            [](const Outcome& outcome, const Json& args) {
              if (!outcome) return Json{{"error", outcome.error()}, {"audioPath", args.at("audioPath")}};
              return Json{{"result", *outcome}, {"audioPath", args.at("audioPath")}};
            },
            [](std::function<void()> job) { processing::compression_runs().run(std::move(job)); });
      },
      app_handle(), arg<std::string>("audioPath"), opt<std::string>("meetingId"));
  // Short answers from the table, open to the main window only (see
  // app/permissions.cpp), and outside the bound of calls that wait on jobs.
  d.sync("list_transcriptions", [steps] { return steps->list(); });
  d.sync("claim_transcription",
         [steps](std::optional<std::string> meeting_id, std::optional<std::string> audio_path,
                 std::optional<std::string> step, std::string page) -> base::Result<Json> {
           auto key = step_key("claim_transcription", meeting_id, audio_path, step);
           if (!key) return base::err(key.error());
           return steps->claim(*key, page);
         },
         opt<std::string>("meetingId"), opt<std::string>("audioPath"), opt<std::string>("step"), page_id());
  d.sync("release_transcription",
         [steps](std::optional<std::string> meeting_id, std::optional<std::string> audio_path,
                 std::optional<std::string> step, std::string page) -> base::Result<bool> {
           auto key = step_key("release_transcription", meeting_id, audio_path, step);
           if (!key) return base::err(key.error());
           return steps->release(*key, page);
         },
         opt<std::string>("meetingId"), opt<std::string>("audioPath"), opt<std::string>("step"), page_id());
  d.blocking("check_processing_online", [] { return processing::cloud::check_processing_online(); });
}

}  // namespace app
