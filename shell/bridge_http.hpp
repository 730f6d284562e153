#pragma once
// What the bridge's own files share of HTTP: Beast's request and answer
// types and the plain answers every route gives. Only bridge.cpp (the
// transport: connections, secret, /ipc, /events) and the route files beside
// it (bridge_files.cpp, bridge_test_controls.cpp) include this; the rest of
// the program sees bridge.hpp alone, so Beast stays within these files.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "shell/bridge.hpp"

namespace shell::bridge_http {

namespace beast = boost::beast;
namespace http = beast::http;
using Request = http::request<http::string_body>;
using HeaderRequest = http::request<http::empty_body>;
using Response = http::response<http::string_body>;
using FileResponse = http::response<http::file_body>;
// A file answer streams from its descriptor; every other answer is text.
using AnyResponse = std::variant<Response, FileResponse>;

template <class Fields>
std::optional<std::string> header_value(const Fields& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

// What an answer needs of its request: the HTTP version and whether the
// connection stays open (never when a body was left unread).
struct ReplyTo {
  unsigned version = 11;
  bool keep_alive = false;
};

Response make_response(ReplyTo to, http::status status, std::string body, std::string_view type);
Response json_response(ReplyTo to, http::status status, const Json& value);

// ---- file serving (bridge_files.cpp) -----------------------------------------

// A file of the built UI folder `ui_root` (canonical; empty when none),
// confined to it; index.html carries the page's Content-Security-Policy for
// the bridge on `port`.
Response ui_file(const HeaderRequest& req, ReplyTo to, const std::string& raw_path, const std::filesystem::path& ui_root,
                 std::uint16_t port);

// A local file the page shows or plays, under /asset/: `raw_path` is what
// follows that prefix, `target` the whole request target (its query carries
// the secret as "k").
AnyResponse asset_file(const HeaderRequest& req, ReplyTo to, const std::string& target, const std::string& raw_path,
                       const std::string& secret, const AssetScope& scope);

// ---- test controls (bridge_test_controls.cpp) --------------------------------

// What the /test/ controls reach: the shell whose events they send, the
// headless shell whose windows and dialogs they see and steer, the journal of
// IPC calls, and the pages' event connections, which they can interrupt.
struct TestControlTarget {
  Shell& shell;
  HeadlessShell& headless;
  std::function<std::vector<JournalEntry>()> journal;
  std::function<std::vector<JournalEntry>()> unanswered;
  // Closes every event connection now and turns away the next `refused`
  // attempts to open one, as a passing interruption would; runs on the
  // bridge's I/O thread.
  std::function<void(std::size_t refused)> interrupt_events;
  // The program's own counts (BridgeOptions::test_state); unset: none.
  std::function<Json()> state;
};

// Answers one /test/ request whose secret was already checked.
Response test_control(const Request& req, const std::string& path, const TestControlTarget& target);

}  // namespace shell::bridge_http
