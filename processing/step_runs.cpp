#include "processing/step_runs.hpp"

#include <algorithm>
#include <thread>

#include "base/runtime.hpp"

namespace processing {

namespace {

// Kept to the end of the process: a job may still be running at exit.
base::JobLimit& limit_of(std::size_t at_once) {
  return *new base::JobLimit(at_once, [](base::JobLimit::Job job) { base::runtime().spawn_blocking(std::move(job)); });
}

}  // namespace

std::size_t compressions_at_once(unsigned cores) { return std::clamp<std::size_t>(cores, 2, 8); }

base::JobLimit& summary_runs() {
  static auto& runs = limit_of(summaries_at_once);
  return runs;
}

base::JobLimit& title_runs() {
  static auto& runs = limit_of(titles_at_once);
  return runs;
}

base::JobLimit& notice_runs() {
  static auto& runs = limit_of(notices_at_once);
  return runs;
}

base::JobLimit& compression_runs() {
  static auto& runs = limit_of(compressions_at_once(std::thread::hardware_concurrency()));
  return runs;
}

}  // namespace processing
