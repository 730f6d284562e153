/*
 * Writes to the private database from blocking entry points. Each public call runs a body through
 * run_blocking, allowing up to 55 s. The body fetches the record, creates it if the dictionary is
 * missing, sets its fields and saves it with save_changed_keys. Every outcome is pushed as an
 * event, and the return is 0 when done, 2 when failed and 3 when timed out.
 */
#include "cloudkit_library/bridge.hpp"
#include "cloudkit_library/events.hpp"
#include "cloudkit_library/library.hpp"
#include "cloudkit_library/operations.hpp"

namespace cloudkit {

namespace {

// Shared by both writes: if the body has not answered within this many seconds, the call reports a
// time-out (code 3).
constexpr double write_wait_seconds = 55;
// A fixed name, so there is only one dictionary record, stored as a recording-type record.
constexpr const char* dictionary_record_name = "quellon-user-dictionary";

std::int32_t dictionary_body(const std::string& text) {
  auto fetched = fetch_record(dictionary_record_name, {"recordingID"}, 15, 20);
  Record record;
  if (fetched) {
    record = std::move(*fetched);
  } else if (fetched.error().code == ck_code::unknown_item) {
    record = new_record(recording_type, dictionary_record_name);
    record.set("recordingID", std::string(dictionary_record_name));
    record.set("createdAt", current_date());
  } else {
    push_event(error_event("dictionary_upload_failed", {{"message", fetched.error().message}}));
    return 2;
  }
  // An empty title, a zero date and a zero duration fill the recording fields of a record that
  // holds no recording.
  record.set("title", std::string());
  record.set("sourceDevice", std::string("mac"));
  record.set("processingStatus", std::string("dictionary"));
  // Marked as taken over, so no poll ever reports the dictionary as a recording.
  record.set("processedOnMac", std::int64_t{1});
  record.set("transcript", text);
  record.set("recordedAt", Date{0});
  record.set("duration", std::int64_t{0});
  record.set("modifiedAt", current_date());
  if (auto saved = save_changed_keys(record); !saved) {
    push_event(error_event("dictionary_upload_failed", {{"message", saved.error().message}}));
    return 2;
  }
  push_event({{"event", "dictionary_upload_complete"}});
  return 0;
}

std::int32_t update_body(const std::string& recording_id, const std::optional<std::string>& transcript,
                         const std::optional<std::string>& summary) {
  auto fetched = fetch_record(recording_id, {"recordingID"}, 15, 20);
  if (!fetched && fetched.error().code == ck_code::unknown_item) {
    // Deleted on the other device meanwhile: nothing to write back to.
    push_event({{"event", "update_skipped_deleted"}, {"recording_id", recording_id}});
    return 0;
  }
  // Any other fetch error fails with 2, whereas a vanished record counts as success (0).
  if (!fetched) {
    push_event(error_event("update_failed", {{"message", fetched.error().message}}));
    return 2;
  }
  Record record = std::move(*fetched);
  // An absent text leaves the stored value as it is; the record is still marked done and taken
  // over either way.
  if (transcript) record.set("transcript", *transcript);
  if (summary) record.set("summary", *summary);
  record.set("processedOnMac", std::int64_t{1});
  record.set("processingStatus", std::string("done"));
  record.set("modifiedAt", current_date());
  if (auto saved = save_changed_keys(record); !saved) {
    push_event(error_event("update_failed", {{"message", saved.error().message}}));
    return 2;
  }
  push_event({{"event", "update_complete"}, {"recording_id", recording_id}});
  return 0;
}

}  // namespace

std::int32_t upload_dictionary(const std::string& text) {
  // An empty result from run_blocking means the wait ran out, which gives the time-out event and
  // code 3.
  if (auto code = run_blocking([text] { return dictionary_body(text); }, write_wait_seconds)) return *code;
  push_event(error_event("dictionary_upload_timeout"));
  return 3;
}

std::int32_t update_recording(const std::string& recording_id, const std::optional<std::string>& transcript,
                              const std::optional<std::string>& summary) {
  auto body = [recording_id, transcript, summary] { return update_body(recording_id, transcript, summary); };
  if (auto code = run_blocking(body, write_wait_seconds)) return *code;
  push_event(error_event("update_timeout", {{"recording_id", recording_id}}));
  return 3;
}

}  // namespace cloudkit
