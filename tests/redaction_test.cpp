// Every writer of something kept for later reading hides the secrets it is
// given, each with its own mark: the event logs, the processing children's
// logs, the diagnostic log, the bridge's journal and the HTTP client's error
// texts all go through the one mechanism in base/redact.hpp.
#include <functional>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http.hpp"
#include "base/log.hpp"
#include "base/testing.hpp"
#include "processing/child_log.hpp"
#include "shell/bridge.hpp"
#include "store/diagnostic_log.hpp"
#include "store/event_log.hpp"
#include "store/settings.hpp"

namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using Json = base::json::Ordered;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* app_token = "app-token-0123456789";
constexpr const char* env_webhook = "https://hooks.example/T0/B0/fromenvironment";
constexpr const char* settings_webhook = "https://hooks.example/T1/B1/fromsettings";
constexpr const char* bearer = "bearer-secret-0077";

std::string last_line(const fs::path& file) {
  std::string text = base::testing::read(file);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto cut = text.rfind('\n');
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

// How one writer keeps a text, or a call's arguments, and the mark it puts
// in a secret's place.
struct Writer {
  std::string name;
  std::string mark;
  std::function<std::string(const std::string& text)> text;
  std::function<std::string(const Json& args)> args;
};

struct Case {
  const char* what;
  std::string secret;  // empty: nothing in it is secret
  bool as_argument;    // under a key of a call's arguments instead of in a text
  std::set<std::string> writers;
};

TEST(Redaction, EveryWriterHidesWhatItKnowsWithItsOwnMark) {
  base::testing::TempDir root;
  ScopedEnv dev("QUELLON_DEV_ROOT", root.path().string());
  ScopedEnv data("QUELLON_DATA_DIR", (root / "data").string());
  ScopedEnv token("QUELLON_APP_TOKEN", app_token);
  ScopedEnv webhook("SLACK_WEBHOOK_URL", env_webhook);
  store::AppSettings settings = store::first_run_settings();
  settings.slack_webhook_url = settings_webhook;
  ASSERT_TRUE(store::write_settings(settings));
  ASSERT_TRUE(store::install_diagnostic_log({.file_name = "quellon.log"}).ok());

  const fs::path folder = root / "data";
  const Writer writers[] = {
      {"event log", "[redacted]",
       [&](const std::string& text) {
         store::log_naming_event("redaction", text);
         return last_line(folder / store::naming_events_file);
       },
       [&](const Json& args) {
         store::log_naming_event("redaction", args.dump());
         return last_line(folder / store::naming_events_file);
       }},
      {"child log", "[redacted]",
       [](const std::string& text) {
         const auto log = processing::persist_subprocess_log("meeting.wav", "", "exit status: 1", text, "");
         return log ? base::testing::read(*log) : std::string("(not written)");
       },
       nullptr},
      {"diagnostic log", "[redacted]",
       [&](const std::string& text) {
         base::log::warn(text);
         return last_line(folder / "logs" / "quellon.log");
       },
       nullptr},
      {"bridge journal", "[redacted]", nullptr, [](const Json& args) { return shell::redact_secrets(args).dump(); }},
      {"HTTP error text", "(redacted)",
       [](const std::string& text) {
         base::http::Request request = base::http::get("http://127.0.0.1:9/x");
         request.headers = {{"X-App-Token", app_token}, {"Authorization", std::string("Bearer ") + bearer}};
         return base::http::redact_request_secrets(request, text);
       },
       nullptr},
  };
  const std::set<std::string> text_logs = {"event log", "child log", "diagnostic log"};
  const Case cases[] = {
      {"the application token", app_token, false, {"event log", "child log", "diagnostic log", "HTTP error text"}},
      {"the environment's Slack webhook", env_webhook, false, text_logs},
      {"the settings' Slack webhook", settings_webhook, false, text_logs},
      {"a request's bearer token", bearer, false, {"HTTP error text"}},
      {"a value under a secret-looking key", "value-of-a-key-0042", true, {"event log", "bridge journal"}},
      {"nothing secret", "", false, {"event log", "child log", "diagnostic log", "HTTP error text"}},
      {"nothing secret in arguments", "", true, {"event log", "bridge journal"}},
  };
  for (const Case& c : cases) {
    for (const Writer& w : writers) {
      if (!c.writers.contains(w.name)) continue;
      SCOPED_TRACE(std::string(c.what) + " in the " + w.name);
      const std::string shown = c.secret.empty() ? "nothing to hide" : c.secret;
      std::string out;
      if (c.as_argument) {
        ASSERT_TRUE(w.args);
        Json args{{"note", "kept"}};
        if (!c.secret.empty()) args["apiKey"] = c.secret;
        out = w.args(args);
        EXPECT_THAT(out, HasSubstr("kept"));
      } else {
        ASSERT_TRUE(w.text);
        out = w.text("sent " + shown + " away");
      }
      if (c.secret.empty()) {
        if (!c.as_argument) EXPECT_THAT(out, HasSubstr("sent nothing to hide away"));
        EXPECT_THAT(out, Not(HasSubstr(w.mark)));
      } else {
        EXPECT_THAT(out, Not(HasSubstr(c.secret)));
        EXPECT_THAT(out, HasSubstr(w.mark));
      }
    }
  }
  base::log::set_receiver(nullptr);
}

}  // namespace
