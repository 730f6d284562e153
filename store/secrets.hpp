#pragma once
// The secrets this process knows by value, and the one place that reads
// them: every writer of logs, journals and error texts asks here. The rules
// for hiding them are base/redact.hpp's; this module's writers mark a hidden
// secret "[redacted]".
#include <string>
#include <vector>

#include "base/json.hpp"

namespace store {

// The application token and the Slack webhook URL of the environment and of
// the settings (the settings file is only read: a damaged one is not moved
// aside by a log line); empty values left out.
std::vector<std::string> known_secret_values();

// `text` with each known secret replaced by "[redacted]": what a child
// printed, and every diagnostic log line, goes through this before it is
// stored or shown.
std::string redact_known_secrets(std::string text);

// A copy of `value` for a log: values under secret-looking keys (token,
// secret, password, key, authorization, webhook; any case, anywhere in the
// key), and every text that holds a known secret, a Slack webhook URL or a
// signed-in user's ID token, are replaced by "[redacted]", at any depth.
base::json::Ordered redact_secrets(const base::json::Ordered& value);
base::json::Sorted redact_secrets(const base::json::Sorted& value);

}  // namespace store
