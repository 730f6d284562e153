#pragma once
// The secrets this process knows by value, and the one place that reads
// them: every writer of logs, journals and error texts asks here.
#include <string>
#include <vector>

namespace store {

// The application token and the Slack webhook URL of the environment and of
// the settings (the settings file is only read: a damaged one is not moved
// aside by a log line); empty values left out.
std::vector<std::string> known_secret_values();

// `text` with each known secret replaced by "[redacted]": what a child
// printed, and every diagnostic log line, goes through this before it is
// stored or shown.
std::string redact_known_secrets(std::string text);

}  // namespace store
