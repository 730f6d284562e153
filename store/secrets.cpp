#include "store/secrets.hpp"

#include <optional>
#include <string_view>

#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/redact.hpp"
#include "base/service_config.hpp"
#include "base/utf8.hpp"
#include "store/settings.hpp"

namespace store {

namespace {

constexpr std::string_view mark = "[redacted]";

// A known value shorter than this is left in a text: replacing every
// occurrence of two or three characters would mangle the line and hide
// nothing worth hiding.
constexpr std::size_t min_text_secret_chars = 4;

struct Span {
  std::size_t begin;
  std::size_t end;
};

bool base64url_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The first signed-in user's ID token in `text` at or after `from`. A JWT: a
// Base64url header that starts with `{"` ("eyJ"), a payload and a signature,
// joined by dots. It is a credential wherever it appears; the sign-in service
// issues them, so they cannot be listed by value.
std::optional<Span> next_id_token(std::string_view text, std::size_t from) {
  for (auto at = text.find("eyJ", from); at != std::string_view::npos; at = text.find("eyJ", at + 1)) {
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
    if (dots == 2) return Span{at, i};
  }
  return std::nullopt;
}

bool scheme_char(char c) { return base64url_char(c) || c == '+' || c == '.'; }

// What may continue an address in running text: anything but white space,
// control characters and the characters that quote or bracket one.
bool address_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7f) return false;
  return std::string_view("\"'<>`{}|^\\").find(c) == std::string_view::npos;
}

// The first Slack incoming webhook URL in `text` at or after `from`, from its
// scheme to the end of the address. A Slack webhook is a secret whoever
// passes it, configured or not.
std::optional<Span> next_slack_webhook(std::string_view text, std::size_t from) {
  constexpr std::string_view host = "://hooks.slack.com/";
  const auto at = text.find(host, from);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t begin = at;
  while (begin > from && scheme_char(text[begin - 1])) --begin;
  std::size_t end = at + host.size();
  while (end < text.size() && address_char(text[end])) ++end;
  return Span{begin, end};
}

// `text` with each span `next` finds replaced by the mark.
template <class Next>
std::string replace_found(const std::string& text, Next next) {
  std::string out;
  std::size_t from = 0;
  while (auto span = next(text, from)) {
    out.append(text, from, span->begin - from);
    out += mark;
    from = span->end;
  }
  out.append(text, from);
  return out;
}

bool holds_secret(const std::string& text, const std::vector<std::string>& secrets) {
  if (next_slack_webhook(text, 0) || next_id_token(text, 0)) return true;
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
  // What is a secret by its form first, while it is whole; then the values
  // known by name.
  text = replace_found(text, next_slack_webhook);
  text = replace_found(text, next_id_token);
  auto known = known_secret_values();
  std::erase_if(known, [](const std::string& v) { return base::utf8::count_scalars(v) < min_text_secret_chars; });
  return base::redact::replace_all(std::move(text), std::move(known), mark);
}

base::json::Ordered redact_secrets(const base::json::Ordered& value) { return redact_json(value); }
base::json::Sorted redact_secrets(const base::json::Sorted& value) { return redact_json(value); }

}  // namespace store
