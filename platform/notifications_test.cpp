// Desktop notifications against a stand-in server on a private bus: what the
// body carries reaches a server that reads markup as text, a plain server
// unchanged, and a server that never answers holds the caller only for the
// call's own bound.
#include "platform/notifications.hpp"

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "platform/testing/fake_logind.hpp"
#include "platform/testing/fake_notifications.hpp"

namespace platform::notifications {
namespace {

using namespace std::chrono_literals;
using testing::FakeNotifications;

TEST(Notifications, TheBodyIsTextForAMarkupServerAndUnchangedForAPlainOne) {
  struct Case {
    const char* title;
    const char* escaped;  // as a markup server receives it
  };
  const Case cases[] = {
      {"定例会議", "定例会議"},
      {"<b>太字</b><a href=\"https://example.invalid/\">リンク</a>",
       "&lt;b&gt;太字&lt;/b&gt;&lt;a href=\"https://example.invalid/\"&gt;リンク&lt;/a&gt;"},
      {"<img src=\"file:///etc/passwd\">", "&lt;img src=\"file:///etc/passwd\"&gt;"},
      {"A & B &amp; C", "A &amp; B &amp;amp; C"},
  };
  for (auto mode : {FakeNotifications::Mode::markup, FakeNotifications::Mode::plain}) {
    const bool markup = mode == FakeNotifications::Mode::markup;
    SCOPED_TRACE(markup ? "markup server" : "plain server");
    testing::Bus bus;
    base::testing::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
    FakeNotifications server(bus.address(), mode);
    ASSERT_TRUE(server.owns_name());
    for (const auto& c : cases) {
      auto shown = show("Quellon", "議事録ができました", std::string("「") + c.title + "」");
      ASSERT_TRUE(shown.ok()) << shown.error();
    }
    auto received = server.shown();
    ASSERT_EQ(received.size(), std::size(cases));
    for (std::size_t i = 0; i < received.size(); ++i) {
      SCOPED_TRACE(cases[i].title);
      EXPECT_EQ(received[i].app, "Quellon");
      // The summary is never markup.
      EXPECT_EQ(received[i].summary, "議事録ができました");
      EXPECT_EQ(received[i].body, std::string("「") + (markup ? cases[i].escaped : cases[i].title) + "」");
    }
  }
}

TEST(Notifications, ASilentServerOrNoneIsAnErrorWithinTheBound) {
  // Declared before the bus: a call that outlives the test's wait ends when
  // the bus goes, so a failure is not waited out.
  std::future<base::Status<>> asked;
  testing::Bus bus;
  base::testing::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
  // Without a server the call ends after the steps that come before any
  // question to a server (the connection, one question to the bus): their
  // time on this machine.
  const auto began = std::chrono::steady_clock::now();
  auto nobody = show("Quellon", "議事録ができました", "定例会議");
  const auto beside = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(nobody.ok());
  EXPECT_NE(nobody.error().find("no notification server"), std::string::npos) << nobody.error();

  FakeNotifications server(bus.address(), FakeNotifications::Mode::silent);
  ASSERT_TRUE(server.owns_name());
  // The bound covers every question together: the call ends although the
  // server takes each one and answers none, with its bound and not with the
  // bus library's own 25 s for a call.
  constexpr auto bound = 300ms;
  // The time allowed past the bound: what the steps before any question took
  // beside, scaled up, but never so much that a call ending on a bound ten
  // times the one it was given (3 s) would pass.
  const auto slack = base::testing::prompt_limit(beside, 2s);
  const auto limit = bound + slack;
  const auto asked_at = std::chrono::steady_clock::now();
  asked = std::async(std::launch::async, [&] { return show("Quellon", "議事録ができました", "定例会議", bound); });
  const auto ended = asked.wait_for(limit);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked_at);
  const auto beside_ms = std::chrono::duration_cast<std::chrono::milliseconds>(beside);
  ASSERT_EQ(ended, std::future_status::ready)
      << "no end within " << limit.count() << " ms: the bound given is " << bound.count()
      << " ms, the steps before any question took " << beside_ms.count() << " ms";
  EXPECT_LE(took, limit) << "ended after " << took.count() << " ms: the bound given is " << bound.count()
                         << " ms, the steps before any question took " << beside_ms.count() << " ms";
  auto silent = asked.get();
  EXPECT_FALSE(silent.ok());
  EXPECT_GE(server.calls(), 1u);
  EXPECT_TRUE(server.shown().empty());
}

}  // namespace
}  // namespace platform::notifications
