#pragma once
// What the stand-in answers, apart from the network: the route table, the
// scenario (scripted answers per route and per job), the processing jobs and
// chunked uploads it keeps, and the JSON-Lines request log. The server
// (server.cpp) reads requests, hands them here and carries out the answer.
// service.cpp is the routing core; each service's routes and built-in
// answers live in a routes_*.cpp of their own, the scenario file's reading
// in scenario.cpp and the log's picture of a request in request_log.cpp.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/standins/account_extras.hpp"
#include "tests/standins/account_sync.hpp"
#include "tests/standins/body.hpp"
#include "tests/standins/speech.hpp"
#include "tests/standins/signin.hpp"

namespace standins {

using Json = nlohmann::ordered_json;

struct HttpRequest {
  std::string method;
  std::string target;  // as requested, query included
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> query;    // decoded
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  bool tls = false;
  const Body* body = nullptr;

  std::optional<std::string> header(std::string_view lower_name) const;
  std::optional<std::string> query_value(std::string_view key) const;
};

enum class Action { respond, hang, close };

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  Action action = Action::respond;
  int delay_ms = 0;
  // Waits until the held requests are released (POST /standin/release).
  bool hold = false;
  // This answer releases them.
  bool releases_held = false;
};

// One entry of a scripted sequence (see README.md, "Scenario file").
struct ScriptEntry {
  int count = 1;
  int delay_ms = 0;
  bool hold = false;
  Action action = Action::respond;
  bool scripted = false;  // status/json/body/fixture given
  int status = 200;
  std::optional<std::string> body;
  std::string content_type;
  std::optional<Json> json;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A sequence walked by one counter; the last entry repeats.
class Sequence {
 public:
  Sequence() = default;
  explicit Sequence(std::vector<ScriptEntry> entries) : entries_(std::move(entries)) {}
  const ScriptEntry& next();
  bool empty() const { return entries_.empty(); }

 private:
  std::vector<ScriptEntry> entries_;
  std::size_t used_ = 0;
};

// The scenario file, checked. Throws std::runtime_error naming the problem.
struct Scenario {
  struct RouteScript {
    std::string key;  // as written
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;
    Sequence sequence;
  };
  std::optional<std::string> token;
  std::vector<RouteScript> routes;
  std::vector<ScriptEntry> transcription_job;
  std::vector<ScriptEntry> voiceprint_job;
  // The speech stream: one script per connection, the last repeating.
  std::vector<SpeechScript> speech;
  // The credential the speech route wants ("Bearer <key>") and the session
  // route hands out.
  std::string speech_api_key = "standin-speech-key";

  static Scenario parse(const Json& doc, const std::filesystem::path& base_dir);
};

// What to do with a WebSocket upgrade.
struct WebSocketAccept {
  enum class Kind { none, echo, speech };
  Kind kind = Kind::none;
  std::optional<HttpResponse> refused;  // answer this instead of upgrading
  SpeechScript speech;
};

// The folder of the fixtures this build was made from.
std::filesystem::path fixture_dir();

class Service {
 public:
  // `log_path` empty: no request log. Throws std::runtime_error when the
  // fixtures cannot be read or the log cannot be opened.
  Service(Scenario scenario, const std::filesystem::path& log_path);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Thread-safe.
  HttpResponse handle(const HttpRequest& request);
  // A WebSocket upgrade (logged, with the status when refused).
  WebSocketAccept accept_websocket(const HttpRequest& request);
  // The record of a speech connection that ended (SpeechSession::summary).
  void log_websocket_end(const HttpRequest& request, Json summary);
  // The TLS listener's port, for the speech address the session route hands out.
  void set_tls_port(int port);
  // Whether the held requests were released: from then on nothing holds.
  bool released();

 private:
  enum class JobKind { transcription, voiceprint };
  struct Job {
    JobKind kind;
    Sequence sequence;
    bool with_summary = false;
  };
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  struct Route {
    std::string method;
    std::string path;
    bool subpaths = false;
    bool token = true;
    Handler handler;
  };

  void route(std::string method, std::string path, bool token, Handler handler, bool subpaths = false);
  HttpResponse dispatch(const HttpRequest& request, Json& log);
  HttpResponse from_entry(const ScriptEntry& entry, std::optional<Json> default_json = std::nullopt) const;
  std::string start_job(JobKind kind, bool with_summary, std::optional<std::string> id = std::nullopt);
  void register_scripted_job(const HttpRequest& request, const HttpResponse& response);
  Json transcription_result(bool with_summary, bool with_cache) const;
  bool token_ok(const HttpRequest& request) const;
  void write_log(Json line);

  HttpResponse health(const HttpRequest&);
  HttpResponse process_async(const HttpRequest&);
  HttpResponse upload_chunk(const HttpRequest&);
  HttpResponse upload_asr_cache(const HttpRequest&);
  HttpResponse process_uploaded(const HttpRequest&);
  HttpResponse result(const HttpRequest&);
  HttpResponse voiceprint(const HttpRequest&);
  HttpResponse summarize(const HttpRequest&);
  HttpResponse meeting_title(const HttpRequest&);
  HttpResponse refine_transcript(const HttpRequest&);
  HttpResponse identify_speakers(const HttpRequest&);
  HttpResponse slack_webhook(const HttpRequest&);
  HttpResponse dictation_session(const HttpRequest&);
  HttpResponse dictation_refine(const HttpRequest&);
  HttpResponse auth_config(const HttpRequest&);
  // Each service's routes, from its own file (routes_*.cpp).
  void add_processing_routes();
  void add_slack_routes();
  void add_dictation_routes();
  void add_signin_routes();
  void add_account_routes();
  void add_sync_routes();
  void add_account_extra_routes();

  std::mutex mutex_;
  Scenario scenario_;
  SigninService signin_;
  AccountSync account_sync_;
  AccountExtras account_extras_;
  Json meeting_;
  std::vector<Route> routes_;
  std::map<std::string, Job> jobs_;
  std::map<std::string, std::set<std::uint64_t>> uploads_;
  std::uint64_t next_job_ = 1;
  std::uint64_t next_ticket_ = 1;
  std::size_t speech_used_ = 0;
  int tls_port_ = 0;
  bool released_ = false;
  std::uint64_t seq_ = 0;
  int log_fd_ = -1;
};

// The log's picture of a request (method, path, query, headers, body).
Json describe_request(const HttpRequest& request);

// Pages of the application (the loopback bridge's http://127.0.0.1:N or
// http://localhost:N, the native windows' quellon-app://localhost) may call
// the account server's and the sign-in service's routes from their origin.
bool cors_path(std::string_view path);
bool cors_origin_allowed(std::string_view origin);
// The preflight's answer: 204 with the allowed method and headers for an
// allowed origin, 403 otherwise.
HttpResponse cors_preflight(const HttpRequest& request);

}  // namespace standins
