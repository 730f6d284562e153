/*
 * Turns a meeting payload in JSON into a saved Recording record and reports the result as events
 * and a return code. upload_meeting checks that the payload has a recording_id, then
 * run_meeting_upload admits at most one upload per id at a time and runs the work on a detached
 * thread, waiting a bounded time. The work fetches the record or starts a new one, fills it from
 * the payload with set_fields, and saves only the changed keys. Codes are 0 for success, 2 for
 * invalid payload or failure, 3 when the wait runs out and 4 when the same id is already
 * uploading.
 */
#include <chrono>
#include <memory>
#include <mutex>
#include <set>

#include "base/json.hpp"
#include "cloudkit_library/bridge.hpp"
#include "cloudkit_library/events.hpp"
#include "cloudkit_library/library.hpp"
#include "cloudkit_library/operations.hpp"

namespace cloudkit {

namespace {

// The caller stops waiting after this long, but the upload itself keeps running.
constexpr double upload_wait_seconds = 55;

// Recording ids whose upload is in flight, until its work ends (even after the
// caller gave up waiting).
struct MeetingUploadAdmission {
  std::mutex lock;
  std::set<std::string> active;

  static MeetingUploadAdmission& shared() {
    // Allocated once and never destroyed, so detached workers can still call release at any point.
    static auto* admission = new MeetingUploadAdmission;
    return *admission;
  }
  bool admit(const std::string& id) {
    std::lock_guard guard(lock);
    // insert reports false when the id is already active, which the caller turns into code 4.
    return active.insert(id).second;
  }
  void release(const std::string& id) {
    std::lock_guard guard(lock);
    active.erase(id);
  }
};

// Reads exactly count digits and advances pos only on success: "12:30" from pos 0 with count 2
// gives 12 and pos 2.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

const base::json::Ordered* member(const base::json::Ordered& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A present value that is not a string counts as absent.
const std::string* string_member(const base::json::Ordered& object, const char* key) {
  auto value = member(object, key);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// Only string or numeric payload values are copied; recordedAt is always set, falling back to the
// current date when missing or unparseable, and folder fields are skipped when empty.
void set_fields(Record& record, const base::json::Ordered& payload) {
  if (auto title = string_member(payload, "title")) record.set("title", *title);
  std::optional<double> recorded_at;
  if (auto text = string_member(payload, "recorded_at")) recorded_at = parse_internet_date(*text);
  record.set("recordedAt", recorded_at ? Date{*recorded_at} : current_date());
  if (auto duration = member(payload, "duration_sec"); duration != nullptr && duration->is_number()) {
    record.set("duration", duration->get<double>());
  }
  if (auto text = string_member(payload, "transcript_text")) record.set("transcript", *text);
  if (auto text = string_member(payload, "summary_markdown")) record.set("summary", *text);
  if (auto id = string_member(payload, "folder_id"); id != nullptr && !id->empty()) record.set("folderReference", *id);
  if (auto name = string_member(payload, "folder_name"); name != nullptr && !name->empty()) {
    record.set("folderName", *name);
  }
  record.set("sourceDevice", std::string("mac"));
  record.set("processingStatus", std::string("done"));
  record.set("processedOnMac", std::int64_t{1});
  record.set("modifiedAt", current_date());
}

std::int32_t upload_body(const std::string& recording_id, const base::json::Ordered& payload) {
  // Only recordingID is fetched, so the save after set_fields writes just the fields set here.
  auto fetched = fetch_record(recording_id, {"recordingID"}, 15, 20);
  Record record;
  if (fetched) {
    record = std::move(*fetched);
  } else if (fetched.error().code == ck_code::unknown_item) {
    record = new_record(recording_type, recording_id);
    record.set("recordingID", recording_id);
    record.set("createdAt", current_date());
  } else {
    push_event(error_event("upload_failed", {{"recording_id", recording_id}, {"message", fetched.error().message}}));
    return 2;
  }
  set_fields(record, payload);
  if (auto saved = save_changed_keys(record); !saved) {
    push_event(error_event("upload_failed", {{"recording_id", recording_id}, {"message", saved.error().message}}));
    return 2;
  }
  push_event({{"event", "upload_complete"}, {"recording_id", recording_id}});
  return 0;
}

}  // namespace

// Accepts only YYYY-MM-DDTHH:MM:SS, an optional fraction and then Z or a ±HH:MM offset, returning
// seconds since 1970 in UTC; "1970-01-02T00:00:00+01:00" gives 86400 − 3600 = 82800.
std::optional<double> parse_internet_date(std::string_view text) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') || !read_digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, day) || !expect(text, pos, 'T') ||
      !read_digits(text, pos, 2, hour) || !expect(text, pos, ':') || !read_digits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, second)) {
    return std::nullopt;
  }
  double fraction = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    double scale = 0.1;
    std::size_t digits = 0;
    // Each digit adds a tenth of the previous weight: ".25" gives 0.2 + 0.05.
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits, scale /= 10) {
      fraction += (text[pos] - '0') * scale;
    }
    // A dot without digits after it is rejected.
    if (digits == 0) return std::nullopt;
  }
  int offset_seconds = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int zone_hour, zone_minute;
    if (!read_digits(text, pos, 2, zone_hour) || !expect(text, pos, ':') || !read_digits(text, pos, 2, zone_minute) ||
        zone_hour > 23 || zone_minute > 59) {
      return std::nullopt;
    }
    // The offset is subtracted later, since local time ahead of UTC by an offset means that much
    // earlier in UTC.
    offset_seconds = sign * (zone_hour * 3600 + zone_minute * 60);
  } else {
    return std::nullopt;
  }
  // Any trailing text after the zone makes the whole string invalid.
  if (pos != text.size()) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // ok() rejects impossible dates such as month 13 or day 30 in February, and a second of 60 is
  // refused.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const auto days = std::chrono::sys_days(date).time_since_epoch().count();
  return static_cast<double>(days) * 86400.0 + hour * 3600 + minute * 60 + second - offset_seconds + fraction;
}

std::int32_t run_meeting_upload(const std::string& recording_id, double wait_seconds,
                                std::function<std::int32_t()> body) {
  auto& admission = MeetingUploadAdmission::shared();
  if (!admission.admit(recording_id)) return 4;
  // Shared ownership keeps the box alive for the worker after the waiter has returned on timeout.
  auto box = std::make_shared<IntBox>();
  start_detached([box, recording_id, body = std::move(body)] {
    box->store(body());
    // Releasing before signalling means a waiter that wakes can at once admit the same id again.
    MeetingUploadAdmission::shared().release(recording_id);
    box->signal();
  });
  // A wait that ends without a stored value becomes timeout code 3.
  return box->wait(wait_seconds).value_or(3);
}

std::int32_t upload_meeting(const std::string& payload_text) {
  auto payload = base::json::parse(payload_text);
  // A parse failure or a non-object payload leaves id null and takes the invalid-payload path.
  const std::string* id = payload && payload->is_object() ? string_member(*payload, "recording_id") : nullptr;
  if (id == nullptr || id->empty()) {
    push_event(error_event("upload_invalid_payload"));
    return 2;
  }
  const std::string recording_id = *id;
  // The lambda owns copies of the id and the payload, since it may run after this function has
  // returned.
  auto body = [recording_id, object = std::move(*payload)] { return upload_body(recording_id, object); };
  const std::int32_t code = run_meeting_upload(recording_id, upload_wait_seconds, body);
  // Busy and timeout are reported here; success and failure events come from upload_body itself.
  if (code == 4) push_event(error_event("upload_busy", {{"recording_id", recording_id}}));
  if (code == 3) push_event(error_event("upload_timeout", {{"recording_id", recording_id}}));
  return code;
}

}  // namespace cloudkit
