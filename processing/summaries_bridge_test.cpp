// The summary, title, refinement, notification and local pipeline commands
// through the loopback bridge: the real program `quellon` with the real
// processing program against the stand-in services; the desktop notice with
// the headless shell's window state.
#include <csignal>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/test_http.hpp"
#include "app/test_program.hpp"
#include "app/test_running.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"
#include "shell/headless.hpp"
#include "store/settings.hpp"
#include "tests/standins/standin_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::testing::http_request;
using app::testing::ipc_headers;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using ::testing::StartsWith;
using Json = base::json::Ordered;

fs::path bin(const char* name) {
  const char* dir = std::getenv("QUELLON_BIN_DIR");
  return fs::path(dir ? dir : QUELLON_BIN_DIR) / name;
}

std::string fixture(const char* key) { return standins::meeting_fixture()[key].get<std::string>(); }

class Program : public app::testing::Program {
 public:
  Program(const std::string& services, const std::string& webhook) {
    {
      // The webhook is a setting: stored before the program starts.
      ScopedEnv data_env{"QUELLON_DATA_DIR", data().string()};
      ScopedEnv root{"QUELLON_DEV_ROOT", (dir / "root").string()};
      if (!store::update_settings([&](store::AppSettings& s) { s.slack_webhook_url = webhook; }).ok())
        throw std::runtime_error("settings");
    }
    auto o = app::testing::program_options(dir.path());
    o.env["SLACK_WEBHOOK_URL"] = std::nullopt;
    o.env["QUELLON_PROCESSING_URL"] = services;
    o.env["QUELLON_BACKEND_URL"] = services;
    o.env["QUELLON_APP_TOKEN"] = "test-token-0123";
    o.env["QUELLON_TEST_CLI_BINARY"] = bin("quellon-cli").string();
    o.env["QUELLON_TEST_CLI_POLL_MS"] = "10";
    start(bin("quellon"), o);
  }
};

Json parsed(const app::testing::HttpReply& reply) {
  auto value = base::json::parse(reply.body);
  EXPECT_TRUE(value) << reply.body;
  return value ? *value : Json();
}

TEST(SummariesOverTheBridge, SummaryTitleRefinementAndSlack) {
  standins::Standin standin;
  Program program(standin.base_url(), standin.base_url() + "/slack/webhook");
  const fs::path transcript = program.output() / "transcript_20240101_100000.txt";
  base::testing::write(transcript, fixture("transcript"));

  auto reply = program.call("summarize_transcript",
                            {{"transcriptPath", transcript.string()}, {"speakerMapJson", ""}, {"participants", ""}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json summary = parsed(reply);
  EXPECT_EQ(summary.begin().key(), "summary");
  EXPECT_EQ(summary["summary"], fixture("summary_markdown"));
  EXPECT_EQ(fs::path(summary["summary_path"].get<std::string>()).parent_path(), program.output());

  reply = program.call("generate_meeting_title", {{"summary", summary["summary"]}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(parsed(reply), fixture("title"));

  reply = program.call("refine_transcript", {{"transcript", "SPEAKER_00: はい"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(parsed(reply), "SPEAKER_00: はい");

  reply = program.call("send_notification",
                       {{"summary", summary["summary"]}, {"audioPath", "/unused.wav"}, {"meetingTitle", "定例"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "null");
  auto posts = standin.requests("POST /slack/webhook");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["body"]["json"]["text"].get<std::string>().rfind("*定例*\n\n", 0), 0u);
  for (const auto& entry : fs::directory_iterator(program.output()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("_tmp_notify")) << entry.path();

  // A blank transcript: the message, no child.
  base::testing::write(program.output() / "blank.txt", "\n");
  reply = program.call("summarize_transcript", {{"transcriptPath", (program.output() / "blank.txt").string()},
                                                {"speakerMapJson", ""},
                                                {"participants", ""}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_THAT(parsed(reply).get<std::string>(), StartsWith("文字起こしが空です。"));
  EXPECT_EQ(standin.requests("POST /summarize").size(), 1u);

  // Arguments are checked before anything runs.
  EXPECT_EQ(program.call("summarize_transcript", {{"transcriptPath", transcript.string()}}).status, 400);
  EXPECT_EQ(program.call("send_notification", {{"summary", "x"}}).status, 400);
  EXPECT_EQ(program.call("generate_meeting_title", {{"summary", 1}}).status, 400);
  EXPECT_EQ(program.call("process_meeting", {{"audioPath", "/x.wav"}}).status, 400);
}

TEST(SummariesOverTheBridge, ASpokenMeetingIsProcessedLocally) {
  standins::Standin standin;
  Program program(standin.base_url(), "");
  const fs::path wav = program.dir / "rec" / "meeting.wav";
  fs::create_directories(wav.parent_path());
  ASSERT_TRUE(standins::write_meeting_speech_wav(wav).ok());

  auto reply = program.call("process_meeting", {{"audioPath", wav.string()}, {"participants", "佐藤"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json result = parsed(reply);
  std::vector<std::string> keys;
  for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"transcript", "summary", "transcript_path", "summary_path"}));
  EXPECT_EQ(result["transcript"], fixture("transcript"));
  EXPECT_EQ(result["summary"], fixture("summary_markdown"));
  EXPECT_TRUE(fs::exists(program.data() / "process_debug.log"));
}

// ---- the desktop notice at the end of processing -----------------------------------------------

TEST(FinishNoticeOverTheBridge, ShownOnlyWhenTheUserIsNotLookingAtTheMainWindow) {
  TempDir runtime_dir;
  ScopedEnv runtime{"XDG_RUNTIME_DIR", runtime_dir.path().string()};
  app::testing::Running r;
  ASSERT_TRUE(r.start());
  auto& shell = dynamic_cast<shell::HeadlessShell&>(r.app.shell());
  // A desktop that shows every notification; the shell keeps what it was asked to show.
  shell.set_desktop_notifier([](const shell::Notification&) { return base::ok_status(); });
  auto call = [&](const char* kind, int items) {
    return http_request(r.port, "POST", "/ipc/notify_meeting_finished", ipc_headers(r.port, r.secret),
                        base::json::dump_compact(Json{{"title", " 定例 "}, {"kind", kind}, {"actionItems", items}}));
  };

  r.on_main([&] { ASSERT_TRUE(shell.focus_window("main").ok()); });
  for (const char* kind : {"done", "summary_failed", "failed"}) EXPECT_EQ(call(kind, 1).status, 200);
  EXPECT_TRUE(shell.notifications().empty());

  r.on_main([&] { ASSERT_TRUE(shell.hide_window("main").ok()); });
  EXPECT_EQ(call("done", 2).status, 200);
  EXPECT_EQ(call("Done", 0).status, 200);
  auto shown = shell.notifications();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "議事録ができました");
  EXPECT_EQ(shown[0].body, "「定例」— アクションアイテム 2 件");
  EXPECT_EQ(shown[1].title, "議事録を作れませんでした");

  EXPECT_EQ(call("done", -1).status, 400);
  EXPECT_EQ(r.stop(), 0);
}

}  // namespace
