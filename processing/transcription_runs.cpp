#include "processing/transcription_runs.hpp"

#include <algorithm>
#include <thread>

#include "base/runtime.hpp"

namespace processing {

namespace {
constexpr std::size_t fewest_at_once = 16;
constexpr std::size_t most_at_once = 32;
// A transcription's own work here is the conversion at its start; the rest
// of its time it waits on the service.
constexpr std::size_t per_core = 4;
}  // namespace

std::size_t transcriptions_at_once(unsigned cores) {
  return std::clamp<std::size_t>(per_core * std::max(cores, 1u), fewest_at_once, most_at_once);
}

base::JobLimit& transcription_runs() {
  // Kept to the end of the process: a job may still be running at exit.
  static auto* runs = new base::JobLimit(transcriptions_at_once(std::thread::hardware_concurrency()),
                                         [](base::JobLimit::Job job) { base::runtime().spawn_blocking(std::move(job)); });
  return *runs;
}

}  // namespace processing
