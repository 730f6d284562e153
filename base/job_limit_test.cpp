#include "base/job_limit.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace base {
namespace {

// Jobs that each wait until the test lets them end, started on threads of
// their own that the test joins; what they did is kept in the order it
// happened.
class Jobs {
 public:
  explicit Jobs(std::size_t limit)
      : limit_(limit, [this](JobLimit::Job job) {
          std::lock_guard lock(threads_mutex_);
          threads_.emplace_back(std::move(job));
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

 private:
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::vector<int> started_, ended_;
  std::set<int> let_go_;
  bool all_go_ = false;
  std::size_t running_ = 0, most_ = 0;
  std::set<std::thread::id> threads_seen_;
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
  ASSERT_TRUE(testing::eventually([&] { return jobs.started().size() == 3; })) << jobs.started().size();
  EXPECT_EQ(in_order_after(jobs.started(), 3), upto(3));
  EXPECT_EQ(jobs.limit().running(), 3u);
  EXPECT_EQ(jobs.limit().waiting(), 7u);

  // Ended out of order: the waiting ones still start in the order given.
  for (int id : {2, 0, 1, 5, 3, 4, 8, 6, 7}) {
    const auto before = jobs.started().size();
    jobs.release(id);
    if (before < 10) {
      ASSERT_TRUE(testing::eventually([&] { return jobs.started().size() == before + 1; }))
          << "releasing " << id << " started nothing";
      EXPECT_EQ(in_order_after(jobs.started(), 3), upto(static_cast<int>(before) + 1));
    }
  }
  jobs.release(9);
  ASSERT_TRUE(testing::eventually([&] { return jobs.ended() == 10; })) << jobs.ended();
  EXPECT_EQ(in_order_after(jobs.started(), 3), upto(10)) << "a job was refused or run twice";
  EXPECT_EQ(jobs.most(), 3u);
  EXPECT_LE(jobs.threads_seen(), 3u);
  ASSERT_TRUE(testing::eventually([&] { return jobs.limit().running() == 0; }));
  EXPECT_EQ(jobs.limit().waiting(), 0u);
}

// A job that throws gives its place back like any other, and one added later,
// from inside a running job or after all have ended, starts as usual.
TEST(JobLimit, AFailedJobGivesItsPlaceBack) {
  Jobs jobs(1);
  jobs.add(0, /*throws=*/true);
  jobs.add(1);
  ASSERT_TRUE(testing::eventually([&] { return jobs.started().size() == 1; }));
  jobs.release(0);
  ASSERT_TRUE(testing::eventually([&] { return jobs.started().size() == 2; })) << "the failed job kept its place";
  jobs.release(1);
  ASSERT_TRUE(testing::eventually([&] { return jobs.limit().running() == 0; }));
  jobs.add(2);
  jobs.release(2);
  ASSERT_TRUE(testing::eventually([&] { return jobs.ended() == 3; }));
  EXPECT_EQ(jobs.started(), upto(3));
  EXPECT_EQ(jobs.most(), 1u);
}

}  // namespace
}  // namespace base
