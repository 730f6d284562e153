// WebSocket upgrades: the speech stream (one scenario script per
// connection, the credential checked on the upgrade) and the echo socket.
// The streams themselves are carried out in server.cpp (SpeechSession).
#include "tests/standins/service.hpp"
#include "tests/standins/service_parts.hpp"

namespace standins {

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

}  // namespace standins
