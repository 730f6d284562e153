#include "base/job_limit.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace base {
namespace {

// Jobs that each wait until the test lets them end, started on threads of
// their own (the carriers) that the test joins; what they did is kept in the
// order it happened, and which carrier ran each job and which carriers have
// ended. A carrier that ended starts nothing more, so a wait for a job to
// start ends as soon as the carrier meant to start it has ended: a job the
// limit dropped then fails at once instead of when the wait runs out.
class Jobs {
 public:
  explicit Jobs(std::size_t limit)
      : limit_(limit, [this](JobLimit::Job job) {
          std::lock_guard lock(threads_mutex_);
          const std::size_t carrier = threads_.size();
          threads_.emplace_back([this, carrier, job = std::move(job)] {
            this_carrier = carrier;
            job();
            std::lock_guard lock(mutex_);
            carriers_ended_.insert(carrier);
          });
        }) {}
  ~Jobs() {
    release_all();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(threads_mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  JobLimit& limit() { return limit_; }

  void add(int id, bool throws = false) {
    limit_.run([this, id, throws] {
      std::unique_lock lock(mutex_);
      started_.push_back(id);
      carrier_of_[id] = this_carrier;
      ++running_;
      most_ = std::max(most_, running_);
      threads_seen_.insert(std::this_thread::get_id());
      released_.wait(lock, [&] { return let_go_.count(id) > 0 || all_go_; });
      --running_;
      ended_.push_back(id);
      if (throws) throw std::runtime_error("the job failed");
    });
  }
  void release(int id) {
    std::lock_guard lock(mutex_);
    let_go_.insert(id);
    released_.notify_all();
  }
  void release_all() {
    std::lock_guard lock(mutex_);
    all_go_ = true;
    released_.notify_all();
  }
  std::vector<int> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::size_t ended() const {
    std::lock_guard lock(mutex_);
    return ended_.size();
  }
  std::size_t most() const {
    std::lock_guard lock(mutex_);
    return most_;
  }
  std::size_t threads_seen() const {
    std::lock_guard lock(mutex_);
    return threads_seen_.size();
  }
  std::size_t carriers() {
    std::lock_guard lock(threads_mutex_);
    return threads_.size();
  }

  // Waits until `n` jobs have started, or until the carrier that ran job
  // `after` has ended (no number: any carrier), since then none will start
  // (none would be waiting for it to end); true when they started.
  bool started_by_then(std::size_t n, std::optional<int> after = std::nullopt) {
    testing::eventually([&] {
      std::lock_guard lock(mutex_);
      if (started_.size() >= n) return true;
      if (!after) return !carriers_ended_.empty();
      auto carrier = carrier_of_.find(*after);
      return carrier != carrier_of_.end() && carriers_ended_.count(carrier->second) > 0;
    });
    return started().size() >= n;
  }
  // Waits until every job added has ended, or until every carrier started
  // so far has ended, since then nothing runs any more; true when they all
  // ended.
  bool all_ended_by_then(std::size_t added) {
    testing::eventually([&] { return ended() >= added || all_carriers_ended(); });
    return ended() >= added;
  }
  // Whether every carrier started so far has ended.
  bool all_carriers_ended() {
    const std::size_t carriers = this->carriers();
    std::lock_guard lock(mutex_);
    return carriers_ended_.size() == carriers;
  }

 private:
  static inline thread_local std::size_t this_carrier = 0;

  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::vector<int> started_, ended_;
  std::set<int> let_go_;
  bool all_go_ = false;
  std::size_t running_ = 0, most_ = 0;
  std::set<std::thread::id> threads_seen_;
  std::map<int, std::size_t> carrier_of_;
  std::set<std::size_t> carriers_ended_;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
  JobLimit limit_;  // last: it goes first, after every thread has ended
};

std::vector<int> upto(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}

// The starts with the first `at_once` (which start side by side, on threads
// of their own, in no set order) put in order: the later ones must already be.
std::vector<int> in_order_after(std::vector<int> started, std::size_t at_once) {
  std::sort(started.begin(), started.begin() + static_cast<std::ptrdiff_t>(std::min(at_once, started.size())));
  return started;
}

// Ten jobs under a limit of three: three start at once, the rest wait in the
// order given, and each job that ends, whichever it is, lets the first
// waiting one start; none is refused and no more than three ever run, on no
// more than three threads.
TEST(JobLimit, JobsPastTheLimitWaitInOrderAndStartAsPlacesFreeUp) {
  Jobs jobs(3);
  for (int i = 0; i < 10; ++i) jobs.add(i);
  // Counted as each was given: three running, seven waiting, none dropped.
  ASSERT_EQ(jobs.carriers(), 3u);
  ASSERT_EQ(jobs.limit().running(), 3u);
  ASSERT_EQ(jobs.limit().waiting(), 7u) << "a job past the limit was refused";
  ASSERT_TRUE(jobs.started_by_then(3)) << jobs.started().size();
  EXPECT_EQ(in_order_after(jobs.started(), 3), upto(3));

  // Ended out of order: the waiting ones still start in the order given.
  for (int id : {2, 0, 1, 5, 3, 4, 8, 6, 7}) {
    const auto before = jobs.started().size();
    jobs.release(id);
    if (before < 10) {
      ASSERT_TRUE(jobs.started_by_then(before + 1, id)) << "releasing " << id << " started nothing";
      EXPECT_EQ(in_order_after(jobs.started(), 3), upto(static_cast<int>(before) + 1));
    }
  }
  jobs.release(9);
  ASSERT_TRUE(jobs.all_ended_by_then(10)) << jobs.ended() << " ended: a job was refused";
  EXPECT_EQ(in_order_after(jobs.started(), 3), upto(10)) << "a job was refused or run twice";
  EXPECT_EQ(jobs.most(), 3u);
  EXPECT_LE(jobs.threads_seen(), 3u);
  ASSERT_TRUE(testing::eventually([&] { return jobs.all_carriers_ended(); }));
  EXPECT_EQ(jobs.limit().running(), 0u);
  EXPECT_EQ(jobs.limit().waiting(), 0u);
}

// A job that throws gives its place back like any other, and one added later,
// from inside a running job or after all have ended, starts as usual.
TEST(JobLimit, AFailedJobGivesItsPlaceBack) {
  Jobs jobs(1);
  jobs.add(0, /*throws=*/true);
  jobs.add(1);
  ASSERT_EQ(jobs.limit().waiting(), 1u) << "the second job was refused";
  ASSERT_TRUE(jobs.started_by_then(1));
  jobs.release(0);
  ASSERT_TRUE(jobs.started_by_then(2, 0)) << "the failed job kept its place";
  jobs.release(1);
  ASSERT_TRUE(testing::eventually([&] { return jobs.all_carriers_ended(); }));
  EXPECT_EQ(jobs.limit().running(), 0u) << "the places were not given back";
  jobs.add(2);
  jobs.release(2);
  ASSERT_TRUE(jobs.all_ended_by_then(3)) << jobs.ended() << " ended";
  EXPECT_EQ(jobs.started(), upto(3));
  EXPECT_EQ(jobs.most(), 1u);
}

}  // namespace
}  // namespace base
