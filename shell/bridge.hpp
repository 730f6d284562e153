#pragma once
// The loopback bridge: HTTP and WebSocket on 127.0.0.1 with an ephemeral
// port, for tests, machines without a display and development. It serves the
// built UI files, carries IPC calls (`POST /ipc/<command>`) and events
// (`GET /events`, a WebSocket), and with the headless shell the test
// controls. A page makes its calls over its event socket instead, each with
// an id its answer comes back with: a browser opens only a few connections
// to one address, and a call held on one of them for the length of a job
// would soon leave none for the next call. Every request must name our own
// address in `Host` and, when it has an `Origin`, our own origin; everything
// but the UI files needs the per-launch secret. Beast stays inside the
// bridge's own files (bridge_http.hpp).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/confine.hpp"
#include "base/large_text.hpp"
#include "base/result.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/shell.hpp"

namespace shell {

class HeadlessShell;

struct IpcRequest {
  std::string command;
  Json args;           // always an object
  std::string window;  // the caller's label, already checked by the bridge
  // The calling page's id among the live pages (shell/live_pages.hpp); empty
  // for POST /ipc/, which comes from no page.
  std::string page;
};

enum class IpcOutcome { ok, rejected, not_found, forbidden };

struct IpcAnswer {
  IpcOutcome outcome = IpcOutcome::ok;
  Json value;  // the result, or the message text for every other outcome
  // The result already written as compact JSON text; sent instead of
  // `value` when present (large answers skip the JSON tree).
  std::optional<base::LargeText> text;
};

using IpcResponder = std::function<void(IpcAnswer)>;

// What the bridge asks of the application; every hook may be called from the
// bridge's I/O thread.
struct BridgeHooks {
  // Carries one call; `respond` must be called once, from any thread.
  std::function<void(IpcRequest request, IpcResponder respond)> invoke;
  // Whether a page may present itself as window `label`.
  std::function<bool(const std::string& label)> may_connect;
  // `to_one_window`: the event names a target window.
  std::function<bool(const std::string& label, const std::string& event, bool to_one_window)> may_emit;
  std::function<bool(const std::string& label, const std::string& event)> may_listen;
};

// The largest file a page may send for the import: room for more than twelve
// hours recorded as uncompressed 48 kHz stereo WAV, or a long video call.
inline constexpr std::uint64_t max_upload_gib = 8;
// What a file being uploaded is named until it is whole (after its final
// name); such files left over by an ended program are removed at start-up.
inline constexpr std::string_view partial_upload_suffix = ".partial";

// The reasons an upload is refused, as the page shows them.
inline constexpr const char* upload_too_large_reason = "ファイルが大きすぎます。";
inline constexpr const char* upload_not_stored_reason = "ファイルを保存できませんでした。";
inline constexpr const char* upload_no_space_reason = "ディスクの空きが足りないため、ファイルを保存できませんでした。";
inline constexpr const char* upload_too_slow_reason = "ファイルの送信が止まったため、受け取りを中断しました。";
inline constexpr const char* upload_busy_reason =
    "ほかのファイルを受け取っている途中です。終わってからもう一度お試しください。";

// A write that failed for another reason than space: the system's words in it.
std::string upload_write_failed_reason(int error);

// Removes the unfinished uploads in `folder` that a program which ended
// during an upload left behind; how many were removed.
std::size_t remove_partial_uploads(const base::OpenedRoot& folder);

// The bridge's defaults for the connections it keeps open at most and the
// uploads one window may have going (BridgeOptions); the application sizes
// its own per-window bounds of held calls against them.
inline constexpr std::size_t default_max_connections = 128;
inline constexpr std::size_t default_max_uploads_per_window = 4;

struct BridgeOptions {
  // The built UI folder; empty or missing: no static files are served.
  std::filesystem::path ui_dir;
  // Set in headless mode: enables the journal and the /test/ controls, both
  // compiled only into a build with the test hooks.
  HeadlessShell* test_shell = nullptr;
  // What GET /test/state answers (a control of a build with the test hooks):
  // counts the program keeps of its own work, which a test reads instead of
  // guessing them from what has happened by some moment.
  std::function<Json()> test_state;
  // The per-launch secret; generated when empty.
  std::string secret;
  // How long a connection may take to send a request's headers (or, on the
  // event socket, its first message); idle keep-alive connections close then.
  std::chrono::milliseconds header_timeout{10000};
  // Open connections at most. At the cap the oldest connection that is only
  // waiting for headers makes room, so idle or half-open connections cannot
  // lock the pages out or use up the process's descriptors. A call waiting
  // for its answer keeps its connection only while its client stays.
  std::size_t max_connections = default_max_connections;
  // How the journal hides the secrets in what the UI passes; unset:
  // `redact_secrets`. The application's also knows its secrets by value.
  std::function<Json(const Json&)> redact;
  // The folders whose files /asset/ serves, the data folder's taken at each
  // request; empty: none.
  AssetScope asset_scope;
  // Where /upload stores a file the page sends for the import (the data
  // folder's output folder), taken at each upload: the folder opened for that
  // upload, or why it cannot be used (the reason is the page's answer).
  // Unset: the route does not exist.
  std::function<base::Result<base::OpenedRoot, base::OutputRootError>()> upload_folder;
  // The largest file /upload takes in.
  std::uint64_t upload_limit = std::uint64_t(max_upload_gib) << 30;
  // Uploads one window may have going at once. With every window at its cap
  // most of `max_connections` stays free for calls and event sockets.
  std::size_t max_uploads_per_window = default_max_uploads_per_window;
  // An upload that takes in less than this in any window of `upload_rate_window`
  // (a page that stalls, or trickles a byte now and then) is ended. The window
  // is a time the test switch QUELLON_TEST_BRIDGE_TIME_SCALE scales.
  std::uint64_t upload_min_bytes_per_window = 64 * 1024;
  std::chrono::milliseconds upload_rate_window{20000};
};

// The largest IPC body: room for the largest real argument.
inline constexpr std::size_t max_ipc_body = std::size_t(64) << 20;
// Nesting the bridge reads in an argument: well beyond what any command
// accepts, so a command refuses an over-deep value with its own text.
inline constexpr std::size_t max_ipc_depth = 512;

// One IPC call as the journal keeps it (only a build with the test hooks
// keeps one, shell/call_records.hpp).
struct JournalEntry {
  std::string command;
  std::string window;
  // The page id its hello named; empty for POST /ipc/.
  std::string page;
  // Secret-looking values redacted. An argument larger than the records'
  // text limit is kept as its member names only, each with "[omitted]".
  Json args;
  std::size_t bytes = 0;  // the body's size
  int status = 0;         // the answer's; 0 while it is not answered
  std::uint64_t call = 0;  // the order the bridge took it in, from 1
};

class Bridge {
 public:
  Bridge(Shell& shell, BridgeHooks hooks, BridgeOptions options);
  ~Bridge();  // stops
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Binds 127.0.0.1 on an ephemeral port and starts serving.
  base::Status<> start();
  void stop();

  std::uint16_t port() const;
  const std::string& secret() const;
  // The address a browser opens: http://127.0.0.1:PORT/?window=<label>#secret=<secret>
  std::string address(const std::string& label) const;
  // The latest calls, in a build with the test hooks; else always empty.
  std::vector<JournalEntry> journal() const;
  // The calls handed on and not yet answered, oldest first (status 0), in a
  // build with the test hooks; else always empty. Read before the journal,
  // the two together hold every call taken that the journal still keeps (one
  // answered between the two reads is in both, with the same `call`).
  std::vector<JournalEntry> unanswered() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// ---- protocol helpers (bridge_support.cpp) -----------------------------------

// 32 random bytes from the kernel as 64 lower-case hex digits.
base::Result<std::string> random_secret();
// Compares without an early exit, so the time taken does not tell how much
// of a guess was right.
bool constant_time_equal(std::string_view a, std::string_view b);
bool host_allowed(std::string_view host, std::uint16_t port);
// An absent Origin is passed as nullptr.
bool origin_allowed(const std::string* origin, std::uint16_t port);
// The Content-Security-Policy of the UI document: the page itself, its event
// socket and `connect_origins` (the account server and the sign-in service);
// the one-argument form names the origins configured for this run
// (base::service_config::connect_origins).
std::string content_security_policy(std::uint16_t port, const std::vector<std::string>& connect_origins);
std::string content_security_policy(std::uint16_t port);
// A copy of `args` whose values under secret-looking keys (token, secret,
// password, key, authorization, webhook; any case, anywhere in the name, at
// any depth) are replaced by "[redacted]".
Json redact_secrets(const Json& args);
// Writes {"port":N,"secret":"...","pid":N} to `file` with mode 0600, through
// a temporary and a rename, so a reader never sees half a file. The
// temporary gets a name of its own in the file's folder and is created anew
// (never opened when something is already there, never through a link), so a
// file another user prepared cannot receive the secret.
base::Status<> write_bridge_info(const std::filesystem::path& file, std::uint16_t port, const std::string& secret,
                                 long pid);

}  // namespace shell
