#pragma once
// The whole processing of one meeting on this machine in one step: the
// recording brought into WAV form, the processing program's `process` run over
// it, and the transcript and summary that run wrote read back.
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace processing {

struct ProcessResult {
  std::string transcript;
  std::string summary;
  std::string transcript_path;
  std::string summary_path;
};

// {"transcript", "summary", "transcript_path", "summary_path"} in that order.
base::json::Ordered to_json(const ProcessResult& result);

// The message of a failed run: the program's own "USER_ERROR:" line when it
// wrote one, else the useful lines of its stderr, with a pointer to the kept
// log when there is one.
std::string process_failure_message(std::string_view stderr_text, const std::string& log_path);

// Runs the whole pipeline (at most 3 hours for the program) and answers the
// transcript and summary files this run reports writing, or, from a program
// that reports none, the newest written while it ran.
base::Result<ProcessResult> process_meeting(const std::string& audio_path, const std::string& participants);

}  // namespace processing
