#pragma once
// The transcriptions `transcribe_only` carries while the program runs, each
// known by its meeting (or, for a call that names none, by its recording):
// running, or ended with its outcome, which is held until a page claims it.
// A page may go away while its transcription runs (a tab closed or loaded
// again) or lose the answer with its socket; the page that looks next finds
// the outcome here instead of sending the recording again, and a call for a
// transcription that still runs joins it rather than uploading a second time.
// Nothing here outlives the program: after a restart the pages retry as
// before.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "processing/transcribe.hpp"

namespace processing {

class Transcriptions {
 public:
  using Outcome = base::Result<TranscribeResult>;
  // Told the outcome of the run it started or joined, on the thread that
  // ended the run.
  using Waiter = std::function<void(const Outcome&)>;

  // Which transcription: the meeting's when a meeting is named (an empty id
  // names none), otherwise the recording's.
  struct Key {
    std::optional<std::string> meeting_id;
    std::string audio_path;
  };

  // Ended outcomes that no page claims (a meeting deleted meanwhile, a call
  // made by hand) stay at most this many; past it the oldest goes. An
  // outcome is small (the transcript itself is in its file), so the bound
  // keeps well under a megabyte however long the program runs.
  static constexpr std::size_t default_max_unclaimed = 64;
  explicit Transcriptions(std::size_t max_unclaimed = default_max_unclaimed) : max_unclaimed_(max_unclaimed) {}

  // True when the caller is to run the transcription: it is entered as
  // running, and `waiter` is told its outcome. An outcome still held for
  // the key is dropped then: a page asks anew only for a run of its own (a
  // retry, speakers separated again). False when one runs already for the
  // key: `waiter` joins it and is told the same outcome, and nothing is
  // sent again.
  bool begin(const Key& key, bool alt_diarize, Waiter waiter);
  // The run of `key` ended: its outcome is held until claimed, then every
  // waiter is told (outside the lock).
  void end(const Key& key, const Outcome& outcome);
  // Every transcription known, in the order started: [{meetingId (only when
  // one was named), audioPath, state: "running" | "ended"}].
  base::json::Ordered list() const;
  // The outcome of an ended run, taken out so that it reaches one page only:
  // {result, altDiarize} (the result as `transcribe_only` answers it, less
  // the transcript's text, which is in its file) or {error} (the failure
  // text, OFFLINE_PENDING among them). Null when none ended for the key.
  base::json::Ordered claim(const Key& key);

 private:
  struct Entry {
    std::string id;
    std::optional<std::string> meeting_id;
    std::string audio_path;
    bool alt_diarize = false;
    bool ended = false;
    std::uint64_t ended_seq = 0;
    base::json::Ordered held;
    std::vector<Waiter> waiters;
  };

  std::size_t max_unclaimed_;
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t ended_count_ = 0;
};

}  // namespace processing
