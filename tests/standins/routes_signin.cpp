// The sign-in service's routes (email link, lookup, token refresh) over
// SigninService, and the stand-in's own look at the last link it sent.
#include <map>

#include "tests/standins/service.hpp"
#include "tests/standins/service_parts.hpp"

namespace standins {

namespace {

// Turns the sign-in service's status and body into a JSON response.
HttpResponse signin_response(const SigninService::Answer& answer) { return json_response(answer.status, answer.body); }

}  // namespace

void Service::add_signin_routes() {
  const std::string toolkit(kIdentityToolkit);
  route("POST", toolkit + "sendOobCode", false, [this](const HttpRequest& r) {
    // A missing key query value is passed as an empty string.
    return signin_response(signin_.send_oob_code(r.query_value("key").value_or(""), json_object_body(r)));
  });
  route("POST", toolkit + "signInWithEmailLink", false,
        [this](const HttpRequest& r) { return signin_response(signin_.sign_in_with_email_link(json_object_body(r))); });
  route("POST", toolkit + "lookup", false,
        [this](const HttpRequest& r) { return signin_response(signin_.lookup(json_object_body(r))); });
  // The token refresh takes a URL-encoded form, not JSON.
  route("POST", std::string(kSecureToken), false, [this](const HttpRequest& r) {
    std::map<std::string, std::string> form;
    // A truncated body is not parsed, so refresh gets an empty form.
    if (r.body && !r.body->truncated())
      for (auto& [k, v] : parse_urlencoded(r.body->kept())) form[k] = v;
    return signin_response(signin_.refresh(form));
  });
  // Reached without a token, so a test can read the last link sent.
  route("GET", "/standin/signin/last-link", false,
        [this](const HttpRequest&) { return signin_response(signin_.last_link()); });
}


}  // namespace standins
