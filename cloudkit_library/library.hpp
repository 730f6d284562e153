#pragma once
// The bodies behind the C interface. Each blocking call waits for its work
// with a deadline, reports through the event queue and returns a result code.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cloudkit {

// Account check and zone set-up; 0 ready, 1 no account, 2 check failed or no
// answer within 30 s, 3 zone creation failed.
std::int32_t init_account_and_zone();

// Copies a recording's audio asset to `dest_path`; 0 copied, 1 no asset,
// 2 failure or no answer within 870 s.
std::int32_t fetch_audio(const std::string& recording_id, const std::string& dest_path);

// Saves a meeting payload into its record; 0 saved, 2 invalid or failed,
// 3 no answer within 55 s, 4 an upload of the same id is still running.
std::int32_t upload_meeting(const std::string& payload);

// Admission, background run and bounded wait of one upload: 4 when an upload
// of `recording_id` is in flight, 3 when `wait_seconds` pass, else the body's code.
std::int32_t run_meeting_upload(const std::string& recording_id, double wait_seconds,
                                std::function<std::int32_t()> body);

// "recorded_at": internet date-time with a zone designator, fractional
// seconds optional; seconds since 1970, nullopt when unreadable.
std::optional<double> parse_internet_date(std::string_view text);

// Stores the dictionary text in its record; 0 saved, 2 failed, 3 no answer within 55 s.
std::int32_t upload_dictionary(const std::string& text);

// Writes results back into a recording's record (nullopt leaves a field as
// it is); 0 updated or record gone, 2 failed, 3 no answer within 55 s.
std::int32_t update_recording(const std::string& recording_id, const std::optional<std::string>& transcript,
                              const std::optional<std::string>& summary);

}  // namespace cloudkit
