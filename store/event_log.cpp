#include "store/event_log.hpp"

#include <algorithm>
#include <cctype>

#include "base/clock.hpp"
#include "base/fs.hpp"
#include "base/jsonl.hpp"
#include "base/paths.hpp"
#include "store/secrets.hpp"

namespace store {

namespace {

using base::json::Sorted;

constexpr const char* redacted = "[redacted]";

bool secret_looking_key(const std::string& key) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* word : {"token", "secret", "password", "key", "authorization", "webhook"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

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
J redact_with(const J& value, const std::vector<std::string>& secrets) {
  if (value.is_string()) return holds_secret(value.template get_ref<const std::string&>(), secrets) ? J(redacted) : value;
  if (value.is_array()) {
    J out = J::array();
    for (const auto& v : value) out.push_back(redact_with(v, secrets));
    return out;
  }
  if (!value.is_object()) return value;
  J out = J::object();
  for (const auto& [k, v] : value.items()) out[k] = secret_looking_key(k) ? J(redacted) : redact_with(v, secrets);
  return out;
}

// {detail, kind, ts[, version]}: a plain (byte-ordered) object writes its keys
// in exactly that order.
void append_event(const char* file, std::uintmax_t rotate_above, std::string_view kind, Sorted detail,
                  bool with_version) {
  Sorted line = Sorted::object();
  line["detail"] = std::move(detail);
  line["kind"] = std::string(kind);
  line["ts"] = base::jsonl::rfc3339_local(base::clock().now());
  if (with_version) line["version"] = std::string(app_version);
  base::jsonl::append_line(base::paths::data_dir() / file, rotate_above, base::json::dump_compact(line));
}

bool valid_kind(const std::string& kind) {
  if (kind.empty() || kind.size() > max_kind_bytes) return false;
  for (char c : kind) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

base::json::Ordered redact_secrets(const base::json::Ordered& value) { return redact_with(value, known_secret_values()); }
Sorted redact_secrets(const Sorted& value) { return redact_with(value, known_secret_values()); }

void app_lifecycle_log(std::string_view kind, const Sorted& detail) {
  append_event(app_events_file, app_events_rotate_above, kind, redact_secrets(detail), true);
}

base::Status<> record_app_event(const std::string& kind, const std::optional<base::json::Ordered>& detail) {
  if (!valid_kind(kind)) return base::err("invalid kind");
  Sorted value = detail && !detail->is_null() ? base::json::sorted(*detail) : Sorted::object();
  if (base::json::dump_compact(value).size() > max_detail_bytes) return base::err("detail too long");
  app_lifecycle_log(kind, value);
  return base::ok_status();
}

void log_naming_event(const std::string& kind, const std::string& detail) {
  auto parsed = base::json::parse(detail, {.max_depth = 127});
  Sorted value = parsed ? base::json::sorted(*parsed) : Sorted(detail);
  append_event(naming_events_file, naming_events_rotate_above, kind, redact_secrets(value), false);
}

void log_meeting_prompt_event(const std::string& kind, const std::string& detail) {
  Sorted note = Sorted::object();
  note["note"] = detail;
  append_event(micwatch_events_file, micwatch_events_rotate_above, kind, redact_secrets(note), false);
}

}  // namespace store
