/*
 * One poll lists records whose processedOnMac field is 0, reads the first page in full and emits a
 * new_recording event for each record on it, then walks later pages by name only. From those names
 * it fetches at most 50 not read within the last 1800 seconds, marks the successes in PollFetchLog
 * and emits them too. PollSingleFlight runs each poll on a detached thread, keeps one poll current
 * and caps live threads at max_live_polls.
 */
#include "cloudkit_library/poll.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <system_error>
#include <thread>

#include "cloudkit_library/bridge.hpp"
#include "cloudkit_library/events.hpp"
#include "cloudkit_library/operations.hpp"
#include "cloudkit_library/test_hooks.hpp"

namespace cloudkit {

namespace {

constexpr std::size_t page_size = 50;
// Continuation pages after the first, so at most 9 × 50 = 450 names are listed per poll.
constexpr int continuation_pages = 9;
constexpr std::size_t full_fetch_limit = 50;
// Seconds of wall-clock time during which a record read in full is not read again by a later poll.
constexpr double refetch_interval = 1800;
// Seconds, before time scaling, a poll may run before the next start cancels and replaces it.
constexpr double poll_age_limit = 120;

const std::vector<std::string>& full_keys() {
  static const std::vector<std::string> keys{"recordingID", "title",     "sourceDevice", "processingStatus",
                                             "transcript",  "summary",   "recordedAt",   "duration"};
  return keys;
}

const std::vector<std::string>& id_keys() {
  static const std::vector<std::string> keys{"recordingID"};
  return keys;
}

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

const std::string* string_field(const Record& record, const char* key) {
  const FieldValue* value = record.get(key);
  return value == nullptr ? nullptr : std::get_if<std::string>(value);
}

void emit_recordings(const std::vector<RecordResult>& results) {
  for (const auto& result : results) {
    if (auto record = std::get_if<Record>(&result.result)) push_event(recording_event(*record));
  }
}

void report_failure(const CkError& error) {
  // A query against records that are not there is quiet: nothing to report.
  if (error.code == ck_code::unknown_item) return;
  push_event(error_event("poll_failed", {{"message", error.message}}));
}

}  // namespace

PollSingleFlight::PollSingleFlight(std::function<double()> now, std::function<double()> max_age,
                                   std::function<void()> ended)
    : now_(std::move(now)), max_age_(std::move(max_age)), ended_(std::move(ended)) {}

PollTask PollSingleFlight::start(std::function<void(const CancelToken&)> op) {
  std::lock_guard guard(lock_);
  const double t = now_();
  // A poll younger than max_age blocks the start; an older one is cancelled here even if the live
  // limit below then stops its replacement.
  if (running_) {
    if (t - running_->started_at < max_age_()) return nullptr;
    running_->task->cancel();
  }
  if (live_ >= max_live_polls) return nullptr;
  const auto g = generation_ + 1;
  auto task = std::make_shared<CancelToken>();
  try {
    // The lock is still held while the thread starts, so its finish(g) waits until live_,
    // generation_ and running_ are updated below; otherwise a quick poll could decrement live_
    // before it was counted.
    std::thread([this, g, task, op = std::move(op)] {
      try {
        op(*task);
      } catch (...) {
      }
      // finish runs before ended_, so by the time ended_ is told, this poll no longer counts
      // towards live_ or running_.
      finish(g);
      if (ended_) ended_();
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;  // no thread to be had: this poll does not start
  }
  generation_ = g;
  ++live_;
  running_ = Running{g, t, task};
  return task;
}

void PollSingleFlight::finish(std::uint64_t generation) {
  std::lock_guard guard(lock_);
  --live_;
  // A replaced poll that ends late only frees its live slot; the newer poll stays current because
  // its generation differs.
  if (running_ && running_->generation == generation) running_.reset();
}

PollSingleFlight& PollSingleFlight::shared() {
  // Allocated and never deleted, so detached poll threads that outlive static destruction still
  // find it.
  static auto* coordinator = new PollSingleFlight(
      monotonic_seconds, [] { return poll_age_limit * time_scale(); }, [] { note_for_tests("poll ended"); });
  return *coordinator;
}

void PollFetchLog::mark(const std::vector<std::string>& names, double at) {
  std::lock_guard guard(lock_);
  for (const auto& name : names) times_[name] = at;
  // Over the cap, the entries with the oldest dates are dropped; stable_sort over the map's name
  // order breaks ties by name. With 5001 entries the single oldest one goes.
  if (times_.size() <= max_entries) return;
  std::vector<std::pair<double, std::string>> by_date;
  by_date.reserve(times_.size());
  for (const auto& [name, date] : times_) by_date.emplace_back(date, name);
  std::stable_sort(by_date.begin(), by_date.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t excess = times_.size() - max_entries;
  for (std::size_t i = 0; i < excess; ++i) times_.erase(by_date[i].second);
}

std::map<std::string, double> PollFetchLog::snapshot() {
  std::lock_guard guard(lock_);
  return times_;
}

PollFetchLog& PollFetchLog::shared() {
  static auto* log = new PollFetchLog;
  return *log;
}

std::vector<std::string> select_for_full_fetch(const std::vector<std::string>& names,
                                               const std::map<std::string, double>& last_fetched, double now,
                                               double ttl, std::size_t limit) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  for (const auto& name : names) {
    if (out.size() >= limit) break;
    // Duplicates count once, and the limit counts only names taken, so skipped names never use up
    // the limit.
    if (!seen.insert(name).second) continue;
    // Strictly less than ttl: with now 1000 and ttl 1800, a name read at −800 (age exactly 1800)
    // is taken again, while one read at −799.5 is not.
    if (auto it = last_fetched.find(name); it != last_fetched.end() && now - it->second < ttl) continue;
    out.push_back(name);
  }
  return out;
}

base::Result<std::vector<std::string>, CkError> collect_pages(
    std::vector<std::string> first, const Cursor& next, int max_pages,
    const std::function<base::Result<IdPage, CkError>(const Cursor&)>& fetch, const CancelToken& cancel) {
  std::vector<std::string> acc = std::move(first);
  std::optional<Cursor> cursor = next;
  int pages = 0;
  // The first call always happens with the cursor the caller passed, so at least one page is
  // fetched even when max_pages is 0 or less.
  for (;;) {
    auto page = fetch(*cursor);
    if (!page) return base::err(page.error());
    acc.insert(acc.end(), page->names.begin(), page->names.end());
    ++pages;
    cursor = std::move(page->next);
    if (!cursor || pages == std::max(max_pages, 1)) return acc;
    // Cancellation is checked only between pages, and a cancelled walk returns the error and drops
    // every name gathered so far.
    if (cancel.cancelled()) return base::err(make_error(ck_code::operation_cancelled));
  }
}

base::json::Ordered recording_event(const Record& record) {
  base::json::Ordered event{{"event", "new_recording"}};
  const std::string* id = string_field(record, "recordingID");
  // Each field falls back when absent or of another type: the record name for the id, an empty
  // title, and "unknown" as the device.
  event["recording_id"] = id != nullptr ? *id : record.record_name;
  const std::string* title = string_field(record, "title");
  event["title"] = title != nullptr ? *title : std::string();
  const std::string* device = string_field(record, "sourceDevice");
  event["source_device"] = device != nullptr ? *device : std::string("unknown");
  // processing_status is kept even when empty, while transcript and summary are left out when
  // empty.
  if (auto status = string_field(record, "processingStatus")) event["processing_status"] = *status;
  if (auto text = string_field(record, "transcript"); text != nullptr && !text->empty()) event["transcript"] = *text;
  if (auto text = string_field(record, "summary"); text != nullptr && !text->empty()) event["summary"] = *text;
  if (auto value = record.get("recordedAt")) {
    if (auto date = std::get_if<Date>(value)) event["recorded_at_epoch"] = date->seconds_since_1970;
  }
  if (auto value = record.get("duration")) {
    std::optional<double> seconds;
    if (auto d = std::get_if<double>(value)) seconds = *d;
    if (auto i = std::get_if<std::int64_t>(value)) seconds = static_cast<double>(*i);
    // JSON cannot carry a non-finite length; the recording is still reported, without it.
    if (seconds && std::isfinite(*seconds)) event["duration_sec"] = *seconds;
  }
  return event;
}

void run_poll(const CancelToken& cancel) {
  const Query waiting{recording_type, Predicate{"processedOnMac", 0}, "recordedAt", false};
  auto first = query_page(waiting, full_keys(), page_size, cancel);
  // A failed first page ends the poll; only errors other than unknown_item are reported.
  if (!first) return report_failure(first.error());
  if (cancel.cancelled()) return;
  // The newest page is reported every time and stays out of the fetch log.
  emit_recordings(first->results);
  if (!first->cursor) return;

  auto fetch_ids = [&](const Cursor& cursor) -> base::Result<IdPage, CkError> {
    auto page = query_page(cursor, id_keys(), page_size, cancel);
    if (!page) return base::err(page.error());
    IdPage ids;
    for (const auto& result : page->results) ids.names.push_back(result.record_name);
    ids.next = std::move(page->cursor);
    return ids;
  };
  // Starts from an empty list, so ids holds names from the continuation pages only, never from the
  // first page.
  auto ids = collect_pages({}, *first->cursor, continuation_pages, fetch_ids, cancel);
  if (!ids) return report_failure(ids.error());

  // The fetch log and this selection use wall-clock seconds from current_date, unlike the
  // monotonic clock of PollSingleFlight.
  auto selected = select_for_full_fetch(*ids, PollFetchLog::shared().snapshot(), current_date().seconds_since_1970,
                                        refetch_interval, full_fetch_limit);
  // Each selected record is asked for once, in listing order, even if the
  // listing named it twice.
  std::set<std::string> chosen(selected.begin(), selected.end());
  std::vector<std::string> wanted;
  for (const auto& name : *ids) {
    if (chosen.erase(name) > 0) wanted.push_back(name);
  }
  if (wanted.empty()) return;
  auto fetched = fetch_records_with_deadline(wanted, full_keys(), cancel);
  if (!fetched) return report_failure(fetched.error());
  // A poll cancelled during the fetch neither marks nor reports what it read, so the next poll can
  // select those records again.
  if (cancel.cancelled()) return;
  // Only records that came back are marked; failed names stay eligible for the next poll.
  PollFetchLog::shared().mark(succeeded_keys(*fetched), current_date().seconds_since_1970);
  emit_recordings(*fetched);
}

void poll_for_recordings() {
  if (PollSingleFlight::shared().start(run_poll)) note_for_tests("poll started");
}

}  // namespace cloudkit
