#pragma once
// Registration of the auxiliary-window commands. Header-only so that the
// command table (which owns the dispatcher) includes it without a link cycle
// between the two libraries.
#include "app/dispatcher.hpp"
#include "app/windows.hpp"

namespace app {

// show_main_window, open_mini_recording, close_mini_recording,
// get_meeting_prompt, dev_meeting_prompt, notify_meeting_finished.
inline void register_window_commands(Dispatcher& d) {
  d.async("show_main_window", [](shell::Shell& app) { show_main_window(app); }, app_handle());
  d.async("open_mini_recording", [](shell::Shell& app) { return open_mini_recording(app); }, app_handle());
  d.async("close_mini_recording", [](shell::Shell& app) { close_mini_recording(app); }, app_handle());
  d.sync("get_meeting_prompt", [] { return get_meeting_prompt(); });
  d.async("dev_meeting_prompt", [] { return dev_meeting_prompt(); });
  // The notification service may be slow or not answer at all (its call is
  // bounded): the wait happens on the blocking pool, never on the main loop.
  d.blocking("notify_meeting_finished",
         [](shell::Shell& app, std::string title, std::string kind, std::uint32_t action_items) {
           return notify_meeting_finished(app, title, kind, action_items);
         },
         app_handle(), arg<std::string>("title"), arg<std::string>("kind"), arg<std::uint32_t>("actionItems"));
}

}  // namespace app
