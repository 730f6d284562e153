#pragma once
// The application's own event logs in the data folder: `app_events.jsonl`
// (lifecycle and UI events), `naming_events.jsonl` (speaker naming in the UI)
// and the meeting-prompt window's events, which go to the meeting watcher's
// `micwatch_events.jsonl`. Nothing reads them back; they are for support.
//
// Each line is a compact JSON object with its keys in byte order: `detail`,
// `kind`, `ts` (local RFC 3339 time with offset) and, in app_events.jsonl,
// `version`. Logging never fails towards its caller.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace store {

// The application's version text, as written into every app event.
inline constexpr std::string_view app_version = "0.4.100";

inline constexpr const char* app_events_file = "app_events.jsonl";
inline constexpr const char* naming_events_file = "naming_events.jsonl";
inline constexpr const char* micwatch_events_file = "micwatch_events.jsonl";
// A log is rotated before an append when it is larger than this.
inline constexpr std::uintmax_t app_events_rotate_above = 2'097'152;
inline constexpr std::uintmax_t naming_events_rotate_above = 5'242'880;
inline constexpr std::uintmax_t micwatch_events_rotate_above = 5'242'880;

inline constexpr std::size_t max_kind_bytes = 40;
inline constexpr std::size_t max_detail_bytes = 512;

// Appends one event to app_events.jsonl, its detail redacted. Callable from
// any thread.
void app_lifecycle_log(std::string_view kind, const base::json::Sorted& detail = base::json::Sorted::object());

// The command `record_app_event`: checks the kind (1 to 40 ASCII letters,
// digits or "_", else "invalid kind") and the detail's compact size (at most
// 512 bytes, else "detail too long"); an absent or null detail is {}. Like
// every detail, it is logged with its secrets redacted.
base::Status<> record_app_event(const std::string& kind, const std::optional<base::json::Ordered>& detail);

// The command `log_naming_event`: `detail` is logged as the JSON value it
// holds, or as a string when it is not JSON. Never fails.
void log_naming_event(const std::string& kind, const std::string& detail);

// One event of the meeting watcher or of the prompt suppression, in
// micwatch_events.jsonl with its detail as given. Never fails.
void log_micwatch_event(std::string_view kind, const base::json::Sorted& detail);

// The command `log_meeting_prompt_event`: logs {"note": detail} under `kind`
// in the meeting watcher's log. Never fails.
void log_meeting_prompt_event(const std::string& kind, const std::string& detail);

}  // namespace store
