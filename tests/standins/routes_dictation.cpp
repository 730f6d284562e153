// Dictation: the session route that hands out the speech credential and
// address, and refinement with the dictionary.
#include <cstdio>
#include <ctime>

#include "tests/standins/service.hpp"
#include "tests/standins/service_parts.hpp"

namespace standins {

namespace {

// "Bearer " is 7 characters, so a header must carry at least one more to count; the token's value
// is never checked, and the scheme match is case-sensitive.
bool has_bearer(const HttpRequest& r) {
  auto a = r.header("authorization");
  return a && a->size() > 7 && a->starts_with("Bearer ");
}

// The HTTP date form of now ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  // gmtime_r gives UTC without the shared static buffer that gmtime uses.
  gmtime_r(&t, &tm);
  char out[64];
  // Fixed English names keep the format independent of the process locale, which strftime's %a and
  // %b would follow.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

// Replaces every occurrence of from in text, scanning left to right.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // An empty from would match at every position and never finish, so it changes nothing.
  if (from.empty()) return;
  // The search resumes past the inserted text, so a replacement containing from is not rescanned:
  // "aa" with a to ab becomes "aba", then the next search starts at 2 and gives "abab", then
  // stops.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace
void Service::add_dictation_routes() {
  route("POST", "/api/dictation/session", true, [this](const HttpRequest& r) { return dictation_session(r); });
  route("POST", "/api/dictation/refine", true, [this](const HttpRequest& r) { return dictation_refine(r); });
}

// Any bearer at all is accepted here; the real credential check happens on the speech upgrade
// against the same key.
HttpResponse Service::dictation_session(const HttpRequest& r) {
  if (!has_bearer(r)) return error_response(401, "missing bearer token");
  Json body = Json::object();
  // The same scenario key that accept_websocket requires in the upgrade's authorization header.
  body["api_key"] = scenario_.speech_api_key;
  // Each session gets a fresh ticket from a counter that only grows.
  body["ticket"] = "ticket-" + std::to_string(next_ticket_++);
  // ws_url is only present when a TLS listener exists, since the speech stream is only offered
  // over wss.
  if (tls_port_ > 0) body["ws_url"] = "wss://127.0.0.1:" + std::to_string(tls_port_) + std::string(kSpeechPath);
  body["model"] = "stt-rt-v5";
  // Unix seconds, five minutes after the answer is made.
  body["expires_at"] = static_cast<std::int64_t>(std::time(nullptr)) + 300;
  body["max_session_sec"] = 600;
  HttpResponse out = json_response(200, body);
  // The Date header comes from the same clock as expires_at, so a client can measure the expiry
  // against the server's time.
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
    // People are applied before terms, so term corrections see text already changed by the people
    // section.
    for (const char* section : {"people", "terms"}) {
      const Json& d = body->at("dictionary");
      if (!d.contains(section) || !d.at(section).is_object()) continue;
      // Non-string corrections are skipped rather than rejected.
      for (const auto& [wrong, right] : d.at(section).items())
        if (right.is_string()) replace_all(text, wrong, right.get<std::string>());
    }
  }
  return json_response(200, Json{{"text", text}, {"refined", true}});
}

}  // namespace standins
