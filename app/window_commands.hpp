#pragma once
// Registration of the auxiliary-window commands. Header-only so that the
// command table (which owns the dispatcher) includes it without a link cycle
// between the two libraries.
#include <memory>

#include "app/carried_steps.hpp"
#include "app/dispatcher.hpp"
#include "app/windows.hpp"
#include "base/runtime.hpp"

namespace app {

// show_main_window, open_mini_recording, close_mini_recording,
// get_meeting_prompt, dev_meeting_prompt, notify_meeting_finished (once per
// summary of a meeting `steps` keeps, when asked for that meeting; with
// `step` "transcription", once per failed transcription).
inline void register_window_commands(Dispatcher& d, std::shared_ptr<CarriedSteps> steps) {
  d.async("show_main_window", [](shell::Shell& app) { show_main_window(app); }, app_handle());
  d.async("open_mini_recording", [](shell::Shell& app) { return open_mini_recording(app); }, app_handle());
  d.async("close_mini_recording", [](shell::Shell& app) { close_mini_recording(app); }, app_handle());
  d.sync("get_meeting_prompt", [] { return get_meeting_prompt(); });
  d.async("dev_meeting_prompt", [] { return dev_meeting_prompt(); });
  // The notification service may be slow or not answer at all (its call is
  // bounded): the wait happens on the blocking pool, never on the main loop.
  // Asked for a meeting, it is its summary's follow-up (or its failed
  // transcription's), marked at dispatch.
  d.later(
      "notify_meeting_finished",
      [steps](shell::Shell& app, std::string title, std::string kind, std::uint32_t action_items,
              std::optional<std::string> meeting_id, std::optional<std::string> step, Reply reply) {
        auto of = followed_step("notify_meeting_finished", step);
        if (!of) return reply(base::Status<>(base::err(of.error())));
        if (follow_up_begun_before(*steps, meeting_id, CarriedSteps::finished, *of)) return reply(nullptr);
        base::runtime().spawn_blocking(
            [&app, title = std::move(title), kind = std::move(kind), action_items, reply = std::move(reply)] {
              try {
                reply(notify_meeting_finished(app, title, kind, action_items));
              } catch (const std::exception& e) {
                reply(base::Status<>(base::err(fmt::format("command `notify_meeting_finished` failed: {}", e.what()))));
              }
            });
      },
      app_handle(), arg<std::string>("title"), arg<std::string>("kind"), arg<std::uint32_t>("actionItems"),
      opt<std::string>("meetingId"), opt<std::string>("step"));
}

}  // namespace app
