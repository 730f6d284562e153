/*
 * Masks secrets in recorded text: keys are flagged by case-insensitive substring match, and values
 * are replaced longest first so a secret containing another is replaced whole.
 */
#include "base/redact.hpp"

#include <algorithm>
#include <cctype>

namespace base::redact {

bool secret_looking_key(std::string_view key) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* word : {"token", "secret", "password", "key", "authorization", "webhook"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

std::string replace_all(std::string text, std::vector<std::string> secrets, std::string_view mark) {
  std::stable_sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    // The search resumes just past the inserted mark, so a mark that contains the secret is never
    // matched again: secret "ab" with mark "[ab]" turns "xab" into "x[ab]" and stops.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mark.size()))
      text.replace(at, secret.size(), mark);
  }
  return text;
}

}  // namespace base::redact
