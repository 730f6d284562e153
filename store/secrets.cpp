#include "store/secrets.hpp"

#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/service_config.hpp"
#include "store/settings.hpp"

namespace store {

namespace {

void replace_all(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  static constexpr std::string_view mark = "[redacted]";
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mark.size()))
    text.replace(at, secret.size(), mark);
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
  for (const auto& secret : known_secret_values()) replace_all(text, secret);
  return text;
}

}  // namespace store
