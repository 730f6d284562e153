// The summary, title, refinement, notification and local pipeline commands
// through the loopback bridge: the real program `quellon` with the real
// processing program against the stand-in services; the desktop notice with
// the headless shell's window state.
#include <csignal>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/test_events.hpp"
#include "app/test_http.hpp"
#include "app/test_program.hpp"
#include "app/test_running.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"
#include "platform/testing/fake_notifications.hpp"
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
  Program(const std::string& services, const std::string& webhook, const std::string& session_bus = "") {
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
    if (!session_bus.empty()) o.env["DBUS_SESSION_BUS_ADDRESS"] = session_bus;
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

// ---- what follows a meeting's summary -----------------------------------------------------------

std::string compact(const Json& value) { return base::json::dump_compact(value); }

// Calls `calls` (command, arguments) on `page`'s socket, numbered from 1 in
// that order, and the answers.
std::map<std::uint64_t, app::testing::SocketReply> on_page(app::testing::EventClient& page,
                                                         const std::vector<std::pair<const char*, Json>>& calls) {
  for (std::size_t i = 0; i < calls.size(); ++i)
    page.send(app::testing::call_message(i + 1, calls[i].first, compact(calls[i].second)));
  return page.replies(calls.size());
}

// The program against the stand-in services (with `scenario`, when given)
// and their Slack webhook, on a session bus whose notification server keeps
// what is shown, and one meeting's transcript and recording in its output
// folder.
struct NoticedMeeting {
  explicit NoticedMeeting(const std::string& scenario = "")
      : server(bus.address(), platform::testing::FakeNotifications::Mode::plain),
        standin({.scenario = scenario}),
        program(standin.base_url(), standin.base_url() + "/slack/webhook", bus.address()),
        transcript(program.output() / "transcript_20240101_100000.txt"),
        wav(program.output() / "meeting_20240101_100000.wav") {}

  void prepare() {
    ASSERT_TRUE(server.owns_name());
    // A finished meeting's desktop notice goes out while the main window is not in front.
    ASSERT_EQ(program.call("open_mini_recording").status, 200);
    base::testing::write(transcript, fixture("transcript"));
    ASSERT_TRUE(standins::write_meeting_speech_wav(wav).ok());
  }

  platform::testing::Bus bus;
  platform::testing::FakeNotifications server;
  standins::Standin standin;
  Program program;
  fs::path transcript;
  fs::path wav;
};

// The title, the Slack notice, the desktop notice and the compression that
// follow a meeting's summary each run once per summary, whichever page asks:
// a page gone after it began some of them, before its release, leaves the
// next page a claim that says which; a call of one already begun is
// answered null at once, sending nothing. The meeting's next summary has
// follow-ups of its own.
TEST(SummariesOverTheBridge, ASummarysFollowUpsRunOnceWhicheverPageAsks) {
  NoticedMeeting meeting;
  ASSERT_NO_FATAL_FAILURE(meeting.prepare());
  auto& [bus, server, standin, program, transcript, wav] = meeting;
  const Json summarize{{"transcriptPath", transcript.string()}, {"speakerMapJson", ""}, {"participants", ""},
                       {"meetingId", "m-1"},                    {"origin", "process"}};
  const Json claim{{"meetingId", "m-1"}, {"step", "summary"}};
  const std::string summary = fixture("summary_markdown");
  const std::pair<const char*, Json> notice{
      "send_notification", {{"summary", summary}, {"audioPath", wav.string()}, {"meetingTitle", "定例"}, {"meetingId", "m-1"}}};
  const std::pair<const char*, Json> title{"generate_meeting_title", {{"summary", summary}, {"meetingId", "m-1"}}};
  const std::pair<const char*, Json> finished{
      "notify_meeting_finished", {{"title", "定例"}, {"kind", "done"}, {"actionItems", 0}, {"meetingId", "m-1"}}};
  const std::pair<const char*, Json> compression{"compress_finished_audio",
                                                 {{"audioPath", wav.string()}, {"meetingId", "m-1"}}};
  const auto slack_posts = [&] { return standin.requests("POST /slack/webhook").size(); };
  const auto title_requests = [&] { return standin.requests("POST /api/meeting-title").size(); };

  ASSERT_EQ(program.call("summarize_transcript", summarize).status, 200);
  // The first page claims the outcome, begins the notice and the title, and
  // goes before its release.
  {
    app::testing::EventClient first;
    ASSERT_TRUE(first.join(program.port, program.secret, "main"));
    auto answers = on_page(first, {{"claim_transcription", claim}, notice, title});
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(compact(answers[1].value["followUps"]), "[]");
    EXPECT_EQ(answers[2].status, 200) << compact(answers[2].value);
    EXPECT_EQ(answers[3].value, fixture("title"));
  }
  EXPECT_EQ(slack_posts(), 1u);
  EXPECT_EQ(title_requests(), 1u);

  // The next page makes the rest, in its own order; the two begun before
  // are answered null, sending nothing.
  app::testing::EventClient next;
  ASSERT_TRUE(next.join(program.port, program.secret, "main"));
  auto answers = on_page(next, {{"claim_transcription", claim}, compression, finished, notice, title,
                                {"release_transcription", claim}, {"claim_transcription", claim}});
  ASSERT_EQ(answers.size(), 7u);
  EXPECT_EQ(compact(answers[1].value["followUps"]), R"(["notice","title"])");
  EXPECT_EQ(answers[1].value["result"]["summary"], summary);
  ASSERT_EQ(answers[2].status, 200) << compact(answers[2].value);
  EXPECT_TRUE(answers[2].value.is_string()) << "the compression ran: " << compact(answers[2].value);
  EXPECT_EQ(answers[3].status, 200) << compact(answers[3].value);
  for (std::uint64_t repeat : {4, 5}) {
    EXPECT_EQ(answers[repeat].status, 200);
    EXPECT_EQ(compact(answers[repeat].value), "null");
  }
  EXPECT_EQ(compact(answers[6].value), "true");
  EXPECT_EQ(compact(answers[7].value), "null") << "a released summary is not claimed again";
  EXPECT_EQ(slack_posts(), 1u);
  EXPECT_EQ(title_requests(), 1u);
  EXPECT_EQ(server.shown().size(), 1u);

  // Released, its marks stay: a page whose own summary answer came after
  // another page took the outcome begins nothing twice.
  answers = on_page(next, {compression, finished, notice, title});
  ASSERT_EQ(answers.size(), 4u);
  for (const auto& [id, answer] : answers) {
    EXPECT_EQ(answer.status, 200) << id;
    EXPECT_EQ(compact(answer.value), "null") << id;
  }
  const std::string listed = program.call("list_transcriptions").body;
  EXPECT_EQ(listed.find(R"("step":"summary")"), std::string::npos) << listed;
  EXPECT_EQ(slack_posts(), 1u);
  EXPECT_EQ(title_requests(), 1u);
  EXPECT_EQ(server.shown().size(), 1u);

  // The meeting's next summary is followed anew.
  ASSERT_EQ(program.call("summarize_transcript", summarize).status, 200);
  answers = on_page(next, {{"claim_transcription", claim}, notice, notice});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(compact(answers[1].value["followUps"]), "[]");
  EXPECT_EQ(slack_posts(), 2u);
  // Without a meeting a notice is no follow-up: sent each time.
  ASSERT_EQ(program.call("send_notification", {{"summary", summary}, {"audioPath", ""}}).status, 200);
  EXPECT_EQ(slack_posts(), 3u);
}

// What follows a failed transcription (its desktop notice, the Slack notice
// of a meeting given up at the pending cap, the iCloud give-up line) runs
// once per transcription outcome, whichever page asks: a page gone before its
// release leaves the next page a claim that says which were begun, and the
// marks of the meeting's summary from before answer none of them.
TEST(SummariesOverTheBridge, AFailedTranscriptionsFollowUpsRunOnceApartFromItsSummarys) {
  // Every upload refused: the transcription fails.
  NoticedMeeting meeting(R"({"routes":{"POST /process_async":[{"status":400,"json":{"error":"x"}}]}})");
  ASSERT_NO_FATAL_FAILURE(meeting.prepare());
  auto& [bus, server, standin, program, transcript, wav] = meeting;
  const Json summary_key{{"meetingId", "m-1"}, {"step", "summary"}};
  const Json transcription_key{{"meetingId", "m-1"}, {"step", "transcription"}};
  const std::pair<const char*, Json> failed{
      "notify_meeting_finished",
      {{"title", "定例"}, {"kind", "failed"}, {"actionItems", 0}, {"meetingId", "m-1"}, {"step", "transcription"}}};
  const std::pair<const char*, Json> slack{"send_notification",
                                           {{"summary", "文字起こしを完了できませんでした。"},
                                            {"audioPath", ""},
                                            {"meetingTitle", "定例"},
                                            {"meetingId", "m-1"},
                                            {"step", "transcription"}}};
  const std::pair<const char*, Json> gave_up{
      "cloudkit_log_react", {{"msg", "gave up (manual retry only): m-1"}, {"meetingId", "m-1"}, {"step", "transcription"}}};
  const auto slack_posts = [&] { return standin.requests("POST /slack/webhook").size(); };
  const auto gave_up_lines = [&] {
    const std::string log = base::testing::read(program.dir / "home" / ".quellon" / "data" / "cloudkit_ffi.log");
    std::size_t n = 0;
    for (auto at = log.find("gave up (manual retry only): m-1"); at != std::string::npos;
         at = log.find("gave up (manual retry only): m-1", at + 1))
      ++n;
    return n;
  };

  // The meeting was summarised, and its desktop notice shown.
  ASSERT_EQ(program.call("summarize_transcript", {{"transcriptPath", transcript.string()},
                                                  {"speakerMapJson", ""},
                                                  {"participants", ""},
                                                  {"meetingId", "m-1"},
                                                  {"origin", "process"}})
                .status,
            200);
  app::testing::EventClient first;
  ASSERT_TRUE(first.join(program.port, program.secret, "main"));
  auto answers = on_page(first, {{"claim_transcription", summary_key},
                                 {"notify_meeting_finished",
                                  {{"title", "定例"}, {"kind", "done"}, {"actionItems", 0}, {"meetingId", "m-1"}}},
                                 {"release_transcription", summary_key}});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(compact(answers[3].value), "true");
  ASSERT_EQ(server.shown().size(), 1u);

  // Its speakers separated again, the transcription fails; the page claims
  // it, begins its notice and its give-up line, and goes before its release.
  const auto transcribed = program.call("transcribe_only", {{"audioPath", wav.string()},
                                                            {"numSpeakers", 2},
                                                            {"altDiarize", true},
                                                            {"meetingId", "m-1"}});
  ASSERT_NE(transcribed.status, 200) << transcribed.body;
  answers = on_page(first, {{"claim_transcription", transcription_key}, failed, gave_up});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_FALSE(answers[1].value.contains("followUps")) << compact(answers[1].value);
  EXPECT_TRUE(answers[1].value.contains("error")) << compact(answers[1].value);
  EXPECT_EQ(answers[2].status, 200) << compact(answers[2].value);
  EXPECT_EQ(answers[3].status, 200) << compact(answers[3].value);
  EXPECT_EQ(server.shown().size(), 2u);
  EXPECT_EQ(server.shown().back().body, "「定例」は処理できませんでした。録音は保存されています。");
  EXPECT_EQ(gave_up_lines(), 1u);

  // The next page sees which were begun; a repeat sends nothing, the Slack
  // notice not begun before goes once, and the marks outlive the release.
  app::testing::EventClient next;
  ASSERT_TRUE(next.join(program.port, program.secret, "main"));
  answers = on_page(next, {{"claim_transcription", transcription_key}, failed, gave_up, slack,
                           {"release_transcription", transcription_key}, failed, slack, gave_up});
  ASSERT_EQ(answers.size(), 8u);
  EXPECT_EQ(compact(answers[1].value["followUps"]), R"(["finished","gaveUp"])");
  for (std::uint64_t repeat : {2, 3, 6, 7, 8}) {
    EXPECT_EQ(answers[repeat].status, 200) << repeat;
    EXPECT_EQ(compact(answers[repeat].value), "null") << repeat;
  }
  EXPECT_EQ(answers[4].status, 200) << compact(answers[4].value);
  EXPECT_EQ(compact(answers[5].value), "true");
  EXPECT_EQ(server.shown().size(), 2u);
  EXPECT_EQ(slack_posts(), 1u);
  EXPECT_EQ(gave_up_lines(), 1u);

  // The summary's own marks are untouched; a follow-up of another step is refused.
  answers = on_page(next, {{"notify_meeting_finished",
                            {{"title", "定例"}, {"kind", "done"}, {"actionItems", 0}, {"meetingId", "m-1"}}}});
  EXPECT_EQ(compact(answers[1].value), "null");
  auto odd = failed.second;
  odd["step"] = "title";
  EXPECT_EQ(program.call("notify_meeting_finished", odd).status, 400);
  EXPECT_EQ(server.shown().size(), 2u);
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
