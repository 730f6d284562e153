/*
 * Tests the service settings and the connect origins built from them. Each case sets or unsets
 * variables through ScopedEnv objects, which are nested in blocks so every setting belongs to one
 * case. The first test drives all nine settings through one table of readers. The others check
 * defaults, trailing slashes, empty values, and how connect_origins lower-cases, filters and
 * deduplicates origins.
 */
#include "base/service_config.hpp"
#include "base/service_origins.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace {

using base::testing::ScopedEnv;
namespace sc = base::service_config;

// One setting under test: the variable that overrides it, and a reader of its current value.
struct Case {
  const char* variable;
  std::function<std::string()> read;
};

// The sign-in fields are read through lambdas because signin() returns all five together.
const Case cases[] = {
    {"QUELLON_PROCESSING_URL", sc::processing_url},
    {"QUELLON_BACKEND_URL", sc::backend_url},
    {"QUELLON_APP_TOKEN", sc::app_token},
    {"QUELLON_SPEECH_HOST", sc::speech_host},
    {"QUELLON_SIGNIN_API_KEY", [] { return sc::signin().api_key; }},
    {"QUELLON_SIGNIN_AUTH_DOMAIN", [] { return sc::signin().auth_domain; }},
    {"QUELLON_SIGNIN_PROJECT", [] { return sc::signin().project; }},
    {"QUELLON_SIGNIN_APP_ID", [] { return sc::signin().app_id; }},
    {"QUELLON_SIGNIN_EMULATOR", [] { return sc::signin().emulator; }},
};

TEST(ServiceConfig, TheEnvironmentOverridesEachBuildDefault) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    std::string built_in;
    {
      ScopedEnv unset(c.variable, std::nullopt);
      built_in = c.read();
    }
    ScopedEnv set(c.variable, std::string("http://127.0.0.1:4242"));
    EXPECT_EQ(c.read(), "http://127.0.0.1:4242");
    EXPECT_NE(built_in, "http://127.0.0.1:4242");
  }
}

// The emulator must be unset here, because its default is empty and only a test names one.
TEST(ServiceConfig, AddressesDefaultToTheDeploymentAndLoseTrailingSlashes) {
  ScopedEnv processing("QUELLON_PROCESSING_URL", std::nullopt);
  ScopedEnv speech("QUELLON_SPEECH_HOST", std::nullopt);
  ScopedEnv emulator("QUELLON_SIGNIN_EMULATOR", std::nullopt);
  EXPECT_EQ(sc::processing_url().rfind("https://", 0), 0u);
  EXPECT_FALSE(sc::speech_host().empty());
  EXPECT_EQ(sc::signin().emulator, "");  // no emulator unless a test names one

  // Both trailing slashes are expected to go, leaving scheme, host and port.
  ScopedEnv backend("QUELLON_BACKEND_URL", std::string("http://127.0.0.1:9//"));
  EXPECT_EQ(sc::backend_url(), "http://127.0.0.1:9");
  // An empty address is no address: the build's default stands.
  ScopedEnv empty("QUELLON_PROCESSING_URL", std::string(""));
  EXPECT_EQ(sc::processing_url().rfind("https://", 0), 0u);
}

// An empty processing URL falls back to its default, but an empty token is returned as the empty
// string.
TEST(ServiceConfig, AnEmptyTokenInTheEnvironmentMeansNoToken) {
  ScopedEnv token("QUELLON_APP_TOKEN", std::string(""));
  EXPECT_EQ(sc::app_token(), "");
}

TEST(ServiceConfig, ConnectOriginsAreTheAccountServerAndTheConfiguredSignInService) {
  using V = std::vector<std::string>;
  ScopedEnv backend("QUELLON_BACKEND_URL", std::string("https://API.example.test/base/"));
  ScopedEnv project("QUELLON_SIGNIN_PROJECT", std::string("demo"));
  {
    // No key: sign-in is not configured and gets no origin.
    ScopedEnv key("QUELLON_SIGNIN_API_KEY", std::string(""));
    // The project is set but the key is empty, so sign-in counts as unconfigured and only the
    // backend's origin is listed.
    EXPECT_FALSE(sc::signin_configured());
    EXPECT_EQ(sc::connect_origins(), V{"https://api.example.test"});
  }
  ScopedEnv key("QUELLON_SIGNIN_API_KEY", std::string("demo-key"));
  {
    // With no emulator, the two public sign-in endpoints follow the backend's origin.
    ScopedEnv emulator("QUELLON_SIGNIN_EMULATOR", std::nullopt);
    EXPECT_EQ(sc::connect_origins(), (V{"https://api.example.test", "https://identitytoolkit.googleapis.com",
                                        "https://securetoken.googleapis.com"}));
  }
  {
    ScopedEnv emulator("QUELLON_SIGNIN_EMULATOR", std::string("http://127.0.0.1:4321"));
    EXPECT_EQ(sc::connect_origins(), (V{"https://api.example.test", "http://127.0.0.1:4321"}));
  }
  {
    // The stand-in often plays both services: its origin is named once.
    ScopedEnv same("QUELLON_BACKEND_URL", std::string("http://127.0.0.1:4321"));
    // web_origin drops the trailing slash, so the emulator's origin equals the backend's and only
    // the first copy is kept.
    ScopedEnv emulator("QUELLON_SIGNIN_EMULATOR", std::string("http://127.0.0.1:4321/"));
    EXPECT_EQ(sc::connect_origins(), V{"http://127.0.0.1:4321"});
  }
  {
    // Something that is no web address never reaches a policy, and an
    // emulator that is not on this machine is no emulator.
    ScopedEnv odd("QUELLON_BACKEND_URL", std::string("https://host; script-src *"));
    // The backend's authority holds a semicolon and spaces, so it yields no origin. The emulator
    // is no loopback http address and reads as empty, so the public endpoints are used.
    ScopedEnv emulator("QUELLON_SIGNIN_EMULATOR", std::string("javascript:alert(1)"));
    EXPECT_EQ(sc::connect_origins(), (V{"https://identitytoolkit.googleapis.com", "https://securetoken.googleapis.com"}));
  }
}

}  // namespace
