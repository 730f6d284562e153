#pragma once
// Links of the `quellon` URL scheme: host `auth` carries an e-mail sign-in
// link for the pages, host `oauth` the id of an approval request of the
// account server. Every delivered URL is logged, then offered to both
// handlers; the one that accepts keeps the value for the pages to take,
// tells them with an event and brings the main window forward.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "shell/shell.hpp"

namespace app {

// A value handed over to the pages, kept until they take it.
struct PendingSlot {
  std::mutex mutex;
  std::optional<std::string> value;
};
// The last OAuth approval request id received and not yet taken.
struct PendingOAuthRequest : PendingSlot {};
// The last sign-in link received and not yet taken.
struct PendingAuthLink : PendingSlot {};

inline constexpr const char* deep_link_scheme = "quellon";
inline constexpr const char* auth_link_event = "auth-link-received";
inline constexpr const char* oauth_request_event = "oauth-approve-request";
// The shell's event for URLs opened while the application runs; its payload
// is a JSON array of URL texts.
inline constexpr const char* new_url_event = "deep-link://new-url";

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

struct DeepLinkUrl {
  std::string scheme;               // lower case, as the parser gives it
  std::optional<std::string> host;  // as written
  QueryPairs query;                 // in order of appearance
};

// Parses any URL (unknown schemes too); nullopt when it does not parse.
std::optional<DeepLinkUrl> parse_deep_link(std::string_view url);

// application/x-www-form-urlencoded pairs: "+" is a blank, percent escapes
// are decoded, invalid UTF-8 becomes U+FFFD, empty pieces are skipped.
QueryPairs parse_form_pairs(std::string_view query);

// The value of the last `link` pair of a `quellon://auth` URL.
std::optional<std::string> auth_link_value(const DeepLinkUrl& url);

// An https link to `signin_host` (host compared without regard to case).
bool signin_link_allowed(std::string_view link, std::string_view signin_host);

// 32 to 64 bytes of ASCII letters, digits, "_" and "-".
bool valid_oauth_request_id(std::string_view id);

// "auth", "oauth" or "other": a sign-in link that will be refused (not an
// https link to the sign-in host) counts as "other".
std::string deep_link_log_host(std::string_view url);

// Writes the app event "deep_link" {"cold", "host"}.
void log_deep_link(std::string_view url, bool cold);

// Act only on their own scheme and host; the pending records are looked up in
// the shell's managed state (skipped when not registered).
void handle_auth_url(shell::Shell& shell, std::string_view url);
void handle_oauth_request_url(shell::Shell& shell, std::string_view url);

// One delivered URL: log, then the sign-in handler, then the request handler.
void handle_deep_link(shell::Shell& shell, std::string_view url, bool cold);
// The URLs the application was launched with, in order.
void handle_cold_start_urls(shell::Shell& shell, const std::vector<std::string>& urls);
// A live delivery: a JSON array of URL texts; anything else is ignored whole.
void handle_deep_link_payload(shell::Shell& shell, const base::json::Ordered& payload);
// Subscribes the live delivery to the shell's deep-link event.
std::uint64_t subscribe_live_deep_links(shell::Shell& shell);
// Hands URLs that arrived from another process to the main loop as the
// shell's deep-link event. Callable from any thread.
void deliver_live_urls(shell::Shell& shell, std::vector<std::string> urls);

// Holds the URLs that later launches forward until the set-up hook has
// subscribed to the deep-link event; from then on they go straight to the
// main loop. A launch without URLs is a request to show the application.
class DeepLinkInbox {
 public:
  // From the single-instance server's thread.
  void receive(std::vector<std::string> urls);
  // From the set-up hook, after `subscribe_live_deep_links`: delivers what
  // waited, in order, and everything after. `on_reopen` runs on the main loop.
  void attach(shell::Shell& shell, std::function<void()> on_reopen);

 private:
  void deliver(std::vector<std::string> urls);
  std::mutex mutex_;
  shell::Shell* shell_ = nullptr;
  std::function<void()> on_reopen_;
  std::vector<std::vector<std::string>> waiting_;
};

// Takes the value out, leaving the slot empty.
std::optional<std::string> take_pending(PendingSlot& slot);
std::optional<std::string> take_pending_auth_link(PendingAuthLink& slot);
std::optional<std::string> take_pending_oauth_request(PendingOAuthRequest& slot);

// An argument of the command line that is a link of our scheme (the desktop
// passes an opened link as an argument).
bool is_deep_link_argument(std::string_view arg);
// The links among the arguments, in order.
std::vector<std::string> deep_link_arguments(const std::vector<std::string>& args);
// The arguments without the links: what a relaunch starts with, so the links
// of this launch are not handled a second time.
std::vector<std::string> arguments_without_links(const std::vector<std::string>& args);

}  // namespace app
