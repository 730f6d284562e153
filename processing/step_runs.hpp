#pragma once
// The jobs after a meeting's transcription that the program runs at once,
// whoever asked for them: its summary, its title, its Slack notice and the
// compression of its recording. Each kind has a limit of its own, sized by
// what one of its jobs holds; past it a job waits here, in the order asked,
// and is never refused. So meetings that end together (a rebuild of many
// failed ones) each get every step, however many run, while the threads,
// children and connections they hold stay bounded.
#include <cstddef>

#include "base/job_limit.hpp"

namespace processing {

// A summary holds a thread and a processing program child for up to half an
// hour, which mostly waits on the processing service: as many as the fewest
// transcriptions at once, so that meetings transcribed together are
// summarized together.
inline constexpr std::size_t summaries_at_once = 16;
// A title holds a thread and one short request to the web backend.
inline constexpr std::size_t titles_at_once = 8;
// A Slack notice holds a thread and a processing program child that posts
// one message to one webhook within two minutes.
inline constexpr std::size_t notices_at_once = 4;
// A compression holds ffmpeg encoding a whole recording, which keeps a core
// busy: one per core, never fewer than 2 nor more than 8.
std::size_t compressions_at_once(unsigned cores);

// The program's limits, whose jobs run on the blocking pool.
base::JobLimit& summary_runs();
base::JobLimit& title_runs();
base::JobLimit& notice_runs();
base::JobLimit& compression_runs();

}  // namespace processing
