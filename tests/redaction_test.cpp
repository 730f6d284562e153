// Every writer of something kept for later reading hides the secrets it is
// given, each with its own mark: the event logs, the processing children's
// logs, the diagnostic and pending logs, the iCloud client's log and its
// lines on standard error, the journal of the real program's bridge and the
// HTTP client's error texts all go through the one mechanism
// in base/redact.hpp. The logs hide the same secrets: a JSON log the whole
// value that holds one, a text log the secret itself. So do the iCloud
// library's events on their way to the page, which shows the texts.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/test_program.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "base/testing.hpp"
#include "processing/child_log.hpp"
#include "processing/transcribe.hpp"
#include "store/diagnostic_log.hpp"
#include "store/event_log.hpp"
#include "store/secrets.hpp"
#include "store/settings.hpp"
#include "sync/cloudkit.hpp"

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
constexpr const char* id_token = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1c2VyLTQyIn0.c2lnbmF0dXJlLXBhcnQ";
constexpr const char* slack_webhook = "https://hooks.slack.com/services/T9/B9/notconfigured";

std::string quellon() {
  const char* bin = std::getenv("QUELLON_BIN_DIR");
  return std::string(bin ? bin : ".") + "/quellon";
}

std::string last_line(const fs::path& file) {
  std::string text = base::testing::read(file);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const auto cut = text.rfind('\n');
  return cut == std::string::npos ? text : text.substr(cut + 1);
}

// How one writer keeps a text, or a call's arguments, and the mark it puts
// in a secret's place: in a text only for the secret itself, or for the
// whole JSON value that holds it.
struct Writer {
  std::string name;
  std::string mark;
  bool cuts_out;
  std::function<std::string(const std::string& text)> text;
  std::function<std::string(const Json& args)> args;
};

struct Case {
  const char* what;
  std::string secret;  // empty: nothing in it is secret
  bool as_argument;    // under a key of a call's arguments instead of in a text
  std::set<std::string> writers;
};

// The real program with the same secrets as the test, its bridge keeping
// the journal of what the pages pass.
struct JournalProgram {
  app::testing::Program program;

  explicit JournalProgram(const fs::path& settings_file) {
    fs::create_directories(program.data());
    fs::copy_file(settings_file, program.data() / "settings.json");
    auto options = app::testing::program_options(program.dir.path());
    options.env["QUELLON_APP_TOKEN"] = app_token;
    options.env["SLACK_WEBHOOK_URL"] = env_webhook;
    program.start(quellon(), options);
  }
  // The arguments of one call as the journal keeps them.
  std::string journaled(const Json& args) {
    EXPECT_EQ(program.call("get_data_dir", args).status, 200);
    auto journal = app::testing::http_request(program.port, "GET", "/test/journal",
                                              app::testing::ipc_headers(program.port, program.secret));
    auto entries = base::json::parse(journal.body);
    if (!entries || !entries->is_array() || entries->empty()) return "(no journal: " + journal.body + ")";
    return entries->back()["args"].dump();
  }
};

// Runs blocking work at once and no timer: the iCloud client's start-up
// and one drain, and nothing after.
struct AtOnce : icloud::Scheduler {
  void after(std::chrono::nanoseconds, std::function<void()>) override {}
  void blocking(std::function<void()> work) override { work(); }
};

// The message the page is given for an error event of the iCloud library
// whose message is `text`.
std::string icloud_error_shown(const std::string& text) {
  const std::string drained =
      Json::array({Json{{"event", "error"}, {"code", "poll_failed"}, {"message", text}}}).dump();
  auto left = std::make_shared<bool>(true);
  icloud::Library lib;
  lib.init = [] { return 0; };
  lib.drain_events = [drained, left]() -> char* {
    return std::exchange(*left, false) ? ::strdup(drained.c_str()) : nullptr;
  };
  lib.free_string = [](char* s) { std::free(s); };
  lib.upload_dictionary = [](const char*) { return 0; };
  AtOnce scheduler;
  icloud::Client client(scheduler, [lib] { return base::Result<icloud::Library>(lib); });
  std::string shown = "(not emitted)";
  client.set_emitter([&shown](const std::string& event, const Json& payload) -> base::Status<> {
    if (event == "cloudkit-error") shown = payload.value("message", "(no message)");
    return base::ok_status();
  });
  ::testing::internal::CaptureStderr();
  client.start();
  (void)::testing::internal::GetCapturedStderr();
  return shown;
}

TEST(Redaction, EveryWriterHidesWhatItKnowsWithItsOwnMark) {
  base::testing::TempDir root;
  ScopedEnv dev("QUELLON_DEV_ROOT", root.path().string());
  ScopedEnv data("QUELLON_DATA_DIR", (root / "data").string());
  ScopedEnv token("QUELLON_APP_TOKEN", app_token);
  ScopedEnv webhook("SLACK_WEBHOOK_URL", env_webhook);
  ScopedEnv home("HOME", (root / "home").string());
  store::AppSettings settings = store::first_run_settings();
  settings.slack_webhook_url = settings_webhook;
  ASSERT_TRUE(store::write_settings(settings));
  ASSERT_TRUE(store::install_diagnostic_log({.file_name = "quellon.log"}).ok());
  JournalProgram journal(root / "data" / "settings.json");

  const fs::path folder = root / "data";
  const Writer writers[] = {
      {"event log", "[redacted]", false,
       [&](const std::string& text) {
         store::log_naming_event("redaction", text);
         return last_line(folder / store::naming_events_file);
       },
       [&](const Json& args) {
         store::log_naming_event("redaction", args.dump());
         return last_line(folder / store::naming_events_file);
       }},
      {"child log", "[redacted]", true,
       [](const std::string& text) {
         const auto log = processing::persist_subprocess_log("meeting.wav", "", "exit status: 1", text, "");
         return log ? base::testing::read(*log) : std::string("(not written)");
       },
       nullptr},
      {"latest child log", "[redacted]", true,
       [&](const std::string& text) {
         (void)processing::persist_subprocess_log("meeting.wav", "", "exit status: 1", "", text);
         return base::testing::read(folder / "process_debug.log");
       },
       nullptr},
      {"diagnostic log", "[redacted]", true,
       [&](const std::string& text) {
         base::log::warn(text);
         return last_line(folder / "logs" / "quellon.log");
       },
       nullptr},
      {"pending log", "[redacted]", true,
       [&](const std::string& text) {
         processing::log_offline_pending("meeting.wav", text);
         return last_line(folder / "pending_debug.log");
       },
       nullptr},
      {"iCloud log", "[redacted]", true,
       [](const std::string& text) {
         ::testing::internal::CaptureStderr();
         icloud::log_to_file(text);
         (void)::testing::internal::GetCapturedStderr();
         return last_line(icloud::log_path());
       },
       nullptr},
      {"iCloud log's standard error line", "[redacted]", true,
       [](const std::string& text) {
         ::testing::internal::CaptureStderr();
         icloud::log_to_file(text);
         return ::testing::internal::GetCapturedStderr();
       },
       nullptr},
      {"iCloud event to the page", "[redacted]", true, icloud_error_shown, nullptr},
      {"bridge journal", "[redacted]", false,
       [&](const std::string& text) { return journal.journaled(Json{{"note", text}}); },
       [&](const Json& args) { return journal.journaled(args); }},
      {"HTTP error text", "(redacted)", true,
       [](const std::string& text) {
         base::http::Request request = base::http::get("http://127.0.0.1:9/x");
         request.headers = {{"X-App-Token", app_token}, {"Authorization", std::string("Bearer ") + bearer}};
         return base::http::redact_request_secrets(request, text);
       },
       nullptr},
  };
  const std::set<std::string> logs_and_page = {"event log",      "child log",   "latest child log",
                                               "diagnostic log", "pending log", "iCloud log",
                                               "iCloud log's standard error line", "iCloud event to the page",
                                               "bridge journal"};
  std::set<std::string> everything = logs_and_page;
  everything.insert("HTTP error text");
  const Case cases[] = {
      {"the application token", app_token, false, everything},
      {"the environment's Slack webhook", env_webhook, false, logs_and_page},
      {"the settings' Slack webhook", settings_webhook, false, logs_and_page},
      {"an ID token in text", id_token, false, logs_and_page},
      {"a Slack webhook nobody configured", slack_webhook, false, logs_and_page},
      {"a request's bearer token", bearer, false, {"HTTP error text"}},
      {"a value under a secret-looking key", "value-of-a-key-0042", true, {"event log", "bridge journal"}},
      {"nothing secret", "", false, everything},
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
        if (!c.as_argument) {
          EXPECT_THAT(out, HasSubstr("sent nothing to hide away"));
        }
        EXPECT_THAT(out, Not(HasSubstr(w.mark)));
      } else {
        EXPECT_THAT(out, Not(HasSubstr(c.secret)));
        EXPECT_THAT(out, HasSubstr(w.mark));
        // A text keeps the rest of its line.
        if (w.cuts_out && !c.as_argument) {
          EXPECT_THAT(out, HasSubstr("sent " + w.mark + " away"));
        }
      }
    }
  }
  base::log::set_receiver(nullptr);
}

// In a text only the secret goes: an ID token up to the end of its
// signature, a Slack webhook up to the end of its address, and a known value
// only when it has at least four characters.
TEST(Redaction, ATextLosesTheSecretAndKeepsTheRest) {
  base::testing::TempDir root;
  ScopedEnv dev("QUELLON_DEV_ROOT", root.path().string());
  ScopedEnv data("QUELLON_DATA_DIR", (root / "data").string());
  ScopedEnv webhook("SLACK_WEBHOOK_URL", std::nullopt);
  struct Row {
    const char* app_token;
    std::string text;
    std::string shown;
  };
  const Row rows[] = {
      {"", std::string("Authorization: Bearer ") + id_token + ".", "Authorization: Bearer [redacted]."},
      {"", std::string("token=") + id_token + "&next=1", "token=[redacted]&next=1"},
      {"", "eyJ.only-a-start, eyJhbGci.eyJzdWIi without a second dot", "eyJ.only-a-start, eyJhbGci.eyJzdWIi without a second dot"},
      {"", std::string("url=\"") + slack_webhook + "\", status 404", "url=\"[redacted]\", status 404"},
      {"", std::string("posting to <") + slack_webhook + "> failed", "posting to <[redacted]> failed"},
      {"", "two: https://hooks.slack.com/a and http://hooks.slack.com/b", "two: [redacted] and [redacted]"},
      {"", "https://hooks.example/services/T/B/x stays", "https://hooks.example/services/T/B/x stays"},
      {"abc", "the abc of it", "the abc of it"},
      {"abcd", "the abcd of it", "the [redacted] of it"},
      {"鍵の値", "秘密は鍵の値です", "秘密は鍵の値です"},
      {"鍵の値四", "秘密は鍵の値四です", "秘密は[redacted]です"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    ScopedEnv token("QUELLON_APP_TOKEN", row.app_token);
    EXPECT_EQ(store::redact_known_secrets(row.text), row.shown);
  }
}

// A Slack webhook however it is written down: the host in any case, its dots
// percent-encoded, with a final dot, with a port (an empty one too), its "/"
// a backslash, percent-encoded or escaped in a JSON text (once or twice
// over), with or without a scheme. A text loses the address up to where it
// ends (white space, a quote, a bracket, a character beyond ASCII) and keeps
// what follows; a JSON value that holds one is hidden whole. The name alone
// is no address.
TEST(Redaction, EverySpellingOfASlackWebhookIsHiddenAndTheTextAfterItStays) {
  base::testing::TempDir root;
  ScopedEnv dev("QUELLON_DEV_ROOT", root.path().string());
  ScopedEnv data("QUELLON_DATA_DIR", (root / "data").string());
  ScopedEnv token("QUELLON_APP_TOKEN", "");
  ScopedEnv webhook("SLACK_WEBHOOK_URL", std::nullopt);
  struct Row {
    const char* what;
    std::string text;
    std::string shown;  // the text as a text log keeps it
  };
  const Row rows[] = {
      {"upper case", "POST HTTPS://HOOKS.SLACK.COM/SERVICES/T1/B1/UPPER failed", "POST [redacted] failed"},
      {"a port", "POST https://hooks.slack.com:443/services/T1/B1/port failed", "POST [redacted] failed"},
      {"%2F", "url=https%3A%2F%2Fhooks.slack.com%2Fservices%2FT1%2FB1%2Fenc&next=1", "url=[redacted]&next=1"},
      {"%2f", "url=https%3a%2f%2fhooks.slack.com%2fservices%2fT1%2fB1%2fenc&next=1", "url=[redacted]&next=1"},
      {"%2F and an encoded port", "u=https%3A%2F%2Fhooks.slack.com%3A443%2Fservices%2FT1%2FB1%2Fenc x",
       "u=[redacted] x"},
      {"\\/", R"({"url":"https:\/\/hooks.slack.com\/services\/T1\/B1\/esc","n":1})", R"({"url":"[redacted]","n":1})"},
      {"no scheme", "to hooks.slack.com/services/T1/B1/bare failed", "to [redacted] failed"},
      {"no scheme, \\/", R"(to hooks.slack.com\/services\/T1\/B1\/bare\nnext)", R"(to [redacted]\nnext)"},
      {"a Japanese full stop after it", "https://hooks.slack.com/services/T1/B1/hook。送信しました",
       "[redacted]。送信しました"},
      {"a Japanese particle after it",
       "https://hooks.slack.com/services/T1/B1/hookを送信できませんでした (HTTP 404)",
       "[redacted]を送信できませんでした (HTTP 404)"},
      {"a final dot", "POST https://hooks.slack.com./services/T1/B1/dot failed", "POST [redacted] failed"},
      {"an empty port", "POST https://hooks.slack.com:/services/T1/B1/port failed", "POST [redacted] failed"},
      {"%2E dots", "url=https%3A%2F%2Fhooks%2Eslack%2Ecom%2Fservices%2FT1%2FB1%2Fenc&next=1", "url=[redacted]&next=1"},
      {"%2e dots, plain slashes", "POST https://hooks%2eslack%2ecom/services/T1/B1/enc failed", "POST [redacted] failed"},
      {"backslashes", R"(to hooks.slack.com\services\T1\B1\back failed)", "to [redacted] failed"},
      {"backslashes with a scheme", R"(to https:\\hooks.slack.com\services\T1\B1\back failed)", "to [redacted] failed"},
      {"\\\\/", R"({"url":"https:\\/\\/hooks.slack.com\\/services\\/T1\\/B1\\/esc","n":1})",
       R"({"url":"[redacted]","n":1})"},
      {"\\u002F", R"({"url":"https:\u002F\u002Fhooks.slack.com\u002Fservices\u002FT1\u002FB1\u002Fesc","n":1})",
       R"({"url":"[redacted]","n":1})"},
      {"\\u002f, no scheme", R"(to hooks.slack.com\u002fservices\u002fT1\u002fB1\u002fesc\nnext)", R"(to [redacted]\nnext)"},
      {"%252F", "u=https%253A%252F%252Fhooks.slack.com%252Fservices%252FT1%252FB1%252Fenc&next=1", "u=[redacted]&next=1"},
      {"%252f and a twice encoded port", "u=https%253a%252f%252fhooks.slack.com%253A443%252fservices%252fT1 x",
       "u=[redacted] x"},
      {"in brackets", "(https://hooks.slack.com/services/T1/B1/hook)", "([redacted])"},
      {"in square brackets", "[https://hooks.slack.com/services/T1/B1/hook] sent", "[[redacted]] sent"},
      {"the name alone", "hooks.slack.com is down.", "hooks.slack.com is down."},
      {"another host ending so", "https://myhooks.slack.com/services/x", "https://myhooks.slack.com/services/x"},
      {"another host starting so", "https://hooks.slack.com.example/x", "https://hooks.slack.com.example/x"},
      {"another host starting so, %2E dots", "https://hooks%2Eslack%2Ecom%2Eexample/x",
       "https://hooks%2Eslack%2Ecom%2Eexample/x"},
      {"the name ending a sentence", "it was hooks.slack.com. Then", "it was hooks.slack.com. Then"},
      {"the name before a colon", "hooks.slack.com: down", "hooks.slack.com: down"},
      {"the name ending an escaped line", R"(down: hooks.slack.com\nnext)", R"(down: hooks.slack.com\nnext)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(store::redact_known_secrets(row.text), row.shown);
    const Json logged = store::redact_secrets(Json{{"note", row.text}, {"n", 1}});
    EXPECT_EQ(logged["note"], row.shown == row.text ? row.text : "[redacted]");
    EXPECT_EQ(logged["n"], 1);
  }
}

}  // namespace
