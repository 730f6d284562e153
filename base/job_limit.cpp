#include "base/job_limit.hpp"

#include <algorithm>
#include <utility>

namespace base {

JobLimit::JobLimit(std::size_t limit, Starter start) : limit_(std::max<std::size_t>(limit, 1)), start_(std::move(start)) {}

void JobLimit::run(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (running_ >= limit_) {
      waiting_.push_back(std::move(job));
      return;
    }
    ++running_;
  }
  start_([this, job = std::move(job)]() mutable { carry(std::move(job)); });
}

void JobLimit::carry(Job job) {
  for (;;) {
    try {
      job();
    } catch (...) {
      // The place must be given back whatever the job did.
    }
    job = nullptr;  // what it captured goes now, outside the lock
    std::lock_guard lock(mutex_);
    if (waiting_.empty()) {
      --running_;
      return;
    }
    job = std::move(waiting_.front());
    waiting_.pop_front();
  }
}

std::size_t JobLimit::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t JobLimit::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

}  // namespace base
