#pragma once
// Voiceprint enrolment: up to about 28 s of a named person's speech is cut
// from a recording, the processing service computes a voiceprint from it, and
// the voiceprint is stored in the person's profile. Best effort: every
// obstacle on the way ends quietly without a change.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace speakers {

struct EnrollSegment {
  double start = 0;
  double end = 0;
};

// {start, end} (other keys ignored) or [start, end]; integers accepted.
void from_json(const base::json::Ordered& value, EnrollSegment& segment);

inline constexpr double clip_budget_seconds = 28.0;
inline constexpr double clip_stop_seconds = 27.0;
inline constexpr double clip_min_seconds = 1.0;
inline constexpr std::size_t max_clip_bytes = 3'500'000;
inline constexpr int voiceprint_poll_attempts = 60;
inline constexpr std::chrono::seconds voiceprint_poll_interval{5};
inline constexpr std::chrono::seconds voiceprint_request_timeout{150};

// The clips to cut, (start, end) in seconds: usable segments longest first,
// each cut to what is left of the 28 s budget, clips under 1 s skipped,
// stopping once 27 s are planned.
std::vector<std::pair<double, double>> plan_clips(const std::vector<EnrollSegment>& segments);

// The whole enrolment. Answers success for every quiet ending; fails only
// when the temporary folder cannot be made or the profile cannot be stored.
// Waits between polls with the process clock.
base::Status<> enroll_voiceprint(const std::string& name, const std::string& audio_path,
                                 const std::vector<EnrollSegment>& segments);

}  // namespace speakers
