#pragma once
// Turning a finished transcript into what the user reads: the minutes written
// by the processing program's `summarize` step, a short title asked of the web
// backend, and a cleaned-up transcript asked of the same backend.
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace processing {

struct SummarizeResult {
  std::string summary;       // the whole text of the summary file
  std::string summary_path;  // that file, in the output folder
};

// {"summary", "summary_path"} in that order.
base::json::Ordered to_json(const SummarizeResult& result);

inline constexpr const char* empty_transcript_message =
    "文字起こしが空です。録音中にマイクが音を拾えなかった可能性があります。\n"
    "システムの設定 > プライバシー > マイク で権限を確認してください。";

// Runs `summarize` on the transcript file (nothing starts for a blank or
// unreadable one) and answers the summary file that run wrote. The program's
// stderr becomes the failure text; it may run 30 minutes.
base::Result<SummarizeResult> summarize_transcript(const std::string& transcript_path,
                                                   const std::string& speaker_map_json,
                                                   const std::string& participants);

// The title as generated, trimmed; none when it is empty, spans lines, is
// longer than 40 characters or names a speaker label.
std::optional<std::string> clean_meeting_title(std::string_view text);

// A short title for the meeting from its summary, or none on any problem or
// when the `auto_title` setting is off (the backend is then not asked).
std::optional<std::string> generate_meeting_title(const std::string& summary);

// The backend's cleaned-up version of a transcript (taken, not copied: it
// may be megabytes long).
base::Result<std::string> refine_transcript(std::string transcript);

}  // namespace processing
