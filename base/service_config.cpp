/*
 * Returns the backend URL and the application token, each taken as is from its environment
 * variable when fs::env yields a value, else from a default the build must define.
 */
#include "base/service_config.hpp"

#include "base/fs.hpp"

#ifndef QUELLON_BACKEND_URL_DEFAULT
#error "QUELLON_BACKEND_URL_DEFAULT must be defined by the build"
#endif
#ifndef QUELLON_APP_TOKEN_DEFAULT
#error "QUELLON_APP_TOKEN_DEFAULT must be defined by the build"
#endif

namespace base::service_config {

std::string backend_url() {
  if (auto configured = fs::env("QUELLON_BACKEND_URL")) return *configured;
  return QUELLON_BACKEND_URL_DEFAULT;
}

std::string app_token() {
  if (auto configured = fs::env("QUELLON_APP_TOKEN")) return *configured;
  return QUELLON_APP_TOKEN_DEFAULT;
}

}  // namespace base::service_config
