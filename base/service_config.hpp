#pragma once
// Where the outside services are and how the application identifies itself to
// them. Each value comes from the environment when set there, else from the
// build's default (CMake cache values), so tests and deployments can point the
// application elsewhere without a rebuild.
#include <string>

namespace base::service_config {

// The web backend's base URL: `$QUELLON_BACKEND_URL`, else the build default.
std::string backend_url();

// The application token: `$QUELLON_APP_TOKEN`, else the build default. It is a
// secret: never log it or show it.
std::string app_token();

}  // namespace base::service_config
