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

// `text` with each Slack webhook URL, each signed-in user's ID token and each
// known secret of at least 4 characters replaced by "[redacted]", the rest
// of the text kept: what a child printed, and every line of the diagnostic
// and pending logs, goes through this before it is stored or shown. The same
// secrets as `redact_secrets` hides, each cut out of its line. A webhook is
// found however it is spelt (the host in any case, its dots percent-encoded,
// with a final dot, with a port, an empty one too; its "/" a backslash,
// escaped in a JSON text or percent-encoded, once or twice over; with or
// without a scheme) and ends where its address does: at white space, a
// quote, a bracket or a character beyond ASCII, so the words after it stay.
// Whatever cuts a text short does so after this: a secret cut in two is no
// longer recognised.
std::string redact_known_secrets(std::string text);

// A copy of `value` for a log: values under secret-looking keys (token,
// secret, password, key, authorization, webhook; any case, anywhere in the
// key), and every text that holds a known secret, a Slack webhook URL or a
// signed-in user's ID token, are replaced by "[redacted]", at any depth.
base::json::Ordered redact_secrets(const base::json::Ordered& value);
base::json::Sorted redact_secrets(const base::json::Sorted& value);

}  // namespace store
