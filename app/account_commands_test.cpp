#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "base/testing.hpp"

namespace app {
namespace {

using base::testing::ScopedEnv;

// The pages learn the run's services from here: the account server, the
// sign-in client's settings (none while sign-in is not configured) and the
// page the sign-in e-mail's link opens.
TEST(AccountCommands, ServiceConfigNamesTheConfiguredServices) {
  ScopedEnv backend("QUELLON_BACKEND_URL", "http://127.0.0.1:4567/");
  ScopedEnv host("QUELLON_SIGNIN_HOST", "signin.example");
  ScopedEnv project("QUELLON_SIGNIN_PROJECT", "demo");
  ScopedEnv domain("QUELLON_SIGNIN_AUTH_DOMAIN", "demo.example");
  ScopedEnv app_id("QUELLON_SIGNIN_APP_ID", "1:2:web:3");
  {
    ScopedEnv key("QUELLON_SIGNIN_API_KEY", "");
    auto answer = service_config_answer();
    EXPECT_EQ(answer["backendUrl"], "http://127.0.0.1:4567");
    EXPECT_TRUE(answer["signin"].is_null());
    EXPECT_EQ(answer["signinCallbackUrl"], "https://signin.example/auth/callback.html");
  }
  ScopedEnv key("QUELLON_SIGNIN_API_KEY", "demo-key");
  {
    ScopedEnv emulator("QUELLON_SIGNIN_EMULATOR", std::nullopt);
    EXPECT_EQ(service_config_answer()["signin"].dump(),
              R"({"apiKey":"demo-key","authDomain":"demo.example","projectId":"demo","appId":"1:2:web:3","emulator":null})");
  }
  ScopedEnv emulator("QUELLON_SIGNIN_EMULATOR", "http://127.0.0.1:4568");
  EXPECT_EQ(service_config_answer()["signin"]["emulator"], "http://127.0.0.1:4568");
  ScopedEnv no_host("QUELLON_SIGNIN_HOST", "");
  EXPECT_TRUE(service_config_answer()["signinCallbackUrl"].is_null());
}

// The window asks the updater at start only where an update key is
// configured; the development and test builds have none.
TEST(AccountCommands, ServiceConfigTellsWhetherThisBuildCanBeUpdated) {
  ScopedEnv key("QUELLON_UPDATE_PUBKEY", "RWQ-a-configured-key");
  EXPECT_EQ(service_config_answer()["updates"], true);
}

}  // namespace
}  // namespace app
