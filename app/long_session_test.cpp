// The real `quellon` in browser mode over a long session: its memory does not
// grow with the number or the size of the calls it answers, and questions
// left open hold none of its workers.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/test_events.hpp"
#include "app/test_http.hpp"
#include "app/test_program.hpp"
#include "base/json.hpp"
#include "base/testing.hpp"
#include "platform/testing/fake_logind.hpp"
#include "platform/testing/fake_notifications.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
using Json = base::json::Ordered;

std::string quellon() {
  const char* bin = std::getenv("QUELLON_BIN_DIR");
  return std::string(bin ? bin : ".") + "/quellon";
}

// The resident set of `pid` in KiB, from /proc.
long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A program without a notification server (no session bus at all), so a
// notice is refused at once rather than shown.
base::SpawnOptions quiet_options(testing::Program& program) {
  auto options = testing::program_options(program.dir.path());
  options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (program.dir / "no-bus").string();
  return options;
}

Json meeting_list(std::size_t meetings, std::size_t title_bytes) {
  Json list = Json::array();
  for (std::size_t i = 0; i < meetings; ++i) {
    Json m = Json::object();
    m["id"] = fmt::format("m{}", i);
    m["title"] = fmt::format("定例会議 {} ", i) + std::string(title_bytes, 'x');
    m["date"] = "2026-01-01T10:00:00Z";
    m["duration"] = "30:00";
    m["status"] = "done";
    m["audioPath"] = "";
    m["participants"] = Json::array();
    list.push_back(std::move(m));
  }
  return Json{{"meetings", std::move(list)}};
}

// Every row runs its call past the count the journal used to keep (2,000):
// the resident set after the row stays within a few MiB of what it was after
// the row's first calls, however much the calls carried.
TEST(LongSession, MemoryDoesNotGrowWithTheNumberOrSizeOfCalls) {
  testing::Program program;
  program.start(quellon(), quiet_options(program));
  // Notices are shown only while the main window is not in front: the
  // recording bar takes the focus.
  ASSERT_EQ(program.call("open_mini_recording").status, 200);
  const std::string long_text(48 * 1024, 'a');
  struct Row {
    const char* name;
    std::string command;
    Json args;
    int calls;
    int warm_up;
  };
  const Row rows[] = {
      {"the page saves a list of a few MB", "save_meetings", meeting_list(3000, 600), 24, 4},
      {"a link with a long address", "plugin:opener|open_url",
       Json{{"url", "https://example.invalid/?q=" + long_text}}, 2100, 200},
      {"a message with no page to show it", "plugin:dialog|message", Json{{"message", long_text}}, 2100, 200},
      {"a finished meeting's notice", "notify_meeting_finished",
       Json{{"title", long_text}, {"kind", "done"}, {"actionItems", 1}}, 2100, 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string body = base::json::dump_compact(row.args);
    long after_warm_up = 0;
    for (int i = 0; i < row.calls; ++i) {
      if (i == row.warm_up) after_warm_up = rss_kib(program.child->pid());
      auto reply = testing::http_request(program.port, "POST", "/ipc/" + row.command,
                                         testing::ipc_headers(program.port, program.secret), body);
      ASSERT_NE(reply.status, 0) << "call " << i;
      ASSERT_NE(reply.status, 404) << reply.body;
    }
    const long after = rss_kib(program.child->pid());
    ASSERT_GT(after_warm_up, 0);
    EXPECT_LE(after - after_warm_up, 8 * 1024) << "RSS " << after_warm_up << " KiB -> " << after << " KiB";
  }
  // The journal kept the latest calls, by name and size.
  auto journal = testing::http_request(program.port, "GET", "/test/journal",
                                       testing::ipc_headers(program.port, program.secret));
  ASSERT_EQ(journal.status, 200);
  auto entries = base::json::parse(journal.body);
  ASSERT_TRUE(entries && !entries->empty());
  EXPECT_LE(journal.body.size(), std::size_t(2) << 20);
  const Json& last = entries->back();
  EXPECT_EQ(last["command"], "notify_meeting_finished");
  EXPECT_EQ(last["args"]["title"], "[omitted]");
  EXPECT_GT(last["bytes"].get<std::size_t>(), long_text.size());
}

// A window's page on the event socket that is known to receive events.
void join_as(testing::Program& program, testing::EventClient& page, const std::string& window) {
  ASSERT_TRUE(page.join(program.port, program.secret, window));
  // The bridge takes the hello on its own time: until a probe comes back,
  // the page might not be asked yet.
  const bool subscribed = program.eventually([&] {
    auto sent = testing::http_request(program.port, "POST", "/test/emit",
                                      testing::ipc_headers(program.port, program.secret),
                                      base::json::dump_compact(Json{{"event", "probe"}, {"payload", true}, {"to", window}}));
    return sent.status == 200 && !page.wait_for("probe", 200ms).is_null();
  });
  ASSERT_TRUE(subscribed) << "the page of " << window << " was never subscribed";
}

TEST(LongSession, OpenQuestionsHoldNoWorkerAndEachAskerHearsItsAnswer) {
  testing::Program program;
  program.start(quellon(), quiet_options(program));
  // A page holds only so many questions open at once, fewer than a large
  // machine's pool has threads: the questions are shared between two
  // windows' pages.
  ASSERT_EQ(program.call("open_mini_recording").status, 200);
  const std::string windows[] = {"main", "mini-recording"};
  testing::EventClient pages[2];
  for (int w = 0; w < 2; ++w) join_as(program, pages[w], windows[w]);

  const unsigned questions = testing::questions_past_the_pool();
  ASSERT_LE(questions, 2 * max_open_dialogs_per_window) << "more questions than two pages hold open";
  auto window_of = [&](unsigned i) { return windows[i % 2]; };
  std::vector<std::future<testing::HttpReply>> asked;
  for (unsigned i = 0; i < questions; ++i) {
    asked.push_back(std::async(std::launch::async, [&program, i, window = window_of(i)] {
      return testing::http_request(
          program.port, "POST", "/ipc/plugin:dialog|ask", testing::ipc_headers(program.port, program.secret, window),
          base::json::dump_compact(Json{{"message", fmt::format("質問 {}", i)}, {"title", "確認"}}));
    }));
  }
  std::map<std::string, std::uint64_t> ids;  // message -> dialog id
  program.eventually([&] {
    for (auto& page : pages) {
      auto shown = page.wait_for("shell-dialog", 500ms);
      if (shown.is_object()) ids[shown["message"].get<std::string>()] = shown["id"].get<std::uint64_t>();
    }
    return ids.size() >= questions;
  });
  ASSERT_EQ(ids.size(), questions) << "every question reaches its page";

  testing::expect_the_pool_answers_while_asked(program.port, program.secret, asked);

  // Each asker hears the answer given to its own question.
  for (unsigned i = 0; i < questions; ++i) {
    const bool yes = i % 2 == 0;
    auto answered = testing::http_request(
        program.port, "POST", "/ipc/answer_shell_dialog", testing::ipc_headers(program.port, program.secret, window_of(i)),
        base::json::dump_compact(Json{{"id", ids.at(fmt::format("質問 {}", i))}, {"confirmed", yes}}));
    ASSERT_EQ(answered.status, 200) << answered.body;
  }
  testing::expect_alternating_answers(asked);
}

TEST(LongSession, ASilentNotificationServerHoldsNoOtherCall) {
  platform::testing::Bus bus;
  platform::testing::FakeNotifications server(bus.address(), platform::testing::FakeNotifications::Mode::silent);
  ASSERT_TRUE(server.owns_name());
  testing::Program program;
  auto options = testing::program_options(program.dir.path());
  options.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  program.start(quellon(), options);
  testing::expect_a_silent_notification_server_holds_nothing(program.port, program.secret,
                                                             [&] { return server.calls(); });
}

}  // namespace
}  // namespace app
