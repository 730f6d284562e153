#pragma once
// Handing a finished summary to the processing program's Slack step, which
// posts it to the webhook of the settings.
#include <optional>
#include <string>

#include "base/result.hpp"

namespace processing {

// Writes the summary to a temporary file of this call alone in the output
// folder, runs `notify` on it (at most 2 minutes), and removes the file again.
// `audio_path` is taken but not used. A non-empty `meeting_title` is passed
// on as the message's title.
base::Status<> send_notification(const std::string& summary, const std::string& audio_path,
                                 const std::optional<std::string>& meeting_title);

}  // namespace processing
