#include "store/event_log.hpp"

#include "base/clock.hpp"
#include "base/fs.hpp"
#include "base/jsonl.hpp"
#include "base/paths.hpp"
#include "store/private_log.hpp"
#include "store/secrets.hpp"

namespace store {

namespace {

using base::json::Sorted;

// {detail, kind, ts[, version]}: a plain (byte-ordered) object writes its keys
// in exactly that order.
void append_event(const char* file, std::uintmax_t rotate_above, std::string_view kind, Sorted detail,
                  bool with_version) {
  Sorted line = Sorted::object();
  line["detail"] = std::move(detail);
  line["kind"] = std::string(kind);
  line["ts"] = base::jsonl::rfc3339_local(base::clock().now());
  if (with_version) line["version"] = std::string(app_version);
  store::append_rotated_log_line(base::paths::data_dir() / file, rotate_above, base::json::dump_compact(line));
}

bool valid_kind(const std::string& kind) {
  if (kind.empty() || kind.size() > max_kind_bytes) return false;
  for (char c : kind) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

void app_lifecycle_log(std::string_view kind, const Sorted& detail) {
  append_event(app_events_file, app_events_rotate_above, kind, redact_secrets(detail), true);
}

base::Status<> record_app_event(const std::string& kind, const std::optional<base::json::Ordered>& detail) {
  if (!valid_kind(kind)) return base::err("invalid kind");
  Sorted value = detail && !detail->is_null() ? base::json::sorted(*detail) : Sorted::object();
  if (base::json::dump_compact(value).size() > max_detail_bytes) return base::err("detail too long");
  app_lifecycle_log(kind, value);
  return base::ok_status();
}

void log_naming_event(const std::string& kind, const std::string& detail) {
  auto parsed = base::json::parse(detail, {.max_depth = 127});
  Sorted value = parsed ? base::json::sorted(*parsed) : Sorted(detail);
  append_event(naming_events_file, naming_events_rotate_above, kind, redact_secrets(value), false);
}

void log_micwatch_event(std::string_view kind, const Sorted& detail) {
  try {
    append_event(micwatch_events_file, micwatch_events_rotate_above, kind, detail, false);
  } catch (...) {
    // The log never fails its caller.
  }
}

void log_meeting_prompt_event(const std::string& kind, const std::string& detail) {
  Sorted note = Sorted::object();
  note["note"] = detail;
  append_event(micwatch_events_file, micwatch_events_rotate_above, kind, redact_secrets(note), false);
}

}  // namespace store
