#pragma once
// Where the outside services are and how the application identifies itself to
// them. Each value comes from the environment when set there, else from the
// build's default (CMake cache values), so tests and deployments can point the
// application elsewhere without a rebuild. Nothing else reads these variables.
#include <string>

namespace base::service_config {

// The cloud processing service's base URL: `$QUELLON_PROCESSING_URL`, else the
// build default. No trailing slash.
std::string processing_url();

// The web backend's (and account server's) base URL: `$QUELLON_BACKEND_URL`,
// else the build default. No trailing slash.
std::string backend_url();

// The application token: `$QUELLON_APP_TOKEN`, else the build default. It is a
// secret: never log it or show it, and hand it only to children that call the
// backend.
std::string app_token();

// The real-time speech service's host (`host` or `host:port`):
// `$QUELLON_SPEECH_HOST`, else the build default.
std::string speech_host();

// The sign-in service's web settings: `$QUELLON_SIGNIN_API_KEY`,
// `$QUELLON_SIGNIN_AUTH_DOMAIN`, `$QUELLON_SIGNIN_PROJECT`,
// `$QUELLON_SIGNIN_APP_ID`, else the build defaults; `emulator` is
// the test switch `$QUELLON_SIGNIN_EMULATOR` (only a loopback
// `http://127.0.0.1:N` address; empty otherwise, and always in a release
// build).
struct SigninSettings {
  std::string api_key;
  std::string auth_domain;
  std::string project;
  std::string app_id;
  std::string emulator;
};
SigninSettings signin();

}  // namespace base::service_config
