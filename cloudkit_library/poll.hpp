#pragma once
// Polling for recordings that wait for the Mac. One poll works at a time; a
// poll that has run too long is cancelled by the next start. The newest page
// of waiting records is read in full and reported on every poll; older ones
// are listed by name and read in full at most a few per poll, each at most
// once per re-fetch interval.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "cloudkit_library/cloud_db.hpp"

namespace cloudkit {

using PollTask = std::shared_ptr<CancelToken>;

class PollSingleFlight {
 public:
  // `now`: seconds on a monotonic clock; `max_age`: seconds after which a
  // running poll is replaced; `ended`, when given, is told on a poll's own
  // thread once the poll has ended and no longer counts here.
  PollSingleFlight(std::function<double()> now, std::function<double()> max_age, std::function<void()> ended = {});

  // Starts `op` as the new poll on a background thread, or does nothing
  // (returns null) while a young poll runs or too many polls are alive.
  PollTask start(std::function<void(const CancelToken&)> op);
  void finish(std::uint64_t generation);

  static PollSingleFlight& shared();

 private:
  struct Running {
    std::uint64_t generation = 0;
    double started_at = 0;
    PollTask task;
  };
  std::mutex lock_;
  std::optional<Running> running_;
  std::uint64_t generation_ = 0;
  int live_ = 0;
  std::function<double()> now_;
  std::function<double()> max_age_;
  std::function<void()> ended_;
};

inline constexpr int max_live_polls = 3;

// Full fetches of continuation records, in memory for the life of the process.
class PollFetchLog {
 public:
  static constexpr std::size_t max_entries = 5000;
  void mark(const std::vector<std::string>& names, double at);
  std::map<std::string, double> snapshot();
  static PollFetchLog& shared();

 private:
  std::mutex lock_;
  std::map<std::string, double> times_;
};

// Names to read in full: input order, each once, skipping those read less than
// `ttl` seconds before `now`, at most `limit`.
std::vector<std::string> select_for_full_fetch(const std::vector<std::string>& names,
                                               const std::map<std::string, double>& last_fetched, double now,
                                               double ttl, std::size_t limit);

struct IdPage {
  std::vector<std::string> names;
  std::optional<Cursor> next;
};

// Follows cursors from `next`, at most max(max_pages, 1) pages, and returns
// `first` with the names of every page appended.
base::Result<std::vector<std::string>, CkError> collect_pages(
    std::vector<std::string> first, const Cursor& next, int max_pages,
    const std::function<base::Result<IdPage, CkError>(const Cursor&)>& fetch, const CancelToken& cancel);

// The "new_recording" event of one record.
base::json::Ordered recording_event(const Record& record);

// The body of one poll.
void run_poll(const CancelToken& cancel);

// quellon_cloudkit_poll: starts a poll unless one is running; never blocks.
void poll_for_recordings();

}  // namespace cloudkit
