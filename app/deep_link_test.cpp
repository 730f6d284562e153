#include "app/deep_link.hpp"

#include <gtest/gtest.h>

#include "app/desktop_test_support.hpp"

namespace app {
namespace {

using testing::app_events;
using testing::EventTap;
using testing::Events;
using testing::RecordingShell;

// Sign-in links point to this host in these tests.
constexpr const char* signin = "https://signin.test/auth/callback.html?oobCode=abc&mode=signIn";
constexpr const char* signin_encoded = "https%3A%2F%2Fsignin.test%2Fauth%2Fcallback.html%3FoobCode%3Dabc%26mode%3DsignIn";

std::string auth_url(const std::string& query) { return "quellon://auth?" + query; }

struct DeepLinkFixture : ::testing::Test {
  base::testing::TempDir dir;
  base::testing::ScopedEnv data{"QUELLON_DATA_DIR", dir.path().string()};
  base::testing::ScopedEnv host{"QUELLON_SIGNIN_HOST", "signin.test"};
  RecordingShell shell;
  std::shared_ptr<PendingAuthLink> auth = std::make_shared<PendingAuthLink>();
  std::shared_ptr<PendingOAuthRequest> oauth = std::make_shared<PendingOAuthRequest>();
  EventTap auth_events{shell, auth_link_event};
  EventTap oauth_events{shell, oauth_request_event};

  void SetUp() override {
    shell.manage(oauth);
    shell.manage(auth);
    shell.add_main(false);
  }
  bool main_raised() {
    auto w = shell.window("main");
    return w->visible && w->focused;
  }
};

TEST(DeepLinkQuery, DecodesFormPairsInOrder) {
  auto pairs = parse_form_pairs("a=1&&b=x+y%20z&c&d=%zz%4&e=%E3%81%82&f=%FF&a=2");
  QueryPairs want = {{"a", "1"}, {"b", "x y z"}, {"c", ""}, {"d", "%zz%4"},
                     {"e", "あ"}, {"f", "\xEF\xBF\xBD"}, {"a", "2"}};
  EXPECT_EQ(pairs, want);
}

TEST(DeepLinkLog, NamesTheHostCaseSensitivelyAndRefusedSignInLinksAsOther) {
  base::testing::ScopedEnv host("QUELLON_SIGNIN_HOST", "signin.test");
  const std::pair<std::string, const char*> cases[] = {
      {auth_url(std::string("link=") + signin_encoded), "auth"},
      {"quellon://auth", "auth"},
      {auth_url("link=%20%20"), "auth"},
      {"quellon://oauth?request=x", "oauth"},
      {"quellon://AUTH?link=x", "other"},
      {"quellon://Oauth", "other"},
      {"quellon://other?link=x", "other"},
      {"quellon:///", "other"},
      {"not a url", "other"},
      // Sign-in links that are not https links to the sign-in host.
      {auth_url("link=http%3A%2F%2Fsignin.test%2Fa"), "other"},
      {auth_url("link=https%3A%2F%2Fevil.test%2Fa"), "other"},
      {auth_url("link=https%3A%2F%2Fsignin.test.evil.test%2Fa"), "other"},
      {auth_url("link=just-text"), "other"},
      {auth_url("link=https%3A%2F%2Fevil.com%5C%40signin.test%2F"), "other"},
  };
  for (const auto& [url, host_name] : cases) EXPECT_EQ(deep_link_log_host(url), host_name) << url;
}

TEST(SignInLinks, OnlyHttpsLinksToTheSignInHostPass) {
  EXPECT_TRUE(signin_link_allowed("https://signin.test/x?y=1", "signin.test"));
  EXPECT_TRUE(signin_link_allowed("https://SignIn.Test/x", "signin.test"));
  EXPECT_FALSE(signin_link_allowed("http://signin.test/x", "signin.test"));
  EXPECT_FALSE(signin_link_allowed("https://signin.test.evil.test/", "signin.test"));
  EXPECT_FALSE(signin_link_allowed("https://evil.test/?signin.test", "signin.test"));
  EXPECT_FALSE(signin_link_allowed("javascript:alert(1)", "signin.test"));
  EXPECT_FALSE(signin_link_allowed("https://signin.test/", ""));
}

// Links that a browser and curl would send to different hosts, or that hide
// the host behind user-info, are refused.
TEST(SignInLinks, LinksReadDifferentlyByABrowserAreRefused) {
  const char* refused[] = {
      "https://evil.com\\@signin.test/",
      "https://evil.com\\signin.test/",
      "https://signin.test\\@evil.com/",
      "https://user@signin.test/",
      "https://evil.com@signin.test/",
      "https://:pw@signin.test/",
      "https://signin.test:443@evil.com/",
      "https://sign\tin.test/",
      "https:///signin.test/",
      "https:signin.test/",
      "https://signin.test./",
      "https://signin%2etest/",
  };
  for (const char* link : refused) EXPECT_FALSE(signin_link_allowed(link, "signin.test")) << link;
  EXPECT_TRUE(signin_link_allowed("https://signin.test:443/x#y", "signin.test"));
  EXPECT_TRUE(signin_link_allowed("HTTPS://signin.test/x", "signin.test"));
}

TEST_F(DeepLinkFixture, AuthLinkTable) {
  struct Case {
    std::string url;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {auth_url(std::string("link=") + signin_encoded), signin},
      // The last link wins.
      {auth_url("link=https%3A%2F%2Fsignin.test%2FA&link=https%3A%2F%2Fsignin.test%2FB"), "https://signin.test/B"},
      // Kept as received, leading blank and all.
      {auth_url("link=%20https%3A%2F%2Fsignin.test%2Fx"), " https://signin.test/x"},
      {auth_url("link=%20%20"), std::nullopt},
      {auth_url("link=https%3A%2F%2Fevil.com%5C%40signin.test%2F"), std::nullopt},
      {auth_url("link="), std::nullopt},
      {auth_url("other=https%3A%2F%2Fsignin.test%2Fx"), std::nullopt},
      {auth_url("link=https%3A%2F%2Fevil.test%2Fx"), std::nullopt},
      {auth_url("link=https%3A%2F%2Fsignin.test%2FA&link=https%3A%2F%2Fevil.test%2FB"), std::nullopt},
      {"quellon://AUTH?link=https%3A%2F%2Fsignin.test%2Fx", std::nullopt},
      {"other://auth?link=https%3A%2F%2Fsignin.test%2Fx", std::nullopt},
      {"quellon://oauth?link=https%3A%2F%2Fsignin.test%2Fx", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    (void)shell.hide_window("main");
    auto before = auth_events.all().size();
    handle_auth_url(shell, c.url);
    EXPECT_EQ(take_pending_auth_link(*auth), c.stored);
    auto events = auth_events.all();
    if (c.stored) {
      ASSERT_EQ(events.size(), before + 1);
      EXPECT_EQ(events.back(), base::json::dump_compact(base::json::Ordered(*c.stored)));
      EXPECT_TRUE(main_raised());
    } else {
      EXPECT_EQ(events.size(), before);
      EXPECT_FALSE(shell.window("main")->visible);
    }
  }
  EXPECT_TRUE(oauth_events.all().empty());
}

TEST_F(DeepLinkFixture, OAuthRequestIdTable) {
  const std::string a31(31, 'a'), a32(32, 'a'), a64(64, 'Z'), a65(65, 'a');
  const std::string mixed = "Ab0_-Ab0_-Ab0_-Ab0_-Ab0_-Ab0_-Ab";  // 32
  struct Case {
    std::string query;
    std::optional<std::string> stored;
  };
  const Case cases[] = {
      {"request=" + a31, std::nullopt},
      {"request=" + a32, a32},
      {"request=" + a64, a64},
      {"request=" + a65, std::nullopt},
      {"request=" + mixed, mixed},
      {"request=" + a31 + ".", std::nullopt},
      {"request=" + a31 + "%C3%A9", std::nullopt},  // é: not an ASCII letter
      {"request=" + a32 + "&request=" + a64, a32},  // only the first counts
      {"request=bad&request=" + a32, std::nullopt},
      {"x=1&request=" + a32, a32},
      {"other=" + a32, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    (void)shell.hide_window("main");
    auto before = oauth_events.all().size();
    handle_oauth_request_url(shell, "quellon://oauth?" + c.query);
    EXPECT_EQ(take_pending_oauth_request(*oauth), c.stored);
    EXPECT_EQ(oauth_events.all().size(), before + (c.stored ? 1 : 0));
    if (c.stored) {
      EXPECT_EQ(oauth_events.all().back(), "null");
    }
    EXPECT_EQ(shell.window("main")->visible, c.stored.has_value());
  }
  handle_oauth_request_url(shell, "quellon://OAUTH?request=" + a32);
  EXPECT_FALSE(take_pending_oauth_request(*oauth));
  EXPECT_TRUE(auth_events.all().empty());
}

TEST_F(DeepLinkFixture, NewerValuesReplaceOlderAndTakeEmptiesTheSlot) {
  handle_deep_link(shell, auth_url("link=https%3A%2F%2Fsignin.test%2F1"), false);
  handle_deep_link(shell, auth_url("link=https%3A%2F%2Fsignin.test%2F2"), false);
  EXPECT_EQ(take_pending_auth_link(*auth), "https://signin.test/2");
  EXPECT_EQ(take_pending_auth_link(*auth), std::nullopt);
}

TEST_F(DeepLinkFixture, ColdAndLiveDeliveriesAreLoggedAndHandledInOrder) {
  handle_cold_start_urls(shell, {auth_url(std::string("link=") + signin_encoded), "quellon://nothing"});
  // A live payload that is not an array of texts is ignored whole.
  for (const char* bad : {R"("quellon://auth")", R"({"url":"x"})", R"(["quellon://oauth?request=x", 1])", "null"})
    shell.emit(new_url_event, *base::json::parse(bad));
  EXPECT_EQ(app_events().size(), 2u);
  subscribe_live_deep_links(shell);
  std::string id(40, 'q');
  shell.emit(new_url_event, base::json::Ordered::array({"quellon://oauth?request=" + id, "quellon://AUTH"}));

  EXPECT_EQ(app_events(), (Events{{"deep_link", R"({"cold":true,"host":"auth"})"},
                                  {"deep_link", R"({"cold":true,"host":"other"})"},
                                  {"deep_link", R"({"cold":false,"host":"oauth"})"},
                                  {"deep_link", R"({"cold":false,"host":"other"})"}}));
  EXPECT_EQ(take_pending_auth_link(*auth), signin);
  EXPECT_EQ(take_pending_oauth_request(*oauth), id);
}

TEST(DeepLinkState, WithoutRegisteredRecordsTheEventAndRaiseStillHappen) {
  base::testing::TempDir dir;
  base::testing::ScopedEnv data("QUELLON_DATA_DIR", dir.path().string());
  base::testing::ScopedEnv host("QUELLON_SIGNIN_HOST", "signin.test");
  RecordingShell shell;
  shell.add_main(false);
  EventTap events(shell, auth_link_event);
  handle_auth_url(shell, auth_url("link=https%3A%2F%2Fsignin.test%2Fx"));
  EXPECT_EQ(events.all(), std::vector<std::string>{R"("https://signin.test/x")"});
  EXPECT_TRUE(shell.window("main")->visible);
}

TEST(DeepLinkArguments, PicksTheLinksOfOurSchemeFromTheCommandLine) {
  EXPECT_EQ(deep_link_arguments({"--headless", "quellon://auth?link=x", "QUELLON://oauth", "https://x", "quellonx:y"}),
            (std::vector<std::string>{"quellon://auth?link=x", "QUELLON://oauth"}));
  EXPECT_EQ(arguments_without_links({"--headless", "quellon://auth?link=x", "--bridge-info", "f", "QUELLON://oauth"}),
            (std::vector<std::string>{"--headless", "--bridge-info", "f"}));
}

}  // namespace
}  // namespace app

namespace app {
namespace {

TEST(DeepLinkInbox, KeepsForwardedLinksUntilTheSetUpHookIsReadyThenDeliversInOrder) {
  base::testing::TempDir dir;
  base::testing::ScopedEnv data("QUELLON_DATA_DIR", dir.path().string());
  testing::RecordingShell shell;
  DeepLinkInbox inbox;
  std::vector<std::string> seen;
  shell.listen(new_url_event, [&](const std::string&, const base::json::Ordered& payload) {
    seen.push_back(base::json::dump_compact(payload));
  });
  // Forwarded before the loop runs and before the hook subscribed.
  inbox.receive({"quellon://a"});
  inbox.receive({});
  shell.on_run_event([&](shell::RunEvent event) {
    if (event != shell::RunEvent::ready) return;
    inbox.attach(shell, [&] { seen.push_back("reopen"); });
    inbox.receive({"quellon://b", "quellon://c"});
    shell.post([&] { shell.shell::Shell::request_exit(0); });
  });
  EXPECT_EQ(shell.run(), 0);
  EXPECT_EQ(seen, (std::vector<std::string>{R"(["quellon://a"])", "reopen", R"(["quellon://b","quellon://c"])"}));
}

}  // namespace
}  // namespace app
