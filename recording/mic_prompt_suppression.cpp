// Meeting prompts suppressed for a while as the user is helped with the
// microphone permission: kept in `mic_prompt_suppress.json` across a
// restart, lifted when the microphone is authorised or a recording starts,
// each change written to the meeting-watch event log.
#include <algorithm>
#include <mutex>

#include "base/clock.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "recording/helper_processes.hpp"
#include "recording/micpermission.hpp"
#include "recording/micpermission_parts.hpp"
#include "store/data_guard.hpp"
#include "store/event_log.hpp"

namespace micpermission {

namespace fs = std::filesystem;

// Unix seconds until which prompts stay suppressed; 0, or any time already past, means no
// suppression. It is atomic and is read without taking the status mutex.
std::atomic<std::uint64_t> PROMPT_SUPPRESS_UNTIL{0};

namespace {

// The status recorded with the current suppression, guarded by its own mutex.
struct SuppressStatus {
  std::mutex mutex;
  std::optional<std::string> value;
};

SuppressStatus& suppress_status() {
  static SuppressStatus status;
  return status;
}

void set_suppress_status(std::optional<std::string> value) {
  auto& s = suppress_status();
  std::lock_guard lock(s.mutex);
  s.value = std::move(value);
}

// One record of the meeting-watch event log.
void log_event(const std::string& kind, const Json& detail) {
  store::log_micwatch_event(kind, base::json::sorted(detail));
}

fs::path suppress_file() { return base::paths::data_dir() / suppress_file_name; }

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

std::optional<SuppressionRecord> read_suppression() {
  auto object = parts::read_json_object(suppress_file());
  if (!object) return std::nullopt;
  SuppressionRecord record;
  auto until = object->find("until");
  // A missing or non-unsigned "until" rejects the whole record; "status" may be absent or null,
  // but if present it must be a string.
  if (until == object->end() || !until->is_number_unsigned()) return std::nullopt;
  record.until = until->get<std::uint64_t>();
  if (auto status = object->find("status"); status != object->end() && !status->is_null()) {
    if (!status->is_string()) return std::nullopt;
    record.status = status->get<std::string>();
  }
  return record;
}

}  // namespace

std::optional<std::string> prompt_suppress_status() {
  auto& s = suppress_status();
  std::lock_guard lock(s.mutex);
  return s.value;
}

void clear_prompt_suppression() {
  PROMPT_SUPPRESS_UNTIL = 0;
  set_suppress_status(std::nullopt);
  remove_quietly(suppress_file());
}

void micwatch_suppress(std::uint32_t minutes, std::optional<std::string> status) {
  // Zero minutes lifts the suppression instead of setting one.
  if (minutes == 0) {
    clear_prompt_suppression();
    log_event("prompts_resumed", Json::object());
    return;
  }
  // For example, 30 minutes gives until = now + 1800 seconds; larger requests are capped at
  // max_suppress_minutes.
  const std::uint32_t m = std::min(minutes, max_suppress_minutes);
  const std::uint64_t until = base::unix_seconds() + std::uint64_t{m} * 60;
  PROMPT_SUPPRESS_UNTIL = until;
  set_suppress_status(status);
  const Json status_json = status ? Json(*status) : Json(nullptr);
  Json record = Json::object();
  record["until"] = until;
  record["status"] = status_json;
  (void)store::atomic_write_text(suppress_file(), base::json::dump_compact(record));
  Json detail = Json::object();
  detail["minutes"] = m;
  detail["status"] = status_json;
  log_event("prompts_suppressed", detail);
}

bool prompt_blocked() {
  // An unset or expired suppression never blocks.
  if (base::unix_seconds() >= PROMPT_SUPPRESS_UNTIL.load()) return false;
  const auto status = prompt_suppress_status();
  // A suppression made while authorised is never lifted early.
  if (status == "authorized") return true;
  // While the helper path is unknown or its status is not authorised, prompts stay blocked until
  // `until`.
  const auto helper = recording::audiotap_path();
  if (!helper) return true;
  if (runner::status(*helper) != "authorized") return true;
  // Lifting clears both memory and the file, so the event is logged once; later calls find the
  // time already 0 and return early.
  clear_prompt_suppression();
  Json detail = Json::object();
  detail["reason"] = "mic_authorized";
  detail["suppressed_with"] = status ? Json(*status) : Json(nullptr);
  log_event("prompts_resumed", detail);
  return false;
}

namespace parts {

void restore_prompt_suppression() {
  auto record = read_suppression();
  if (!record) return;  // a bad file is left where it is
  const std::uint64_t now = base::unix_seconds();
  // An expired record is deleted at start-up, and nothing is restored.
  if (record->until <= now) {
    remove_quietly(suppress_file());
    return;
  }
  // The restored end is capped at now + max_restored_suppress_seconds, so a far-future value in
  // the file cannot suppress prompts for longer than that.
  PROMPT_SUPPRESS_UNTIL = std::min(record->until, now + max_restored_suppress_seconds);
  set_suppress_status(record->status);
}

}  // namespace parts

}  // namespace micpermission
