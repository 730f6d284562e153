#pragma once
// The host of the sign-in pages: a sign-in link that reaches the application
// from outside is only passed on when it points there.
#include <string>

namespace base::service_config {

// `$QUELLON_SIGNIN_HOST`, else the build default.
std::string signin_host();

}  // namespace base::service_config
