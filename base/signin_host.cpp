/*
 * Returns the sign-in host from QUELLON_SIGNIN_HOST when fs::env yields a value, else the build's
 * required default.
 */
#include "base/signin_host.hpp"

#include "base/fs.hpp"

#ifndef QUELLON_SIGNIN_HOST_DEFAULT
#error "QUELLON_SIGNIN_HOST_DEFAULT must be defined by the build"
#endif

namespace base::service_config {

std::string signin_host() {
  if (auto configured = fs::env("QUELLON_SIGNIN_HOST")) return *configured;
  return QUELLON_SIGNIN_HOST_DEFAULT;
}

}  // namespace base::service_config
