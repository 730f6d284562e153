/*
 * Keeps every carried step as one row in a vector guarded by a single mutex, each row found by a
 * text made from its step and its meeting or recording. begin adds a running row or joins an equal
 * one; a row displaced by a run with other arguments moves to the detached list, where it only
 * answers its own callers. end turns the running row into a held outcome and tells its waiters.
 * claim and release then hand that outcome to a page, and let_go either erases the row or keeps it
 * as released follow-up marks. bound_held and bound_released cap the held and released rows,
 * dropping the oldest by ended_seq.
 */
#include "processing/carried_steps.hpp"

#include <algorithm>
#include <climits>

#include <fmt/format.h>

#include "base/log.hpp"

namespace processing {

namespace {

using Json = base::json::Ordered;

// A meeting id that is present but empty counts as no meeting, so such a key falls back to the
// recording's path.
bool names_meeting(const CarriedSteps::Key& key) { return key.meeting_id && !key.meeting_id->empty(); }

// One text per step: the meeting's id, else the recording's path.
std::string identity(const CarriedSteps::Key& key) {
  // Example: step "summary" of meeting "m1" gives "summary\nmeeting:m1"; a transcription of no
  // meeting recorded at "/a.wav" gives "transcription\naudio:/a.wav". The two prefixes keep a
  // meeting id apart from a path with the same text.
  if (names_meeting(key)) return key.step + "\nmeeting:" + *key.meeting_id;
  return key.step + "\naudio:" + key.audio_path;
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

std::optional<std::string> long_path(std::string_view name, const std::string& path) {
  // A path of exactly PATH_MAX bytes passes; one byte more is refused.
  if (path.size() <= PATH_MAX) return std::nullopt;
  return fmt::format("`{}` is {} bytes long, longer than any path this system opens ({} bytes)", name, path.size(),
                     PATH_MAX);
}

}  // namespace

bool CarriedSteps::known_step(std::string_view step) {
  return step == transcription || step == summary || step == title || step == compression;
}

// Checks run in order and the first failure is returned. Arguments that are not an object skip
// both the path checks and the layout check.
std::optional<std::string> CarriedSteps::refuse(const Begin& begin) {
  if (begin.key.meeting_id && begin.key.meeting_id->size() > max_meeting_id_bytes)
    return fmt::format("`meetingId` is {} bytes long; a meeting's id has at most {}", begin.key.meeting_id->size(),
                       max_meeting_id_bytes);
  if (begin.origin.size() > max_origin_bytes)
    return fmt::format("`origin` is {} bytes long; it has at most {}", begin.origin.size(), max_origin_bytes);
  if (auto refused = long_path("audioPath", begin.key.audio_path)) return refused;
  if (!begin.args.is_object()) return std::nullopt;
  // Only string members are checked, and only by name: "embeddingsPath" is checked, while a member
  // named "path" is not.
  for (const auto& [name, value] : begin.args.items())
    if (value.is_string() && ends_with(name, "Path"))
      if (auto refused = long_path(name, value.get_ref<const std::string&>())) return refused;
  // A non-string audioLayout is left to whatever reads it; only its string form is bounded.
  if (auto layout = begin.args.find("audioLayout"); layout != begin.args.end() && layout->is_string()) {
    const auto bytes = layout->get_ref<const std::string&>().size();
    if (bytes > max_audio_layout_bytes)
      return fmt::format("`audioLayout` is {} bytes long; a recording's layout has at most {}", bytes,
                         max_audio_layout_bytes);
  }
  return std::nullopt;
}

std::vector<CarriedSteps::Entry>::iterator CarriedSteps::find(const std::string& id) {
  return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
}

CarriedSteps::Started CarriedSteps::begin(Begin begin, Waiter waiter) {
  // The id is built before locking, so the lock covers only the table work.
  const std::string id = identity(begin.key);
  std::lock_guard lock(mutex_);
  auto same = find(id);
  if (same != entries_.end() && same->state == State::running) {
    if (*same->args == begin.args) {
      same->waiters.push_back(std::move(waiter));
      return {same->run, false};
    }
    // Asked otherwise (speakers separated again while a plain run runs):
    // that run answers its own callers, and this one is the meeting's.
    detached_.push_back({same->run, std::move(same->args), std::move(same->waiters)});
  }
  // Any row left for the key goes, whether ended, claimed or released, so a new run replaces its
  // held outcome and its marks.
  if (same != entries_.end()) entries_.erase(same);
  if (begin.key.step == summary && names_meeting(begin.key)) {
    // The transcription's key is built with an empty recording path, because a named meeting alone
    // decides the id. A transcription still running is left alone.
    auto handed = find(identity({std::string(transcription), begin.key.meeting_id, ""}));
    if (handed != entries_.end() && handed->state != State::running) entries_.erase(handed);
  }
  Entry entry;
  entry.id = id;
  entry.key = begin.key;
  // An empty id is dropped so that list() writes no empty meetingId.
  if (!names_meeting(entry.key)) entry.key.meeting_id.reset();
  // Runs are numbered from 1, so the default run 0 in Started never names a real run.
  entry.run = ++next_run_;
  entry.args = std::make_shared<const Json>(std::move(begin.args));
  entry.origin = std::move(begin.origin);
  entry.alt_diarize = begin.alt_diarize;
  entry.waiters.push_back(std::move(waiter));
  entries_.push_back(std::move(entry));
  return {next_run_, true};
}

// Running rows are searched first, then detached ones. An ended row has its arguments reset, so it
// yields null here.
std::shared_ptr<const Json> CarriedSteps::arguments(Run run) const {
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_)
    if (e.run == run && e.state == State::running) return e.args;
  for (const auto& d : detached_)
    if (d.run == run) return d.args;
  return nullptr;
}

// Ended and claimed rows count as held. Each pass erases the oldest and rescans, so with max 64
// and 65 held, one row goes and the next pass stops.
void CarriedSteps::bound_held() {
  for (;;) {
    auto oldest = entries_.end();
    std::size_t held = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->state == State::running || it->state == State::released) continue;
      ++held;
      if (oldest == entries_.end() || it->ended_seq < oldest->ended_seq) oldest = it;
    }
    if (held <= max_held_) return;
    base::log::warn(fmt::format("[carried steps] the {} outcome of a meeting no page released was dropped ({} kept)",
                                oldest->key.step, max_held_));
    entries_.erase(oldest);
  }
}

// ended_seq is stamped again at release by let_go, so the order of release, not of ending, picks
// which released row goes first.
void CarriedSteps::bound_released() {
  for (;;) {
    auto oldest = entries_.end();
    std::size_t released = 0;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->state != State::released) continue;
      ++released;
      if (oldest == entries_.end() || it->ended_seq < oldest->ended_seq) oldest = it;
    }
    if (released <= max_released_) return;
    base::log::warn(fmt::format(
        "[carried steps] what was begun after a released {} was forgotten for its meeting ({} kept)",
        oldest->key.step, max_released_));
    entries_.erase(oldest);
  }
}

void CarriedSteps::let_go(std::vector<Entry>::iterator entry) {
  // A summary always keeps its marks; a transcription keeps them only if some follow-up was
  // marked. Otherwise the row is erased outright.
  const bool marked = entry->key.step == summary || (entry->key.step == transcription && !entry->follow_ups.empty());
  if (!marked) {
    entries_.erase(entry);
    return;
  }
  entry->state = State::released;
  entry->claimant.clear();
  entry->held = nullptr;
  entry->ended_seq = ++ended_count_;
  bound_released();
}

// A run found neither running nor detached tells no waiter and returns false.
bool CarriedSteps::end(Run run, const Outcome& outcome, Json held) {
  std::vector<Waiter> waiters;
  bool kept = false;
  {
    std::lock_guard lock(mutex_);
    auto running = std::find_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return e.run == run && e.state == State::running; });
    if (running != entries_.end()) {
      running->state = State::ended;
      running->ended_seq = ++ended_count_;
      running->held = std::move(held);
      running->args.reset();  // only a running step is joined
      waiters = std::move(running->waiters);
      running->waiters.clear();
      kept = true;
      bound_held();
    } else {
      auto detached = std::find_if(detached_.begin(), detached_.end(), [&](const Detached& d) { return d.run == run; });
      if (detached != detached_.end()) {
        waiters = std::move(detached->waiters);
        detached_.erase(detached);
      }
    }
  }
  // Waiters are called after the lock is released, so a waiter can call back into this table
  // without deadlocking on the non-recursive mutex.
  for (const auto& waiter : waiters) waiter(outcome);
  return kept;
}

Json CarriedSteps::list() const {
  Json rows = Json::array();
  std::lock_guard lock(mutex_);
  for (const auto& e : entries_) {
    if (e.state == State::released) continue;
    Json row = Json::object();
    row["step"] = e.key.step;
    if (e.key.meeting_id) row["meetingId"] = *e.key.meeting_id;
    row["audioPath"] = e.key.audio_path;
    // Released rows were skipped above, so any state other than running or ended here is claimed.
    row["state"] = e.state == State::running ? "running" : e.state == State::ended ? "ended" : "claimed";
    if (!e.origin.empty()) row["origin"] = e.origin;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Returns JSON null for a key that is missing, still running or only released.
Json CarriedSteps::claim(const Key& key, const std::string& page) {
  const std::string id = identity(key);
  std::lock_guard lock(mutex_);
  auto held = find(id);
  if (held == entries_.end() || held->state == State::running || held->state == State::released) return nullptr;
  Json answer = Json::object();
  answer["step"] = held->key.step;
  // The held members follow step, and an entry named step in held overwrites it.
  for (const auto& [name, value] : held->held.items()) answer[name] = value;
  if (held->key.step == transcription && held->profiles == ProfilesState::saved) answer["profilesSaved"] = true;
  // A summary always answers with followUps, even an empty list; a transcription does so only when
  // it has marks.
  if (held->key.step == summary || !held->follow_ups.empty()) answer["followUps"] = held->follow_ups;
  if (page.empty()) {
    let_go(held);
  } else {
    // A later claim by another page simply replaces the claimant.
    held->state = State::claimed;
    held->claimant = page;
  }
  return answer;
}

bool CarriedSteps::release(const Key& key, const std::string& page) {
  const std::string id = identity(key);
  std::lock_guard lock(mutex_);
  auto held = find(id);
  // Only the page that made the last claim may release; a claim by no page was already let go and
  // cannot be released.
  if (page.empty() || held == entries_.end() || held->state != State::claimed || held->claimant != page) return false;
  let_go(held);
  return true;
}

CarriedSteps::FollowUp CarriedSteps::begin_follow_up(const std::string& meeting_id, std::string_view follow_up,
                                                     std::string_view of) {
  if (meeting_id.empty()) return FollowUp::untracked;
  std::lock_guard lock(mutex_);
  auto kept = find(identity({std::string(of), meeting_id, ""}));
  // Released rows still answer here, since only running ones are excluded; this is how marks
  // outlive the hand-over. Example: a first title call returns first, and a second returns
  // repeated.
  if (kept == entries_.end() || kept->state == State::running) return FollowUp::untracked;
  if (std::find(kept->follow_ups.begin(), kept->follow_ups.end(), follow_up) != kept->follow_ups.end())
    return FollowUp::repeated;
  kept->follow_ups.emplace_back(follow_up);
  return FollowUp::first;
}

CarriedSteps::Profiles CarriedSteps::begin_profiles(const std::string& meeting_id,
                                                    const std::string& embeddings_path) {
  if (meeting_id.empty()) return Profiles::untracked;
  std::lock_guard lock(mutex_);
  auto held = find(identity({std::string(transcription), meeting_id, ""}));
  if (held == entries_.end() || held->state == State::running || held->state == State::released)
    return Profiles::untracked;
  // The same file while saving or saved answers saved. A different embeddings path starts a fresh
  // save.
  if (held->profiles != ProfilesState::none && held->profiles_path == embeddings_path) return Profiles::saved;
  held->profiles = ProfilesState::saving;
  held->profiles_path = embeddings_path;
  return Profiles::save;
}

void CarriedSteps::profiles_saved(const std::string& meeting_id, const std::string& embeddings_path, bool ok) {
  std::lock_guard lock(mutex_);
  auto held = find(identity({std::string(transcription), meeting_id, ""}));
  // A report for a row whose save was restarted with another path, or that is no longer saving, is
  // ignored.
  if (held == entries_.end() || held->profiles != ProfilesState::saving || held->profiles_path != embeddings_path)
    return;
  // A failed save returns to none, so the next begin_profiles for that outcome answers save again.
  held->profiles = ok ? ProfilesState::saved : ProfilesState::none;
}

}  // namespace processing
