/*
 * Tests for the bridge's support functions: the per-launch secret, the comparison of secrets, the
 * host and origin checks, redaction of logged arguments, the bridge info file and the page's
 * Content-Security-Policy. Each test calls one function directly and checks its exact output. The
 * file tests work in a temporary folder and check the permissions, contents and leftover entries.
 * The last test sets environment variables for its scope to feed the policy's service origins.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "shell/bridge.hpp"

namespace shell {
namespace {

TEST(BridgeSupport, SecretIs64HexDigitsAndDiffersPerLaunch) {
  auto a = random_secret();
  auto b = random_secret();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  // random_secret reads 32 bytes from getrandom and prints each as two lowercase hex digits,
  // giving 64 characters.
  EXPECT_NE(*a, *b);
}

TEST(BridgeSupport, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  // A length mismatch returns false before any byte is compared.
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(constant_time_equal("", "a"));
}

TEST(BridgeSupport, HostAndOriginMustBeOurOwnAddress) {
  struct Case {
    const char* host;
    bool ok;
  };
  for (auto c : {Case{"127.0.0.1:4000", true}, Case{"localhost:4000", true}, Case{"127.0.0.1", false},
                 Case{"127.0.0.1:4001", false}, Case{"evil.example:4000", false}, Case{"LOCALHOST:4000", false},
                 Case{"[::1]:4000", false}, Case{"", false}})
    EXPECT_EQ(host_allowed(c.host, 4000), c.ok) << c.host;

  // A null pointer means the request had no Origin header, and that is accepted.
  EXPECT_TRUE(origin_allowed(nullptr, 4000));
  for (auto c : {Case{"http://127.0.0.1:4000", true}, Case{"http://localhost:4000", true},
                 Case{"https://127.0.0.1:4000", false}, Case{"http://127.0.0.1:4000/", false}, Case{"null", false},
                 Case{"http://evil.example", false}, Case{"", false}}) {
    std::string origin = c.host;
    EXPECT_EQ(origin_allowed(&origin, 4000), c.ok) << c.host;
  }
}

TEST(BridgeSupport, RedactsSecretLookingKeysAtAnyDepth) {
  Json args = Json::parse(
      R"({"token":"t","userPassword":"p","nested":{"apiKey":"k","Authorization":"Bearer x","name":"n"},
          "list":[{"secret":"s"}],"count":3})");
  Json out = redact_secrets(args);
  EXPECT_EQ(out["token"], "[redacted]");
  EXPECT_EQ(out["userPassword"], "[redacted]");
  EXPECT_EQ(out["nested"]["apiKey"], "[redacted]");
  EXPECT_EQ(out["nested"]["Authorization"], "[redacted]");
  EXPECT_EQ(out["nested"]["name"], "n");
  EXPECT_EQ(out["list"][0]["secret"], "[redacted]");
  EXPECT_EQ(out["count"], 3);
  EXPECT_EQ(redact_secrets(Json{{"slackWebhookUrl", "https://x"}})["slackWebhookUrl"], "[redacted]");
}

TEST(BridgeSupport, BridgeInfoFileIsPrivateAndComplete) {
  base::testing::TempDir dir;
  auto file = dir / "bridge.json";
  ASSERT_TRUE(write_bridge_info(file, 40123, std::string(64, 'a'), 77).ok());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The temporary file is opened with mode 0600 and then renamed, so the final file keeps that
  // mode.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(base::testing::read(file), R"({"port":40123,"secret":")" + std::string(64, 'a') + R"(","pid":77})");
  // A successful rename leaves bridge.json as the folder's only entry.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left
}

// A file prepared where the temporary would go (here a link to a file of
// someone else's) never receives the secret.
TEST(BridgeSupport, BridgeInfoNeverWritesThroughAPreparedTemporary) {
  base::testing::TempDir dir;
  auto file = dir / "bridge.json";
  base::testing::write(dir / "victim", "theirs");
  // The real temporary's name adds a random part after the pid, and it is opened with O_EXCL and
  // O_NOFOLLOW, so this link is left untouched.
  std::filesystem::create_symlink(dir / "victim", dir / ("bridge.json.tmp." + std::to_string(::getpid())));
  ASSERT_TRUE(write_bridge_info(file, 40123, std::string(64, 'b'), 77).ok());
  EXPECT_EQ(base::testing::read(dir / "victim"), "theirs");
  EXPECT_EQ(base::testing::read(file), R"({"port":40123,"secret":")" + std::string(64, 'b') + R"(","pid":77})");
  // The folder holds the victim, the link and the written file, and no temporary remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 3);  // victim, link, file
}

TEST(BridgeSupport, ContentSecurityPolicyNamesThePortAndTakesScriptsOnlyFromTheBundle) {
  // With no extra origins, connect-src holds only 'self' and the bridge's own WebSocket address on
  // the port.
  EXPECT_EQ(content_security_policy(5000, {}),
            "default-src 'self'; script-src http://127.0.0.1:5000/assets/ http://localhost:5000/assets/; "
            "style-src 'self' 'unsafe-inline'; connect-src 'self' "
            "ws://127.0.0.1:5000; img-src 'self' data: blob:; media-src 'self' blob:; object-src 'none'; "
            "base-uri 'none'; frame-ancestors 'none'");
}

TEST(BridgeSupport, ContentSecurityPolicyLetsThePageReachTheConfiguredServicesOnly) {
  // The extra origins follow the WebSocket address in the given order, each preceded by a space.
  EXPECT_NE(content_security_policy(5000, {"https://api.example.test", "http://127.0.0.1:4568"})
                .find("connect-src 'self' ws://127.0.0.1:5000 https://api.example.test http://127.0.0.1:4568; "),
            std::string::npos);
  // The one-argument overload gets its origins from base::service_config::connect_origins(). Here
  // the expected list holds the backend and emulator URLs.
  base::testing::ScopedEnv backend("QUELLON_BACKEND_URL", "http://127.0.0.1:4567");
  base::testing::ScopedEnv key("QUELLON_SIGNIN_API_KEY", "demo-key");
  base::testing::ScopedEnv project("QUELLON_SIGNIN_PROJECT", "demo");
  base::testing::ScopedEnv emulator("QUELLON_SIGNIN_EMULATOR", "http://127.0.0.1:4568");
  EXPECT_NE(content_security_policy(5000).find("ws://127.0.0.1:5000 http://127.0.0.1:4567 http://127.0.0.1:4568; "),
            std::string::npos);
}

}  // namespace
}  // namespace shell
