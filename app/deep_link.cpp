#include "app/deep_link.hpp"

#include <memory>

#include "base/curl_library.hpp"
#include "base/signin_host.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "store/event_log.hpp"

namespace app {

namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using Json = base::json::Ordered;

// A link that cannot be parsed because libcurl is missing is refused like
// one that is no URL.
UrlHandle parse_url(std::string_view text, unsigned flags) {
  auto lib = base::curl_library::api();
  if (!lib) return UrlHandle(nullptr, nullptr);
  UrlHandle url((*lib)->curl_url(), (*lib)->curl_url_cleanup);
  if (!url) return url;
  // curl wants a C string; a URL with a NUL byte in it is no URL.
  std::string copy(text);
  if (copy.find('\0') != std::string::npos ||
      (*lib)->curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), flags) != CURLUE_OK)
    url.reset();
  return url;
}

// Only for a URL parse_url made, so the library is loaded.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  const auto* lib = *base::curl_library::api();
  char* value = nullptr;
  if (lib->curl_url_get(url, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  lib->curl_free(value);
  return out;
}

// Text whatever the bytes: a link's fields may name anything.
std::string form_decode(std::string_view piece) { return base::utf8::lossy(base::text::form_decode(piece)); }

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_host(const std::optional<DeepLinkUrl>& url, std::string_view host) {
  return url && url->scheme == deep_link_scheme && url->host && *url->host == host;
}

// The raise of a link: show, unminimise, focus; each failure ignored.
void raise_main(shell::Shell& shell) {
  if (!shell.window("main")) return;
  (void)shell.show_window("main");
  (void)shell.unminimize_window("main");
  (void)shell.focus_window("main");
}

void store_in(const std::shared_ptr<PendingSlot>& slot, const std::string& value) {
  if (!slot) return;
  std::lock_guard lock(slot->mutex);
  slot->value = value;
}

// The sign-in link of an auth URL that is to be stored and passed on.
std::optional<std::string> accepted_auth_link(const std::optional<DeepLinkUrl>& url) {
  if (!is_host(url, "auth")) return std::nullopt;
  auto link = auth_link_value(*url);
  if (!link || base::text::trim_white_space(*link).empty()) return std::nullopt;
  // Blanks around the link are kept in what is stored, but do not hide where
  // the link points.
  if (!signin_link_allowed(base::text::trim_white_space(*link), base::service_config::signin_host()))
    return std::nullopt;
  return link;
}

}  // namespace

std::optional<DeepLinkUrl> parse_deep_link(std::string_view text) {
  auto url = parse_url(text, CURLU_NON_SUPPORT_SCHEME);
  if (!url) return std::nullopt;
  DeepLinkUrl out;
  out.scheme = url_part(url.get(), CURLUPART_SCHEME).value_or("");
  out.host = url_part(url.get(), CURLUPART_HOST);
  if (out.host && out.host->empty()) out.host.reset();
  if (auto query = url_part(url.get(), CURLUPART_QUERY)) out.query = parse_form_pairs(*query);
  return out;
}

QueryPairs parse_form_pairs(std::string_view query) {
  QueryPairs pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    auto piece = query.substr(start, end - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string_view::npos)
        pairs.emplace_back(form_decode(piece), "");
      else
        pairs.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
    }
    start = end + 1;
  }
  return pairs;
}

std::optional<std::string> auth_link_value(const DeepLinkUrl& url) {
  std::optional<std::string> link;
  for (const auto& [key, value] : url.query)
    if (key == "link") link = value;
  return link;
}

bool signin_link_allowed(std::string_view link, std::string_view signin_host) {
  if (signin_host.empty()) return false;
  // A browser and curl read some links differently ("\" ends the host for a
  // browser, not for curl; blanks and controls are dropped by a browser). Such
  // links are refused outright, and the host is then taken from the text
  // itself, so both readings have to agree on it.
  for (char c : link)
    if (c == '\\' || static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  constexpr std::string_view prefix = "https://";
  if (link.size() < prefix.size() || !ascii_iequal(link.substr(0, prefix.size()), prefix)) return false;
  auto rest = link.substr(prefix.size());
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // No user-info: "a@b" names host b for one reader and looks like a for a person.
  if (authority.find('@') != std::string_view::npos) return false;
  auto written_host = authority.substr(0, authority.find(':'));
  if (!ascii_iequal(written_host, signin_host)) return false;
  auto url = parse_url(link, 0);
  if (!url) return false;
  auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  auto host = url_part(url.get(), CURLUPART_HOST);
  return scheme == "https" && host && ascii_iequal(*host, signin_host) && !url_part(url.get(), CURLUPART_USER);
}

bool valid_oauth_request_id(std::string_view id) {
  if (id.size() < 32 || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string deep_link_log_host(std::string_view text) {
  auto url = parse_deep_link(text);
  if (url && url->host == "auth") {
    // A sign-in link that is present but not ours is refused, and says so here.
    auto link = auth_link_value(*url);
    auto trimmed = link ? base::text::trim_white_space(*link) : std::string_view();
    bool refused = url->scheme == deep_link_scheme && !trimmed.empty() &&
                   !signin_link_allowed(trimmed, base::service_config::signin_host());
    return refused ? "other" : "auth";
  }
  if (url && url->host == "oauth") return "oauth";
  return "other";
}

void log_deep_link(std::string_view url, bool cold) {
  store::app_lifecycle_log("deep_link", {{"cold", cold}, {"host", deep_link_log_host(url)}});
}

void handle_auth_url(shell::Shell& shell, std::string_view text) {
  auto link = accepted_auth_link(parse_deep_link(text));
  if (!link) return;
  store_in(shell.state<PendingAuthLink>(), *link);
  shell.emit(auth_link_event, *link);
  raise_main(shell);
}

void handle_oauth_request_url(shell::Shell& shell, std::string_view text) {
  auto url = parse_deep_link(text);
  if (!is_host(url, "oauth")) return;
  const std::string* request = nullptr;
  for (const auto& [key, value] : url->query)
    if (key == "request") {
      request = &value;
      break;
    }
  if (!request || !valid_oauth_request_id(*request)) return;
  store_in(shell.state<PendingOAuthRequest>(), *request);
  shell.emit(oauth_request_event, nullptr);
  raise_main(shell);
}

void handle_deep_link(shell::Shell& shell, std::string_view url, bool cold) {
  log_deep_link(url, cold);
  handle_auth_url(shell, url);
  handle_oauth_request_url(shell, url);
}

void handle_cold_start_urls(shell::Shell& shell, const std::vector<std::string>& urls) {
  for (const auto& url : urls) handle_deep_link(shell, url, true);
}

void handle_deep_link_payload(shell::Shell& shell, const Json& payload) {
  if (!payload.is_array()) return;
  for (const auto& url : payload)
    if (!url.is_string()) return;
  for (const auto& url : payload) handle_deep_link(shell, url.get<std::string>(), false);
}

std::uint64_t subscribe_live_deep_links(shell::Shell& shell) {
  return shell.listen(new_url_event,
                      [&shell](const std::string&, const Json& payload) { handle_deep_link_payload(shell, payload); });
}

void deliver_live_urls(shell::Shell& shell, std::vector<std::string> urls) {
  shell.post([&shell, urls = std::move(urls)] {
    Json payload = Json::array();
    for (const auto& url : urls) payload.push_back(url);
    shell.emit(new_url_event, payload);
  });
}

void DeepLinkInbox::receive(std::vector<std::string> urls) {
  std::lock_guard lock(mutex_);
  if (!shell_) {
    waiting_.push_back(std::move(urls));
    return;
  }
  deliver(std::move(urls));
}

void DeepLinkInbox::attach(shell::Shell& shell, std::function<void()> on_reopen) {
  std::lock_guard lock(mutex_);
  shell_ = &shell;
  on_reopen_ = std::move(on_reopen);
  for (auto& urls : waiting_) deliver(std::move(urls));
  waiting_.clear();
}

// Called under the lock, so deliveries keep their order on the main loop.
void DeepLinkInbox::deliver(std::vector<std::string> urls) {
  if (!urls.empty()) {
    deliver_live_urls(*shell_, std::move(urls));
  } else if (on_reopen_) {
    shell_->post(on_reopen_);
  }
}

std::optional<std::string> take_pending(PendingSlot& slot) {
  std::lock_guard lock(slot.mutex);
  auto value = std::move(slot.value);
  slot.value.reset();
  return value;
}

std::optional<std::string> take_pending_auth_link(PendingAuthLink& slot) { return take_pending(slot); }
std::optional<std::string> take_pending_oauth_request(PendingOAuthRequest& slot) { return take_pending(slot); }

bool is_deep_link_argument(std::string_view arg) {
  constexpr std::string_view prefix = "quellon:";
  return arg.size() >= prefix.size() && ascii_iequal(arg.substr(0, prefix.size()), prefix);
}

std::vector<std::string> deep_link_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args)
    if (is_deep_link_argument(a)) out.push_back(a);
  return out;
}

std::vector<std::string> arguments_without_links(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const auto& a : args)
    if (!is_deep_link_argument(a)) out.push_back(a);
  return out;
}

}  // namespace app
