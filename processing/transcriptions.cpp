/*
 * Keeps one entry per transcription identity in a vector guarded by one mutex. `begin` either
 * appends a running entry or adds a waiter to the running one. `end` marks the entry ended, stores
 * a trimmed JSON outcome, evicts the oldest ended entries past `max_unclaimed_`, and then calls
 * the waiters outside the lock. `claim` removes the held outcome so that only one caller receives
 * it. The vector's order is the order of `begin`, because entries are only appended or erased.
 */
#include "processing/transcriptions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log.hpp"

namespace processing {

namespace {

using Json = base::json::Ordered;

// One text per transcription: the meeting's id, else the recording's path.
std::string identity(const Transcriptions::Key& key) {
  // The prefixes keep a meeting id and a recording path from ever matching each other, so meeting
  // "x" and a recording at "x" stay apart. An empty id falls through to the path.
  if (key.meeting_id && !key.meeting_id->empty()) return "meeting:" + *key.meeting_id;
  return "audio:" + key.audio_path;
}

Json held_outcome(const Transcriptions::Outcome& outcome, bool alt_diarize) {
  // A failure is held as its text only, with no altDiarize flag beside it.
  if (!outcome) return Json{{"error", outcome.error()}};
  Json result = to_json(*outcome);
  // The transcript can be megabytes; the page reads it from its file.
  result.erase("transcript");
  return Json{{"result", std::move(result)}, {"altDiarize", alt_diarize}};
}

}  // namespace

bool Transcriptions::begin(const Key& key, bool alt_diarize, Waiter waiter) {
  const std::string id = identity(key);
  std::lock_guard lock(mutex_);
  // A linear search is enough because at most one entry exists per id: a new run erases the ended
  // one below before appending.
  auto same = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  if (same != entries_.end() && !same->ended) {
    same->waiters.push_back(std::move(waiter));
    return false;
  }
  // An ended outcome for this id is discarded unclaimed, so a claim after a fresh begin returns
  // null until the new run ends.
  if (same != entries_.end()) entries_.erase(same);
  Entry entry;
  entry.id = id;
  // meeting_id is stored only when it named the entry, so list omits meetingId for a run keyed by
  // its recording, even when an empty id was passed.
  if (key.meeting_id && !key.meeting_id->empty()) entry.meeting_id = key.meeting_id;
  entry.audio_path = key.audio_path;
  entry.alt_diarize = alt_diarize;
  entry.waiters.push_back(std::move(waiter));
  entries_.push_back(std::move(entry));
  return true;
}

void Transcriptions::end(const Key& key, const Outcome& outcome) {
  const std::string id = identity(key);
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    auto running =
        std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id && !e.ended; });
    // An end with no running entry (never begun, or already ended) tells no waiter but still runs
    // the eviction pass below.
    if (running != entries_.end()) {
      running->ended = true;
      // The sequence grows with each end, giving eviction an age order that does not depend on the
      // entry's position in the vector.
      running->ended_seq = ++ended_count_;
      running->held = held_outcome(outcome, running->alt_diarize);
      waiters = std::move(running->waiters);
      running->waiters.clear();
    }
    // The outcomes that ended longest ago go first.
    for (;;) {
      auto oldest = entries_.end();
      std::size_t unclaimed = 0;
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (!it->ended) continue;
        ++unclaimed;
        if (oldest == entries_.end() || it->ended_seq < oldest->ended_seq) oldest = it;
      }
      // Running entries are not counted. With a cap of 2 and three ended entries, the first pass
      // drops the smallest ended_seq, and the second pass counts 2 and stops.
      if (unclaimed <= max_unclaimed_) break;
      entries_.erase(oldest);
      base::log::warn(
          fmt::format("[transcribe_only] an outcome no page claimed was dropped ({} kept)", max_unclaimed_));
    }
  }
  // Waiters run after the mutex is released, so a waiter can call begin, end, list or claim
  // without deadlocking. Each waiter gets the full outcome, not the trimmed JSON.
  for (const auto& waiter : waiters) waiter(outcome);
}

Json Transcriptions::list() const {
  Json rows = Json::array();
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    Json row = Json::object();
    if (e.meeting_id) row["meetingId"] = *e.meeting_id;
    row["audioPath"] = e.audio_path;
    row["state"] = e.ended ? "ended" : "running";
    rows.push_back(std::move(row));
  }
  return rows;
}

Json Transcriptions::claim(const Key& key) {
  const std::string id = identity(key);
  std::lock_guard lock(mutex_);
  auto ended = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id && e.ended; });
  if (ended == entries_.end()) return nullptr;
  // The held JSON is moved out and its entry erased, so a second claim returns null. A running
  // entry never matches here.
  Json held = std::move(ended->held);
  entries_.erase(ended);
  return held;
}

}  // namespace processing
