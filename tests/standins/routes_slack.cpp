// Slack's incoming webhook: the address as a whole is the secret, so every
// path beneath the prefix is one webhook.
#include "tests/standins/service.hpp"
#include "tests/standins/service_parts.hpp"

namespace standins {

void Service::add_slack_routes() {
  route("POST", std::string(kSlackPath), false, [this](const HttpRequest& r) { return slack_webhook(r); },
        /*subpaths=*/true);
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

}  // namespace standins
