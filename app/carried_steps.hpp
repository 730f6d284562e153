#pragma once
// Running a step of a meeting's processing as one the program carries
// (processing/carried_steps.hpp): whoever asked, and whether or not its page
// still listens, the outcome is held for the main window's page, which is
// told when it is there.
#include <functional>
#include <memory>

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
// window's page is told.
using StartWork = std::function<void(std::function<void()>)>;
void carry(shell::Shell& app, const std::shared_ptr<CarriedSteps>& steps, CarriedSteps::Begin begin, Reply reply,
           std::function<CarriedSteps::Outcome()> work,
           std::function<Json(const CarriedSteps::Outcome&)> held, StartWork start = {});

}  // namespace app
