#pragma once
// The transcriptions the program runs at once, whoever asked for them. Each
// running one holds a thread for its whole job, an ffmpeg child while its
// recording is converted, an upload to the service and a running row of the
// transcription table; past the limit a transcription waits here, in the
// order asked, and is never refused.
#include <cstddef>

#include "base/job_limit.hpp"

namespace processing {

// How many run at once: never under 16, so that a rebuild of the failed
// meetings starts every one of them on its schedule; more on a machine with
// more cores, which converts more recordings side by side; and at most 32,
// the jobs one user keeps going at the processing service at once.
std::size_t transcriptions_at_once(unsigned cores);

// The program's limit (set from this machine's cores), whose jobs run on the
// blocking pool.
base::JobLimit& transcription_runs();

}  // namespace processing
