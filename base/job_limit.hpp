#pragma once
// Jobs that run side by side up to a limit. Past it a job is never refused:
// it waits, in the order given, and starts as soon as one before it ends.
// The thread that ends a job carries on with the next waiting one, so no
// more than `limit` threads ever run these jobs, and whatever a job holds
// (a child process, a connection, a file being sent) is held by at most
// `limit` of them at once.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace base {

class JobLimit {
 public:
  using Job = std::function<void()>;
  // Runs its argument once, on a thread of its choosing (the blocking pool's,
  // say); it must not run it on the caller's thread before returning.
  using Starter = std::function<void(Job)>;

  JobLimit(std::size_t limit, Starter start);
  JobLimit(const JobLimit&) = delete;
  JobLimit& operator=(const JobLimit&) = delete;

  // Starts `job` now when fewer than the limit run, or keeps it until its
  // turn. A job that throws ends like any other; what it threw is dropped,
  // so a job should end in an outcome of its own.
  void run(Job job);

  std::size_t limit() const { return limit_; }
  std::size_t running() const;
  std::size_t waiting() const;

 private:
  void carry(Job job);

  const std::size_t limit_;
  const Starter start_;
  mutable std::mutex mutex_;
  std::size_t running_ = 0;
  std::deque<Job> waiting_;
};

}  // namespace base
