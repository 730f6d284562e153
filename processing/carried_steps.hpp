#pragma once
// The steps of a meeting's processing the program carries while it runs:
// its transcription, its summary, its title and the compression of its
// recording, each known by its step and its meeting (a transcription that
// names no meeting, by its recording). A step runs, then ends with its
// outcome, which is held until a page has taken it into the meeting and
// released it. A page may go away at any step (a tab closed or loaded again,
// the desktop window taking over from a tab) or lose an answer with its
// socket; the page that looks next finds the step still running or its
// outcome held here instead of sending anything again, and a call that asks
// for exactly what still runs joins it. Nothing here outlives the program:
// after a restart the pages repair and retry as before.
//
// The hand-over is explicit: a page claims an outcome (it is then that
// page's, still held), writes it into the meeting, and releases it. A page
// that went away between its claim and its release leaves the outcome to the
// next live page of the window, which claims it in its turn. A claim made by
// no page (a script over POST /ipc) takes the outcome out at once.
//
// What follows a summary (the meeting's title, its Slack notice, its desktop
// notice and the compression of its recording) is begun once per summary
// outcome: the first call of each marks it, and the marks outlive the
// outcome's release until the meeting's next summary begins, so that a page
// that comes after one gone at the hand-over makes only what was not begun.
// What follows a failed transcription (its desktop notice, the Slack notice
// of a meeting the service could not take in time, the iCloud give-up mark)
// is marked the same way on that transcription's outcome, apart from any
// summary's: a meeting summarised before, whose new transcription fails,
// has its failure followed as a failure. A transcription's marks stay past
// its release, when any were made, until the meeting's next transcription
// or summary begins.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace processing {

class CarriedSteps {
 public:
  // A run's whole answer, as its callers are answered (a transcription's
  // with its transcript's text), or its failure text.
  using Outcome = base::Result<base::json::Ordered>;
  // Told the outcome of the run it started or joined, on the thread that
  // ended the run.
  using Waiter = std::function<void(const Outcome&)>;

  // The step names, as the pages and the end event spell them.
  static constexpr std::string_view transcription = "transcription";
  static constexpr std::string_view summary = "summary";
  static constexpr std::string_view title = "title";
  static constexpr std::string_view compression = "compression";
  // True for one of the four names above.
  static bool known_step(std::string_view step);
  // What follows a summary, besides the title and the compression: the
  // Slack notice and the desktop notice. The same two, and the iCloud
  // give-up mark, follow a failed transcription.
  static constexpr std::string_view notice = "notice";
  static constexpr std::string_view finished = "finished";
  static constexpr std::string_view gave_up = "gaveUp";

  // Which step of which meeting: the meeting's when one is named (an empty
  // id names none), otherwise the recording's.
  struct Key {
    std::string step{transcription};
    std::optional<std::string> meeting_id;
    std::string audio_path;
  };

  // What one begins. `args` is every argument that shapes the run: a call
  // joins a running one only when they are equal. `origin` is the page's
  // short word for what started the step, given back with its outcome.
  struct Begin {
    Key key;
    base::json::Ordered args;
    std::string origin;
    bool alt_diarize = false;  // a transcription's: given back with its outcome
  };

  // Kept from what a page hands over, so that one call cannot make the table
  // large: a meeting's id, the page's origin word, and every path.
  static constexpr std::size_t max_meeting_id_bytes = 256;
  static constexpr std::size_t max_origin_bytes = 32;
  // A recording's layout, as recording start names it, is a short word.
  static constexpr std::size_t max_audio_layout_bytes = 256;
  // The error for a key or argument past those bounds (checked before
  // anything is kept), or nothing. Every string member of `args` whose name
  // ends in "Path" is a path.
  static std::optional<std::string> refuse(const Begin& begin);

  // Outcomes held (ended, or claimed and not yet released) stay at most this
  // many; past it the one that ended longest ago goes, and the log says so.
  // An outcome is small (a transcript stays in its file; a summary's text is
  // tens of kilobytes at most), so the table stays within a few megabytes
  // however long the program runs.
  static constexpr std::size_t default_max_held = 64;
  // Released outcomes whose follow-ups' marks are kept stay at most this
  // many (past it the one released longest ago goes, and the log says so).
  // Each is a key and a few words, and what it guards comes right after
  // its release: a page that took the outcome too and makes its follow-ups.
  static constexpr std::size_t default_max_released = 256;
  explicit CarriedSteps(std::size_t max_held = default_max_held, std::size_t max_released = default_max_released)
      : max_held_(max_held), max_released_(max_released) {}

  // Which run a begin made or joined: the caller ends it by this.
  using Run = std::uint64_t;
  struct Started {
    Run run = 0;
    bool runs_here = false;  // false: joined a run with equal arguments
  };
  // Enters the step as running, `waiter` to be told its outcome, and true
  // in `runs_here` when the caller is to run it. An outcome still held for
  // the key is dropped then, with what is kept of one released: a page asks
  // anew only for a run of its own (a retry, speakers separated again). When the key runs already with equal
  // arguments, `waiter` joins that run and nothing is sent again; with other
  // arguments the new run takes the key and the older one still answers
  // its own callers, but its outcome is not held. A summary that begins
  // releases its meeting's transcription outcome (its marks with it): the
  // page that asked for it has taken that outcome into the meeting, and
  // drops what is kept of the meeting's summary before it, its follow-ups'
  // marks with it.
  Started begin(Begin begin, Waiter waiter);
  // The arguments `run` was begun with, as its row keeps them to compare:
  // what its job reads when its turn comes, so that a run that waits keeps
  // them once. Null once it ended (or for a run never begun).
  std::shared_ptr<const base::json::Ordered> arguments(Run run) const;
  // Run `run` ended: its outcome is `held` (what a claim answers, less its
  // step) until released, then every waiter is told `outcome` (outside the
  // lock). False when a newer run took its key: nothing was held.
  bool end(Run run, const Outcome& outcome, base::json::Ordered held);

  // Every step known, in the order begun: [{step, meetingId (only when one
  // was named), audioPath ("" for a step without a recording), state:
  // "running" | "ended" | "claimed", origin (only when one was given)}].
  // A released summary's marks are no step.
  base::json::Ordered list() const;
  // The outcome of an ended step with its {step} first (a transcription's
  // also tells whether its speakers were saved, and ends with "followUps"
  // when any were begun for it; a summary's always ends with "followUps",
  // those begun for it in the order begun), null when none ended for the
  // key. With a page, the outcome stays held, claimed by that page (whoever
  // claimed it before: only the window's live page calls); with none it is
  // taken out, as a release would.
  base::json::Ordered claim(const Key& key, const std::string& page);
  // Removes the outcome `page` claimed; false when it holds none for the
  // key. A summary's follow-ups' marks stay, and a transcription's when it
  // has any.
  bool release(const Key& key, const std::string& page);

  // A follow-up of the outcome of a meeting's step `of` (`summary` or
  // `transcription`) asked for that meeting (`title`, `notice`, `finished`
  // or `compression` of a summary; `notice`, `finished` or `gave_up` of a
  // transcription): `first` when that outcome is held, claimed or released
  // and the follow-up was not begun for it (it is marked begun now),
  // `repeated` when it was, `untracked` when nothing is kept of such an
  // outcome of the meeting (the caller runs it as it always did). Another
  // step's marks never answer.
  enum class FollowUp { first, repeated, untracked };
  FollowUp begin_follow_up(const std::string& meeting_id, std::string_view follow_up,
                           std::string_view of = summary);

  // Saving a meeting's speakers from a transcription's outcome, at most once
  // per held outcome and embeddings file: `save` when the caller is to save
  // them (and then to tell `profiles_saved`), `saved` when that was done or
  // is being done, `untracked` when no outcome is held for the meeting (the
  // caller saves as it always did).
  enum class Profiles { save, saved, untracked };
  Profiles begin_profiles(const std::string& meeting_id, const std::string& embeddings_path);
  void profiles_saved(const std::string& meeting_id, const std::string& embeddings_path, bool ok);

 private:
  // A released outcome keeps only its key and its follow-ups' marks.
  enum class State { running, ended, claimed, released };
  enum class ProfilesState { none, saving, saved };
  using Args = std::shared_ptr<const base::json::Ordered>;
  struct Entry {
    std::string id;
    Key key;
    Run run = 0;
    Args args;  // while it runs
    std::string origin;
    bool alt_diarize = false;
    State state = State::running;
    std::string claimant;
    std::uint64_t ended_seq = 0;  // also when released
    base::json::Ordered held;
    std::vector<Waiter> waiters;
    ProfilesState profiles = ProfilesState::none;
    std::string profiles_path;
    std::vector<std::string> follow_ups;  // in the order begun
  };
  // Runs whose key a newer run took: only their callers wait for them.
  struct Detached {
    Run run;
    Args args;
    std::vector<Waiter> waiters;
  };

  std::vector<Entry>::iterator find(const std::string& id);
  // Drops a released outcome and keeps its marks (a summary's, and a
  // transcription's that has any); any other entry goes.
  void let_go(std::vector<Entry>::iterator entry);
  void bound_held();
  void bound_released();

  std::size_t max_held_;
  std::size_t max_released_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::vector<Detached> detached_;
  Run next_run_ = 0;
  std::uint64_t ended_count_ = 0;
};

}  // namespace processing
