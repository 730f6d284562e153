// What the pages need to reach the account server and the sign-in service.
// The pages are built once and run against whatever this run is configured
// for (a deployment, or the stand-ins in tests), so they ask here instead of
// carrying addresses of their own.
#include "app/commands.hpp"
#include "base/service_config.hpp"
#include "base/service_origins.hpp"
#include "base/signin_host.hpp"
#include "shell/updater.hpp"

namespace app {

Json service_config_answer() {
  namespace sc = base::service_config;
  Json answer = Json::object();
  answer["backendUrl"] = sc::backend_url();
  if (sc::signin_configured()) {
    auto s = sc::signin();
    Json signin = Json::object();
    signin["apiKey"] = s.api_key;
    signin["authDomain"] = s.auth_domain;
    signin["projectId"] = s.project;
    signin["appId"] = s.app_id;
    signin["emulator"] = s.emulator.empty() ? Json(nullptr) : Json(s.emulator);
    answer["signin"] = std::move(signin);
  } else {
    answer["signin"] = nullptr;
  }
  // The page the sign-in e-mail's link opens; it hands the link back to the
  // application through a deep link, which is accepted only for this host.
  const std::string host = sc::signin_host();
  answer["signinCallbackUrl"] = host.empty() ? Json(nullptr) : Json("https://" + host + "/auth/callback.html");
  // A build without an update key (development and test runs) cannot be
  // updated: the window then does not ask the updater at start.
  answer["updates"] = !shell::updater::default_options("").public_key.empty();
  return answer;
}

void register_account_commands(Dispatcher& d) {
  d.sync("get_service_config", [] { return service_config_answer(); });
}

}  // namespace app
