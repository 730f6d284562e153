/*
 * Keeps one process-wide, mutex-guarded list of serialised event texts. push_event serialises
 * before taking the lock and then appends. drain_events swaps the list out under the lock and
 * joins the texts into a JSON array outside it.
 */
#include "cloudkit_library/events.hpp"

#include <cmath>
#include <mutex>
#include <vector>

namespace cloudkit {

namespace {

struct CloudKitState {
  std::mutex lock;
  std::vector<std::string> pending;
};

// Created on first use and never destroyed: background work may still push
// while the process exits.
CloudKitState& state() {
  static CloudKitState* shared = new CloudKitState;
  return *shared;
}

bool writable(const base::json::Ordered& value) {
  // NaN or infinity anywhere in the tree, including nested arrays and objects, makes the event
  // unwritable, so push_event queues "{}" instead.
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured()) {
    for (const auto& item : value) {
      if (!writable(item)) return false;
    }
  }
  return true;
}

}  // namespace

void push_event(const base::json::Ordered& event) {
  std::string text = writable(event) ? base::json::dump_compact(event) : "{}";
  auto& s = state();
  std::lock_guard guard(s.lock);
  s.pending.push_back(std::move(text));
}

std::optional<std::string> drain_events() {
  std::vector<std::string> taken;
  {
    auto& s = state();
    std::lock_guard guard(s.lock);
    taken.swap(s.pending);
  }
  if (taken.empty()) return std::nullopt;
  std::string out = "[";
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (i > 0) out += ',';
    out += taken[i];
  }
  out += ']';
  return out;
}

base::json::Ordered error_event(const char* code, base::json::Ordered extra) {
  base::json::Ordered event{{"event", "error"}, {"code", code}};
  // Members of extra overwrite same-named keys, so an "event" or "code" in extra replaces the
  // fixed value.
  for (auto& [key, value] : extra.items()) event[key] = value;
  return event;
}

}  // namespace cloudkit
