#include "tests/standins/service.hpp"

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef QUELLON_STANDIN_FIXTURE_DIR
#error "QUELLON_STANDIN_FIXTURE_DIR must name tests/standins/fixtures"
#endif

namespace standins {

namespace {

constexpr std::string_view kRedacted = "[redacted]";
constexpr std::string_view kSlackPath = "/slack/webhook";
constexpr std::string_view kSpeechPath = "/transcribe-websocket";
// Text kept in the log for multipart fields and text bodies.
constexpr std::size_t kLogValueLimit = 64 * 1024;

std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

HttpResponse json_response(int status, const Json& body) {
  HttpResponse r;
  r.status = status;
  r.body = dump(body);
  r.content_type = "application/json";
  return r;
}

HttpResponse error_response(int status, std::string message) {
  return json_response(status, Json{{"error", std::move(message)}});
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Credentials of the sign-in service that travel in bodies.
bool is_secret_field(std::string_view name) {
  return name == "idToken" || name == "refreshToken" || name == "refresh_token" || name == "id_token" ||
         name == "access_token";
}

Json redact_fields(Json value) {
  if (value.is_object())
    for (auto& [k, v] : value.items())
      if (is_secret_field(k)) v = std::string(kRedacted);
  return value;
}

bool is_secret_header(std::string_view name) {
  return name == "x-app-token" || name == "authorization" || name == "proxy-authorization" || name == "cookie" ||
         name == "x-quellon-secret";
}

// A webhook address is a secret as a whole: only its fixed prefix is shown.
std::string redact_path(std::string_view path) {
  if (path.size() > kSlackPath.size() && path.starts_with(kSlackPath) && path[kSlackPath.size()] == '/')
    return std::string(kSlackPath) + "/" + std::string(kRedacted);
  return std::string(path);
}

std::string redact_target(const HttpRequest& r) {
  std::string path = redact_path(r.path);
  if (path == r.path) return r.target;
  return path;
}

std::optional<Json> parse_json(std::string_view text) {
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

int int_member(const Json& obj, const char* key, int fallback, int min_value, const std::string& where) {
  if (!obj.contains(key)) return fallback;
  const Json& v = obj.at(key);
  if (!v.is_number_integer() || v.get<long long>() < min_value || v.get<long long>() > 1'000'000'000)
    throw std::runtime_error(where + ": \"" + key + "\" must be an integer >= " + std::to_string(min_value));
  return v.get<int>();
}

ScriptEntry parse_entry(const Json& e, const std::filesystem::path& base_dir, const std::string& where) {
  if (!e.is_object()) throw std::runtime_error(where + ": an entry must be an object");
  static const std::set<std::string> known{"count", "delay_ms", "action", "status", "json",
                                           "body",  "fixture",  "headers"};
  for (const auto& [k, v] : e.items())
    if (!known.count(k)) throw std::runtime_error(where + ": unknown member \"" + k + "\"");
  ScriptEntry out;
  out.count = int_member(e, "count", 1, 1, where);
  out.delay_ms = int_member(e, "delay_ms", 0, 0, where);
  if (e.contains("action")) {
    const Json& a = e.at("action");
    if (a == "respond")
      out.action = Action::respond;
    else if (a == "hang")
      out.action = Action::hang;
    else if (a == "close")
      out.action = Action::close;
    else
      throw std::runtime_error(where + ": \"action\" must be \"respond\", \"hang\" or \"close\"");
  }
  int bodies = int(e.contains("json")) + int(e.contains("body")) + int(e.contains("fixture"));
  if (bodies > 1) throw std::runtime_error(where + ": give only one of \"json\", \"body\", \"fixture\"");
  out.scripted = bodies > 0 || e.contains("status");
  out.status = int_member(e, "status", 200, 100, where);
  if (out.status > 599) throw std::runtime_error(where + ": \"status\" must be 100-599");
  if (e.contains("json")) {
    out.json = e.at("json");
    out.body = dump(e.at("json"));
    out.content_type = "application/json";
  } else if (e.contains("body")) {
    if (!e.at("body").is_string()) throw std::runtime_error(where + ": \"body\" must be text");
    out.body = e.at("body").get<std::string>();
    out.content_type = "text/plain; charset=utf-8";
  } else if (e.contains("fixture")) {
    if (!e.at("fixture").is_string()) throw std::runtime_error(where + ": \"fixture\" must be a file name");
    std::filesystem::path name = e.at("fixture").get<std::string>();
    std::filesystem::path path = base_dir / name;
    if (!std::filesystem::exists(path)) path = fixture_dir() / name;
    out.body = read_file(path);
    if (name.extension() == ".json") {
      out.content_type = "application/json";
      out.json = parse_json(*out.body);
    } else {
      out.content_type = "application/octet-stream";
    }
  }
  if (e.contains("headers")) {
    const Json& h = e.at("headers");
    if (!h.is_object()) throw std::runtime_error(where + ": \"headers\" must be an object");
    for (const auto& [k, v] : h.items()) {
      if (!v.is_string()) throw std::runtime_error(where + ": header values must be text");
      out.headers.emplace_back(k, v.get<std::string>());
    }
  }
  return out;
}

std::vector<ScriptEntry> parse_sequence(const Json& seq, const std::filesystem::path& base_dir,
                                        const std::string& where) {
  if (!seq.is_array() || seq.empty()) throw std::runtime_error(where + ": must be a non-empty array of entries");
  std::vector<ScriptEntry> out;
  for (std::size_t i = 0; i < seq.size(); ++i)
    out.push_back(parse_entry(seq[i], base_dir, where + "[" + std::to_string(i) + "]"));
  return out;
}

}  // namespace

std::filesystem::path fixture_dir() { return QUELLON_STANDIN_FIXTURE_DIR; }

std::optional<std::string> HttpRequest::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return v;
  return std::nullopt;
}

std::optional<std::string> HttpRequest::query_value(std::string_view key) const {
  std::optional<std::string> found;
  for (const auto& [k, v] : query)
    if (k == key) found = v;
  return found;
}

const ScriptEntry& Sequence::next() {
  std::size_t n = used_++;
  for (const auto& e : entries_) {
    if (n < static_cast<std::size_t>(e.count)) return e;
    n -= e.count;
  }
  return entries_.back();
}

Scenario Scenario::parse(const Json& doc, const std::filesystem::path& base_dir) {
  if (!doc.is_object()) throw std::runtime_error("the scenario must be a JSON object");
  Scenario s;
  for (const auto& [k, v] : doc.items()) {
    if (k == "token") {
      if (!v.is_string() || v.get<std::string>().empty())
        throw std::runtime_error("\"token\" must be a non-empty text");
      s.token = v.get<std::string>();
    } else if (k == "routes") {
      if (!v.is_object()) throw std::runtime_error("\"routes\" must be an object");
      for (const auto& [key, seq] : v.items()) {
        RouteScript r;
        r.key = key;
        std::size_t blank = key.find(' ');
        if (blank == std::string::npos || blank == 0 || key.size() < blank + 2 || key[blank + 1] != '/')
          throw std::runtime_error("route key \"" + key + "\" must be \"METHOD /path[?key=value...]\"");
        r.method = key.substr(0, blank);
        std::string rest = key.substr(blank + 1);
        std::size_t q = rest.find('?');
        r.path = rest.substr(0, q);
        if (q != std::string::npos) r.query = parse_urlencoded(rest.substr(q + 1));
        r.sequence = Sequence(parse_sequence(seq, base_dir, "routes[\"" + key + "\"]"));
        s.routes.push_back(std::move(r));
      }
    } else if (k == "jobs") {
      if (!v.is_object()) throw std::runtime_error("\"jobs\" must be an object");
      for (const auto& [kind, seq] : v.items()) {
        if (kind == "transcription")
          s.transcription_job = parse_sequence(seq, base_dir, "jobs.transcription");
        else if (kind == "voiceprint")
          s.voiceprint_job = parse_sequence(seq, base_dir, "jobs.voiceprint");
        else
          throw std::runtime_error("unknown job kind \"" + kind + "\"");
      }
    } else if (k == "speech") {
      if (!v.is_array() || v.empty()) throw std::runtime_error("\"speech\" must be a non-empty array of scripts");
      for (std::size_t i = 0; i < v.size(); ++i)
        s.speech.push_back(parse_speech_script(v[i], "speech[" + std::to_string(i) + "]"));
    } else if (k == "speech_api_key") {
      if (!v.is_string() || v.get<std::string>().empty())
        throw std::runtime_error("\"speech_api_key\" must be a non-empty text");
      s.speech_api_key = v.get<std::string>();
    } else {
      throw std::runtime_error("unknown scenario member \"" + k + "\"");
    }
  }
  auto done = [] {
    ScriptEntry e;
    e.scripted = true;
    return std::vector<ScriptEntry>{e};
  };
  if (s.transcription_job.empty()) s.transcription_job = done();
  if (s.voiceprint_job.empty()) s.voiceprint_job = done();
  return s;
}

Json describe_request(const HttpRequest& r) {
  Json line;
  line["method"] = r.method;
  line["path"] = redact_path(r.path);
  line["target"] = redact_target(r);
  Json query = Json::object();
  for (const auto& [k, v] : r.query) query[k] = v;
  line["query"] = query;
  Json headers = Json::object();
  for (const auto& [k, v] : r.headers) headers[k] = is_secret_header(k) ? std::string(kRedacted) : v;
  line["headers"] = headers;
  line["tls"] = r.tls;
  Json body;
  // Chunks and caches are opaque bytes whatever content type the client
  // named: only their size is of interest.
  const bool opaque = r.path == "/upload_chunk" || r.path == "/upload_asr_cache";
  if (r.body) {
    const Body& b = *r.body;
    body["size"] = b.size();
    if (b.truncated()) body["truncated"] = true;
    switch (opaque ? Body::Kind::raw : b.kind()) {
      case Body::Kind::json:
        if (!b.truncated() && b.size() > 0) {
          if (auto v = parse_json(b.kept()))
            body["json"] = redact_fields(*v);
          else
            body["invalid_json"] = true;
        }
        break;
      case Body::Kind::form:
        if (!b.truncated()) {
          Json form = Json::object();
          for (const auto& [k, v] : parse_urlencoded(b.kept()))
            form[k] = is_secret_field(k)          ? std::string(kRedacted)
                      : v.size() <= kLogValueLimit ? v
                                                   : "[" + std::to_string(v.size()) + " bytes]";
          body["form"] = form;
        }
        break;
      case Body::Kind::text:
        if (!b.truncated() && b.kept().size() <= kLogValueLimit) body["text"] = b.kept();
        break;
      case Body::Kind::multipart: {
        Json parts = Json::array();
        for (const auto& p : b.parts()) {
          Json part;
          part["name"] = p.name;
          if (p.filename) part["filename"] = *p.filename;
          if (p.content_type) part["content_type"] = *p.content_type;
          part["size"] = p.size;
          if (p.value && p.value->size() <= kLogValueLimit) part["value"] = *p.value;
          parts.push_back(std::move(part));
        }
        body["multipart"] = parts;
        if (!b.multipart_complete()) body["multipart_incomplete"] = true;
        break;
      }
      case Body::Kind::none:
      case Body::Kind::raw:
        break;
    }
  } else {
    body["size"] = 0;
  }
  line["body"] = body;
  return line;
}

namespace {

// Now as ISO 8601 text in UTC with milliseconds: the account server's change times.
std::string iso_now_ms() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(now);
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return text;
}

}  // namespace

Service::Service(Scenario scenario, const std::filesystem::path& log_path)
    : scenario_(std::move(scenario)),
      account_sync_(iso_now_ms),
      account_extras_(
          [this](const std::string& uid, const std::string& kind, const std::string& id) {
            return kind == "folder" ? account_sync_.has_folder(uid, id) : account_sync_.has_meeting(uid, id);
          },
          iso_now_ms) {
  meeting_ = Json::parse(read_file(fixture_dir() / "meeting.json"));
  if (!log_path.empty()) {
    log_fd_ = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log_fd_ < 0) throw std::runtime_error("cannot open the log " + log_path.string() + ": " + std::strerror(errno));
    ::fchmod(log_fd_, 0600);
  }
  auto bind = [this](HttpResponse (Service::*fn)(const HttpRequest&)) {
    return [this, fn](const HttpRequest& r) { return (this->*fn)(r); };
  };
  route("GET", "/health", false, bind(&Service::health));
  route("POST", "/process_async", true, bind(&Service::process_async));
  route("POST", "/upload_chunk", true, bind(&Service::upload_chunk));
  route("POST", "/upload_asr_cache", true, bind(&Service::upload_asr_cache));
  route("POST", "/process_uploaded", true, bind(&Service::process_uploaded));
  route("GET", "/result", true, bind(&Service::result));
  route("POST", "/voiceprint", true, bind(&Service::voiceprint));
  route("POST", "/summarize", true, bind(&Service::summarize));
  route("POST", "/api/meeting-title", true, bind(&Service::meeting_title));
  route("POST", "/api/refine-transcript", true, bind(&Service::refine_transcript));
  route("POST", "/api/identify-speakers", true, bind(&Service::identify_speakers));
  route("POST", std::string(kSlackPath), false, bind(&Service::slack_webhook), /*subpaths=*/true);
  route("POST", "/api/dictation/session", true, bind(&Service::dictation_session));
  route("POST", "/api/dictation/refine", true, bind(&Service::dictation_refine));
  route("GET", "/api/auth-config", false, bind(&Service::auth_config));
  add_signin_routes();
  add_sync_routes();
  add_account_extra_routes();
}

Service::~Service() {
  if (log_fd_ >= 0) ::close(log_fd_);
}

void Service::route(std::string method, std::string path, bool token, Handler handler, bool subpaths) {
  routes_.push_back(Route{std::move(method), std::move(path), subpaths, token, std::move(handler)});
}

WebSocketAccept Service::accept_websocket(const HttpRequest& request) {
  std::lock_guard lock(mutex_);
  WebSocketAccept accept;
  if (request.path == "/ws/echo") {
    accept.kind = WebSocketAccept::Kind::echo;
  } else if (request.path == kSpeechPath) {
    accept.kind = WebSocketAccept::Kind::speech;
    if (scenario_.speech.empty()) {
      accept.speech = default_speech_script();
    } else {
      const std::size_t at = std::min(speech_used_++, scenario_.speech.size() - 1);
      accept.speech = scenario_.speech[at];
    }
    // The credential travels only in the upgrade request.
    if (request.header("authorization") != "Bearer " + scenario_.speech_api_key)
      accept.refused = error_response(401, "missing or wrong speech credential");
    else if (accept.speech.refuse)
      accept.refused = error_response(accept.speech.refuse, "refused by the scenario");
  } else {
    return accept;
  }
  Json line = describe_request(request);
  if (accept.refused) {
    line["status"] = accept.refused->status;
    line["action"] = "respond";
  } else {
    line["action"] = "websocket";
  }
  write_log(std::move(line));
  return accept;
}

void Service::log_websocket_end(const HttpRequest& request, Json summary) {
  std::lock_guard lock(mutex_);
  Json line;
  line["method"] = request.method;
  line["path"] = request.path;
  line["action"] = "websocket_end";
  for (auto& [k, v] : summary.items()) line[k] = std::move(v);
  write_log(std::move(line));
}

void Service::set_tls_port(int port) {
  std::lock_guard lock(mutex_);
  tls_port_ = port;
}

HttpResponse Service::handle(const HttpRequest& request) {
  std::lock_guard lock(mutex_);
  Json line = describe_request(request);
  // Which account a bearer belongs to, when it is an ID token issued here.
  if (auto auth = request.header("authorization"); auth && auth->starts_with("Bearer "))
    if (auto uid = signin_.uid_for_id_token(std::string_view(*auth).substr(7))) line["bearer_uid"] = *uid;
  const bool cors = cors_path(request.path);
  HttpResponse response = cors && request.method == "OPTIONS" ? cors_preflight(request) : dispatch(request, line);
  if (cors && request.method != "OPTIONS")
    if (auto origin = request.header("origin"); origin && cors_origin_allowed(*origin)) {
      response.headers.emplace_back("Access-Control-Allow-Origin", *origin);
      response.headers.emplace_back("Vary", "Origin");
    }
  switch (response.action) {
    case Action::respond:
      line["status"] = response.status;
      line["action"] = "respond";
      break;
    case Action::hang:
      line["action"] = "hang";
      break;
    case Action::close:
      line["action"] = "close";
      break;
  }
  write_log(std::move(line));
  return response;
}

bool Service::token_ok(const HttpRequest& request) const {
  auto token = request.header("x-app-token");
  if (!token || token->empty()) return false;
  return !scenario_.token || *token == *scenario_.token;
}

HttpResponse Service::dispatch(const HttpRequest& request, Json& log) {
  const Route* found = nullptr;
  bool path_known = false;
  for (const auto& r : routes_) {
    bool path_match = request.path == r.path ||
                      (r.subpaths && request.path.size() > r.path.size() && request.path.starts_with(r.path) &&
                       request.path[r.path.size()] == '/');
    if (!path_match) continue;
    path_known = true;
    if (r.method == request.method) {
      found = &r;
      break;
    }
  }
  if (!found) return path_known ? error_response(405, "method not allowed") : error_response(404, "not found");
  if (found->token && !token_ok(request)) return error_response(401, "missing or wrong X-App-Token");

  // The most specific scripted key for this route.
  Scenario::RouteScript* script = nullptr;
  for (auto& s : scenario_.routes) {
    if (s.method != request.method || s.path != found->path) continue;
    bool all = true;
    for (const auto& [k, v] : s.query) {
      auto got = request.query_value(k);
      if (!got || *got != v) {
        all = false;
        break;
      }
    }
    if (all && (!script || s.query.size() > script->query.size())) script = &s;
  }
  if (!script) return found->handler(request);

  log["scripted"] = script->key;
  const ScriptEntry& entry = script->sequence.next();
  if (entry.action != Action::respond || entry.scripted) {
    HttpResponse response = from_entry(entry);
    if (entry.action == Action::respond) register_scripted_job(request, response);
    return response;
  }
  HttpResponse response = found->handler(request);
  response.delay_ms = entry.delay_ms;
  for (const auto& h : entry.headers) response.headers.push_back(h);
  return response;
}

HttpResponse Service::from_entry(const ScriptEntry& entry, std::optional<Json> default_json) const {
  HttpResponse r;
  r.status = entry.status;
  r.action = entry.action;
  r.delay_ms = entry.delay_ms;
  r.headers = entry.headers;
  if (entry.body) {
    r.body = *entry.body;
    r.content_type = entry.content_type;
  } else if (default_json) {
    r.body = dump(*default_json);
    r.content_type = "application/json";
  }
  return r;
}

void Service::register_scripted_job(const HttpRequest& request, const HttpResponse& response) {
  if (response.status < 200 || response.status > 299) return;
  std::optional<JobKind> kind;
  if (request.path == "/process_async" || request.path == "/process_uploaded")
    kind = JobKind::transcription;
  else if (request.path == "/voiceprint")
    kind = JobKind::voiceprint;
  if (!kind) return;
  auto body = parse_json(response.body);
  if (!body || !body->is_object() || !body->contains("call_id") || !body->at("call_id").is_string()) return;
  start_job(*kind, false, body->at("call_id").get<std::string>());
}

std::string Service::start_job(JobKind kind, bool with_summary, std::optional<std::string> id) {
  std::string call_id = id ? *id : "call-" + std::to_string(next_job_++);
  const auto& entries = kind == JobKind::transcription ? scenario_.transcription_job : scenario_.voiceprint_job;
  jobs_[call_id] = Job{kind, Sequence(entries), with_summary};
  return call_id;
}

Json Service::transcription_result(bool with_summary, bool with_cache) const {
  Json samples = Json::object();
  Json line_times = Json::array();
  for (const auto& u : meeting_.at("utterances")) {
    samples[u.at("label").get<std::string>()].push_back(
        Json{{"start", u.at("start")}, {"end", u.at("end")}, {"text", u.at("text")}});
    line_times.push_back(u.at("start"));
  }
  Json result;
  result["transcript"] = meeting_.at("transcript");
  result["summary"] = with_summary ? meeting_.at("summary_markdown").get<std::string>() : std::string();
  result["embeddings"] = dump(meeting_.at("embeddings"));
  result["speaker_samples"] = dump(samples);
  result["line_times"] = dump(line_times);
  result["suggestions"] = "{}";
  if (with_cache) result["asr_cache"] = meeting_.at("asr_cache");
  return result;
}

void Service::write_log(Json line) {
  if (log_fd_ < 0) return;
  Json ordered;
  ordered["seq"] = ++seq_;
  for (auto& [k, v] : line.items()) ordered[k] = std::move(v);
  std::string text = dump(ordered) + "\n";
  std::string_view rest(text);
  while (!rest.empty()) {
    ssize_t n = ::write(log_fd_, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// ---- built-in answers -------------------------------------------------------

HttpResponse Service::health(const HttpRequest&) { return json_response(200, Json{{"status", "ok"}}); }

HttpResponse Service::process_async(const HttpRequest& r) {
  const BodyPart* file = r.body ? r.body->part("file") : nullptr;
  if (!file || !file->filename) return error_response(400, "missing file part");
  const BodyPart* skip = r.body->part("skip_summary");
  bool with_summary = !(skip && skip->value && *skip->value == "true");
  return json_response(200, Json{{"call_id", start_job(JobKind::transcription, with_summary)}});
}

HttpResponse Service::upload_chunk(const HttpRequest& r) {
  auto id = r.query_value("upload_id");
  auto idx = r.query_value("idx");
  if (!id || id->empty() || !idx || idx->empty() || idx->find_first_not_of("0123456789") != std::string::npos ||
      idx->size() > 9)
    return error_response(400, "upload_id and a numeric idx are required");
  uploads_[*id].insert(std::stoull(*idx));
  return json_response(200, Json{{"ok", true}});
}

HttpResponse Service::upload_asr_cache(const HttpRequest&) { return json_response(200, Json{{"ok", true}}); }

HttpResponse Service::process_uploaded(const HttpRequest& r) {
  std::map<std::string, std::string> form;
  if (r.body && r.body->kind() == Body::Kind::form)
    for (auto& [k, v] : parse_urlencoded(r.body->kept())) form.emplace(k, v);
  const std::string& id = form["upload_id"];
  const std::string& total_text = form["total_chunks"];
  if (id.empty() || total_text.empty() || total_text.find_first_not_of("0123456789") != std::string::npos ||
      total_text.size() > 9)
    return error_response(400, "upload_id and a numeric total_chunks are required");
  std::uint64_t total = std::stoull(total_text);
  std::uint64_t received = 0;
  if (auto it = uploads_.find(id); it != uploads_.end())
    while (it->second.count(received)) ++received;
  if (received < total)
    return error_response(409, "chunks incomplete (" + std::to_string(received) + "/" + std::to_string(total) + ")");
  bool with_summary = form["skip_summary"] != "true";
  return json_response(200, Json{{"call_id", start_job(JobKind::transcription, with_summary)}});
}

HttpResponse Service::result(const HttpRequest& r) {
  auto id = r.query_value("call_id");
  auto it = id ? jobs_.find(*id) : jobs_.end();
  if (it == jobs_.end()) return error_response(404, "unknown call_id");
  Job& job = it->second;
  const ScriptEntry& entry = job.sequence.next();
  std::optional<Json> done;
  if (entry.status == 202)
    done = Json{{"status", "processing"}};
  else if (entry.status >= 200 && entry.status <= 299)
    done = job.kind == JobKind::voiceprint
               ? Json{{"voiceprint", meeting_.at("voiceprint")}}
               : transcription_result(job.with_summary, r.query_value("want_asr_cache") == "1");
  return from_entry(entry, done);
}

HttpResponse Service::voiceprint(const HttpRequest& r) {
  const BodyPart* file = r.body ? r.body->part("file") : nullptr;
  if (!file || !file->filename) return error_response(400, "missing file part");
  return json_response(200, Json{{"call_id", start_job(JobKind::voiceprint, false)}});
}

namespace {

std::optional<Json> json_object_body(const HttpRequest& r) {
  if (!r.body || r.body->truncated()) return std::nullopt;
  auto v = parse_json(r.body->kept());
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

}  // namespace

HttpResponse Service::summarize(const HttpRequest& r) {
  auto body = json_object_body(r);
  if (!body) return error_response(400, "body is not JSON");
  if (!body->contains("transcript") || !body->at("transcript").is_string())
    return error_response(400, "transcript must be a string");
  return json_response(200, Json{{"summary_markdown", meeting_.at("summary_markdown")}});
}

HttpResponse Service::meeting_title(const HttpRequest& r) {
  if (!json_object_body(r)) return error_response(400, "body is not JSON");
  return json_response(200, Json{{"title", meeting_.at("title")}});
}

HttpResponse Service::refine_transcript(const HttpRequest& r) {
  auto body = json_object_body(r);
  if (!body) return error_response(400, "body is not JSON");
  if (!body->contains("transcript") || !body->at("transcript").is_string())
    return error_response(400, "transcript must be a string");
  return json_response(200, Json{{"refined", body->at("transcript")}});
}

HttpResponse Service::identify_speakers(const HttpRequest& r) {
  auto body = json_object_body(r);
  if (!body) return error_response(400, "body is not JSON");
  if (!body->contains("transcript") || !body->at("transcript").is_string())
    return error_response(400, "transcript must be a string");
  const std::string transcript = body->at("transcript").get<std::string>();
  Json names = Json::object();
  for (const auto& [label, name] : meeting_.at("names").items())
    if (transcript.find(label) != std::string::npos) names[label] = name;
  return json_response(200, names);
}

HttpResponse Service::slack_webhook(const HttpRequest& r) {
  HttpResponse out;
  out.content_type = "text/plain";
  if (!json_object_body(r)) {
    out.status = 400;
    out.body = "invalid_payload";
  } else {
    out.body = "ok";
  }
  return out;
}

// ---- the account server and the sign-in service -----------------------------

namespace {

constexpr std::string_view kIdentityToolkit = "/identitytoolkit.googleapis.com/v1/accounts:";
constexpr std::string_view kSecureToken = "/securetoken.googleapis.com/v1/token";

HttpResponse signin_response(const SigninService::Answer& answer) { return json_response(answer.status, answer.body); }

bool port_digits(std::string_view text) {
  return !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool cors_path(std::string_view path) {
  return path.starts_with("/api/") || path.starts_with(kIdentityToolkit) || path == kSecureToken;
}

bool cors_origin_allowed(std::string_view origin) {
  if (origin == "quellon-app://localhost") return true;
  for (std::string_view host : {"http://127.0.0.1:", "http://localhost:"})
    if (origin.starts_with(host) && port_digits(origin.substr(host.size()))) return true;
  return false;
}

HttpResponse cors_preflight(const HttpRequest& request) {
  HttpResponse r;
  auto origin = request.header("origin");
  if (!origin || !cors_origin_allowed(*origin)) {
    r.status = 403;
    r.content_type = "application/json";
    r.body = R"({"error":"origin not allowed"})";
    return r;
  }
  r.status = 204;
  r.headers = {{"Access-Control-Allow-Origin", *origin},
               {"Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE"},
               {"Access-Control-Max-Age", "600"},
               {"Vary", "Origin"}};
  if (auto asked = request.header("access-control-request-headers"); asked && !asked->empty())
    r.headers.emplace_back("Access-Control-Allow-Headers", *asked);
  return r;
}

HttpResponse Service::auth_config(const HttpRequest&) {
  // Nothing is required and nothing is offered unless a scenario says so.
  return json_response(
      200, Json{{"auth_required", false}, {"sync_enabled", false}, {"sync_primary", false}, {"share_links", false}});
}

void Service::add_signin_routes() {
  const std::string toolkit(kIdentityToolkit);
  route("POST", toolkit + "sendOobCode", false, [this](const HttpRequest& r) {
    return signin_response(signin_.send_oob_code(r.query_value("key").value_or(""), json_object_body(r)));
  });
  route("POST", toolkit + "signInWithEmailLink", false,
        [this](const HttpRequest& r) { return signin_response(signin_.sign_in_with_email_link(json_object_body(r))); });
  route("POST", toolkit + "lookup", false,
        [this](const HttpRequest& r) { return signin_response(signin_.lookup(json_object_body(r))); });
  route("POST", std::string(kSecureToken), false, [this](const HttpRequest& r) {
    std::map<std::string, std::string> form;
    if (r.body && !r.body->truncated())
      for (auto& [k, v] : parse_urlencoded(r.body->kept())) form[k] = v;
    return signin_response(signin_.refresh(form));
  });
  route("GET", "/standin/signin/last-link", false,
        [this](const HttpRequest&) { return signin_response(signin_.last_link()); });
}

// The account server's sync routes: the account is the one the bearer ID
// token was issued to by the sign-in routes; any other caller gets 401.
void Service::add_sync_routes() {
  using Call = std::function<AccountSync::Answer(const std::string& uid, const HttpRequest&)>;
  auto as_account = [this](Call call) {
    return [this, call = std::move(call)](const HttpRequest& r) {
      auto auth = r.header("authorization");
      std::optional<std::string> uid;
      if (auth && auth->starts_with("Bearer ")) uid = signin_.uid_for_id_token(std::string_view(*auth).substr(7));
      if (!uid) return error_response(401, "missing or unknown ID token");
      auto answer = call(*uid, r);
      return json_response(answer.status, answer.body);
    };
  };
  route("POST", "/api/sync/meetings", false, as_account([this](const std::string& uid, const HttpRequest& r) {
          return account_sync_.push_meetings(uid, json_object_body(r));
        }));
  route("GET", "/api/sync/meetings", false, as_account([this](const std::string& uid, const HttpRequest& r) {
          return account_sync_.meetings_page(uid, r.query_value("since"), r.query_value("after_id"),
                                             r.query_value("limit"));
        }));
  route("DELETE", "/api/sync/meetings", false,
        as_account([this](const std::string& uid, const HttpRequest& r) {
          return account_sync_.delete_meeting(uid, url_decode(r.path.substr(std::string_view("/api/sync/meetings/").size())));
        }),
        /*subpaths=*/true);
  route("PUT", "/api/sync/folders", false, as_account([this](const std::string& uid, const HttpRequest& r) {
          return account_sync_.push_folders(uid, json_object_body(r));
        }));
  route("GET", "/api/sync/folders", false,
        as_account([this](const std::string& uid, const HttpRequest&) { return account_sync_.folders(uid); }));
  route("PUT", "/api/sync/dictionary", false, as_account([this](const std::string& uid, const HttpRequest& r) {
          return account_sync_.push_dictionary(uid, json_object_body(r));
        }));
  route("GET", "/api/sync/dictionary", false,
        as_account([this](const std::string& uid, const HttpRequest&) { return account_sync_.dictionary(uid); }));
}

// Shares, Notion, AI assistants' OAuth requests and connections, connector
// tokens: as the signed-in account, like the sync routes. Addresses the
// server hands out (share pages, Notion's approval page) point back here.
void Service::add_account_extra_routes() {
  using Call = std::function<AccountExtras::Answer(const std::string& uid, const HttpRequest&)>;
  auto as_account = [this](Call call) {
    return [this, call = std::move(call)](const HttpRequest& r) {
      auto auth = r.header("authorization");
      std::optional<std::string> uid;
      if (auth && auth->starts_with("Bearer ")) uid = signin_.uid_for_id_token(std::string_view(*auth).substr(7));
      if (!uid) return error_response(401, "missing or unknown ID token");
      auto answer = call(*uid, r);
      return json_response(answer.status, answer.body);
    };
  };
  auto plain = [](AccountExtras::Answer answer) { return json_response(answer.status, answer.body); };
  auto origin = [](const HttpRequest& r) { return "http://" + r.header("host").value_or("127.0.0.1"); };

  route("GET", "/api/shares", false, as_account([this](const std::string& uid, const HttpRequest& r) {
          return account_extras_.share_link(uid, r.query_value("client_id"), r.query_value("kind"));
        }));
  route("POST", "/api/shares", false, as_account([this, origin](const std::string& uid, const HttpRequest& r) {
          return account_extras_.create_share(uid, json_object_body(r), origin(r));
        }));
  route("DELETE", "/api/shares", false,
        as_account([this](const std::string& uid, const HttpRequest& r) {
          return account_extras_.revoke_share(uid, url_decode(r.path.substr(std::string_view("/api/shares/").size())));
        }),
        /*subpaths=*/true);

  route("GET", "/api/notion/status", false,
        as_account([this](const std::string& uid, const HttpRequest&) { return account_extras_.notion_status(uid); }));
  route("POST", "/api/notion/connect", false, as_account([this, origin](const std::string& uid, const HttpRequest& r) {
          return account_extras_.notion_connect(uid, origin(r));
        }));
  route("POST", "/api/notion/settings", false, as_account([this](const std::string& uid, const HttpRequest& r) {
          return account_extras_.notion_settings(uid, json_object_body(r));
        }));
  route("DELETE", "/api/notion/connection", false,
        as_account([this](const std::string& uid, const HttpRequest&) { return account_extras_.notion_disconnect(uid); }));
  route("POST", "/api/notion/export", false, as_account([this](const std::string& uid, const HttpRequest& r) {
          return account_extras_.notion_export(uid, json_object_body(r));
        }));
  route("GET", "/standin/notion/approve", false,
        [this, plain](const HttpRequest& r) { return plain(account_extras_.notion_approve(r.query_value("state"))); });

  route("POST", "/api/oauth/requests/info", false, as_account([this](const std::string&, const HttpRequest& r) {
          return account_extras_.oauth_info(json_object_body(r));
        }));
  route("POST", "/api/oauth/requests/decide", false, as_account([this](const std::string& uid, const HttpRequest& r) {
          return account_extras_.oauth_decide(uid, json_object_body(r));
        }));
  route("GET", "/api/oauth/connections", false,
        as_account([this](const std::string& uid, const HttpRequest&) { return account_extras_.oauth_connections(uid); }));
  route("DELETE", "/api/oauth/connections", false, as_account([this](const std::string& uid, const HttpRequest& r) {
          return account_extras_.oauth_revoke(uid, r.query_value("client_id"));
        }));
  route("POST", "/standin/oauth/requests", false,
        [this, plain](const HttpRequest& r) { return plain(account_extras_.oauth_begin(json_object_body(r))); });
  route("POST", "/standin/oauth/connections", false,
        [this, plain](const HttpRequest& r) { return plain(account_extras_.oauth_seed(json_object_body(r))); });

  route("GET", "/api/connector-tokens", false,
        as_account([this](const std::string& uid, const HttpRequest&) { return account_extras_.connector_status(uid); }));
  route("POST", "/api/connector-tokens", false,
        as_account([this](const std::string& uid, const HttpRequest&) { return account_extras_.connector_issue(uid); }));
  route("DELETE", "/api/connector-tokens", false,
        as_account([this](const std::string& uid, const HttpRequest&) { return account_extras_.connector_revoke(uid); }));
}

}  // namespace standins

// ---- dictation ------------------------------------------------------------------

namespace standins {

namespace {

bool has_bearer(const HttpRequest& r) {
  auto a = r.header("authorization");
  return a && a->size() > 7 && a->starts_with("Bearer ");
}

// The HTTP date form of now ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[64];
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

HttpResponse Service::dictation_session(const HttpRequest& r) {
  if (!has_bearer(r)) return error_response(401, "missing bearer token");
  Json body = Json::object();
  body["api_key"] = scenario_.speech_api_key;
  body["ticket"] = "ticket-" + std::to_string(next_ticket_++);
  if (tls_port_ > 0) body["ws_url"] = "wss://127.0.0.1:" + std::to_string(tls_port_) + std::string(kSpeechPath);
  body["model"] = "stt-rt-v5";
  body["expires_at"] = static_cast<std::int64_t>(std::time(nullptr)) + 300;
  body["max_session_sec"] = 600;
  HttpResponse out = json_response(200, body);
  out.headers.emplace_back("Date", http_date_now());
  return out;
}

HttpResponse Service::dictation_refine(const HttpRequest& r) {
  if (!has_bearer(r)) return error_response(401, "missing bearer token");
  auto body = json_object_body(r);
  if (!body) return error_response(400, "body is not JSON");
  if (!body->contains("text") || !body->at("text").is_string() || !body->contains("ticket") ||
      !body->at("ticket").is_string())
    return error_response(400, "text and ticket must be strings");
  // The dictionary's corrections applied in turn: enough of a refinement to
  // show that the dictionary arrived.
  std::string text = body->at("text").get<std::string>();
  if (body->contains("dictionary") && body->at("dictionary").is_object()) {
    for (const char* section : {"people", "terms"}) {
      const Json& d = body->at("dictionary");
      if (!d.contains(section) || !d.at(section).is_object()) continue;
      for (const auto& [wrong, right] : d.at(section).items())
        if (right.is_string()) replace_all(text, wrong, right.get<std::string>());
    }
  }
  return json_response(200, Json{{"text", text}, {"refined", true}});
}

}  // namespace standins
