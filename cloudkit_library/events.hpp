#pragma once
// The process-wide queue of JSON events through which the library reports
// everything beyond a result code. The application drains it about once a
// second; each event is delivered exactly once, in the order it was pushed.
#include <string>

#include "base/json.hpp"

namespace cloudkit {

// Serialises one event object (string and number values) and appends it. An
// object that cannot be written as JSON is queued as "{}".
void push_event(const base::json::Ordered& event);

// The queued events as one JSON array text, oldest first, and an empty queue;
// nullopt when nothing was queued.
std::optional<std::string> drain_events();

// {"event":"error","code":code} plus `extra` members.
base::json::Ordered error_event(const char* code, base::json::Ordered extra = base::json::Ordered::object());

}  // namespace cloudkit
