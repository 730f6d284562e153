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

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// What one label of a host's name is made of.
bool label_char(char c) { return base64url_char(c) && c != '_'; }

// Whether `text` holds `word` (lower case ASCII) at `at`, in any case.
bool holds_at(std::string_view text, std::size_t at, std::string_view word) {
  if (at > text.size() || text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

// The ways a character of an address is written down where one is passed
// on: as it is, escaped in a JSON text (once or twice over), or
// percent-encoded (once or twice over). Lower case, matched in any case;
// longest first, so the one found at a place is the whole of it.
constexpr std::string_view slash_spellings[] = {"\\u002f", "%252f", "%2f", "\\\\/", "\\/", "/", "\\"};
constexpr std::string_view dot_spellings[] = {"%252e", "%2e", "."};
constexpr std::string_view colon_spellings[] = {"%253a", "%3a", ":"};

// The spelling of `spellings` at `at`; empty when there is none.
template <std::size_t N>
std::string_view spelling_at(std::string_view text, std::size_t at, const std::string_view (&spellings)[N]) {
  for (const std::string_view spelling : spellings)
    if (holds_at(text, at, spelling)) return spelling;
  return {};
}

// The spelling of `spellings` that ends just before `end`, not reaching
// below `floor`; empty when there is none.
template <std::size_t N>
std::string_view spelling_before(std::string_view text, std::size_t end, std::size_t floor,
                                 const std::string_view (&spellings)[N]) {
  for (const std::string_view spelling : spellings)
    if (end >= floor + spelling.size() && holds_at(text, end - spelling.size(), spelling)) return spelling;
  return {};
}

// The "/" at `at`, however it is written. A lone backslash is one only where
// it does not start a JSON escape: "hooks.slack.com\n" is the name at the
// end of a line.
std::string_view slash_at(std::string_view text, std::size_t at) {
  const std::string_view slash = spelling_at(text, at, slash_spellings);
  if (slash == "\\" && at + 1 < text.size() && std::string_view("\"bfnrtu").find(text[at + 1]) != std::string_view::npos)
    return {};
  return slash;
}

// The length of "hooks.slack.com" at `at`: the name in any case, its dots
// plain or percent-encoded; 0 when it is not there.
std::size_t host_at(std::string_view text, std::size_t at) {
  std::size_t i = at;
  for (const std::string_view label : {"hooks", "slack", "com"}) {
    if (i > at) {
      const std::size_t dot = spelling_at(text, i, dot_spellings).size();
      if (dot == 0) return 0;
      i += dot;
    }
    if (!holds_at(text, i, label)) return 0;
    i += label.size();
  }
  return i - at;
}

// What may continue an address in running text: printable ASCII but the
// characters that quote or bracket one. A Japanese particle or full stop
// written right after an address ends it, so the reason after it stays.
bool address_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  return std::string_view("\"'<>`{}()[]|^\\").find(c) == std::string_view::npos;
}

// What may continue a percent-encoded address: only what needs no encoding.
bool encoded_address_char(char c) { return base64url_char(c) || c == '.' || c == '~' || c == '%'; }

// How many characters at `at` continue an address whose first "/" after the
// host was written as `slash`; 0 where it ends. An address keeps the
// spelling it started with, and "\/" is taken in any of them but the
// percent-encoded ones.
std::size_t address_continues(std::string_view text, std::size_t at, std::string_view slash) {
  if (slash.starts_with("%")) return encoded_address_char(text[at]) ? 1 : 0;
  if (holds_at(text, at, slash)) return slash.size();
  if (holds_at(text, at, "\\/")) return 2;
  return address_char(text[at]) ? 1 : 0;
}

// Where the address that holds the host at `at` begins: at the host, or
// before the "//" and the scheme in front of it, in the same spellings.
std::size_t address_begin(std::string_view text, std::size_t at, std::size_t from) {
  const std::size_t second = spelling_before(text, at, from, slash_spellings).size();
  const std::size_t first = second == 0 ? 0 : spelling_before(text, at - second, from, slash_spellings).size();
  if (first == 0) return at;
  const std::size_t slashes = at - second - first;
  const std::size_t colon = spelling_before(text, slashes, from, colon_spellings).size();
  if (colon == 0) return slashes;
  std::size_t scheme = slashes - colon;
  while (scheme > from && scheme_char(text[scheme - 1])) --scheme;
  return scheme < slashes - colon ? scheme : slashes;
}

// The first Slack incoming webhook address in `text` at or after `from`, from
// its scheme (when it has one) to the end of the address. A Slack webhook is
// a secret whoever passes it, configured or not, and however it is spelt: the
// host in any case, its dots plain or percent-encoded, with the final dot of
// a fully qualified name or without, with a port (even an empty one) or
// without, and its "/" plain, a backslash, escaped in a JSON text or
// percent-encoded, once or twice over.
std::optional<Span> next_slack_webhook(std::string_view text, std::size_t from) {
  for (std::size_t at = from; at < text.size(); ++at) {
    const std::size_t host = host_at(text, at);
    if (host == 0) continue;
    // The end of another host's name ("myhooks.slack.com"); an encoded or
    // escaped "/" ends in a letter too.
    if (at > 0 && label_char(text[at - 1]) && spelling_before(text, at, 0, slash_spellings).empty()) continue;
    std::size_t end = at + host;
    end += spelling_at(text, end, dot_spellings).size();
    if (const std::size_t colon = spelling_at(text, end, colon_spellings).size()) {
      end += colon;
      while (end < text.size() && ascii_digit(text[end])) ++end;
    }
    // Only an address with a path is a webhook: the name alone, in a
    // sentence or at the start of another host's ("hooks.slack.com.example"),
    // is left as it is.
    const std::string_view slash = slash_at(text, end);
    if (slash.empty()) continue;
    end += slash.size();
    while (end < text.size())
      if (const std::size_t more = address_continues(text, end, slash)) {
        end += more;
      } else {
        break;
      }
    return Span{address_begin(text, at, from), end};
  }
  return std::nullopt;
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
