#pragma once
// Running a step of a meeting's processing as one the program carries
// (processing/carried_steps.hpp): whoever asked, and whether or not its page
// still listens, the outcome is held for the main window's page, which is
// told when it is there.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "app/dispatcher.hpp"
#include "processing/carried_steps.hpp"

namespace app {

using CarriedSteps = processing::CarriedSteps;

// The event that tells the main window's page that a carried step ended:
// {step, meetingId (null when none was named), audioPath}. Its outcome waits
// to be claimed.
inline constexpr const char* step_ended_event = "transcription-ended";

// Begins `begin` in `steps` and answers `reply` with the run's outcome. A
// begin past the table's bounds is refused at once and nothing is kept; one
// that joins a running run only waits for it; otherwise `work` is handed to
// `start` (by default the blocking pool; a step with a limit of its own
// passes its limit's), its outcome is held as `held` makes it, and the main
// window's page is told. `work` and `held` are given the run's arguments
// as the table keeps them (`begin.args`), read when its turn comes: a call
// that waits for its turn keeps them once.
using StartWork = std::function<void(std::function<void()>)>;
using StepWork = std::function<CarriedSteps::Outcome(const Json& args)>;
using HeldOutcome = std::function<Json(const CarriedSteps::Outcome&, const Json& args)>;
void carry(shell::Shell& app, const std::shared_ptr<CarriedSteps>& steps, CarriedSteps::Begin begin, Reply reply,
           StepWork work, HeldOutcome held, StartWork start = {});

// A follow-up of a summary (CarriedSteps::title, notice, finished or
// compression) or of a failed transcription (notice, finished or gave_up)
// asked with its meeting's id is marked begun as its call is dispatched,
// before it waits for anything, so that marks follow the order of a page's
// calls. True when it was begun already for that outcome of the meeting
// (`of`, the summary's unless said): the call is then answered null and does
// nothing.
inline bool follow_up_begun_before(CarriedSteps& steps, const std::optional<std::string>& meeting_id,
                                   std::string_view follow_up, std::string_view of = CarriedSteps::summary) {
  return meeting_id && steps.begin_follow_up(*meeting_id, follow_up, of) == CarriedSteps::FollowUp::repeated;
}

// Which outcome a notice asked for a meeting follows, by the call's `step`:
// the summary's when none is named, or the transcription's (what follows a
// failed one).
inline base::Result<std::string_view> followed_step(const char* command, const std::optional<std::string>& step) {
  if (!step || *step == CarriedSteps::summary) return CarriedSteps::summary;
  if (*step == CarriedSteps::transcription) return CarriedSteps::transcription;
  return base::err(fmt::format("{}: `step` is summary or transcription", command));
}

}  // namespace app
