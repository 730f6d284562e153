#include "store/secrets.hpp"

#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/redact.hpp"
#include "base/service_config.hpp"
#include "store/settings.hpp"

namespace store {

namespace {

constexpr std::string_view mark = "[redacted]";

bool base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A signed-in user's ID token (a JWT: a Base64url header that starts with
// `{"`, a payload and a signature, joined by dots) is a credential wherever it
// appears; the sign-in service issues them, so they cannot be listed by value.
bool holds_id_token(const std::string& text) {
  for (auto at = text.find("eyJ"); at != std::string::npos; at = text.find("eyJ", at + 1)) {
    std::size_t i = at;
    int dots = 0;
    std::size_t run = 0;
    for (; i < text.size(); ++i) {
      if (base64url_char(text[i])) {
        ++run;
      } else if (text[i] == '.' && run > 0 && dots < 2) {
        ++dots;
        run = 0;
      } else {
        break;
      }
    }
    if (dots == 2) return true;
  }
  return false;
}

bool holds_secret(const std::string& text, const std::vector<std::string>& secrets) {
  // A Slack incoming webhook is a secret whoever passes it.
  if (text.find("://hooks.slack.com/") != std::string::npos) return true;
  if (holds_id_token(text)) return true;
  for (const auto& secret : secrets)
    if (!secret.empty() && text.find(secret) != std::string::npos) return true;
  return false;
}

template <class J>
J redact_json(const J& value) {
  const auto known = known_secret_values();
  return base::redact::json(value, mark, [&known](const std::string& text) { return holds_secret(text, known); });
}

}  // namespace

std::vector<std::string> known_secret_values() {
  std::vector<std::string> values{base::service_config::app_token()};
  if (auto webhook = base::fs::env("SLACK_WEBHOOK_URL")) values.push_back(*webhook);
  if (auto stored = base::fs::read_file(base::paths::data_dir() / "settings.json"))
    if (auto settings = read_settings(*stored)) values.push_back(settings->slack_webhook_url);
  std::erase_if(values, [](const std::string& v) { return v.empty(); });
  return values;
}

std::string redact_known_secrets(std::string text) {
  return base::redact::replace_all(std::move(text), known_secret_values(), mark);
}

base::json::Ordered redact_secrets(const base::json::Ordered& value) { return redact_json(value); }
base::json::Sorted redact_secrets(const base::json::Sorted& value) { return redact_json(value); }

}  // namespace store
