// Summaries, titles and refinement against the stand-in services, with the
// real processing program and, for failures, the fake one.
#include "processing/summaries.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/testing.hpp"
#include "processing/notify.hpp"
#include "processing/pipeline_child.hpp"
#include "processing/summaries_test_support.hpp"
#include "store/settings.hpp"

namespace processing {
namespace {

using namespace std::chrono_literals;
using base::testing::read;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using base::testing::write;
using testing::fake_cli;
using testing::World;
using ::testing::HasSubstr;

std::string fixture(const char* key) { return standins::meeting_fixture()[key].get<std::string>(); }

// Sets the file's modification time `seconds` away from now, so that files
// written within one test differ in time as runs minutes apart would.
void age(const fs::path& path, int seconds) {
  // A positive number puts the time after the snapshot taken earlier in a test, so a file written
  // before that snapshot looks rewritten to `run_files`.
  fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(seconds));
}

// ---- which summary file belongs to the run --------------------------------------------

TEST(SummaryPick, OnlyDigitNamesWrittenByThisRunAndTheLastByName) {
  TempDir dir;
  write(dir / "summary_20991231_235959.md", "an older meeting's");  // sorts last, but not this run's
  // Taken after the far-dated summary is written, so that file belongs to the folder's earlier
  // state and not to this run, unless its time changes later.
  const auto before = FolderSnapshot::take(dir.path());
  // Of these six names only the two with a digit right after "summary_" pass `is_summary_name`.
  // The non-digit name, the bare prefix, "summary.md" and the transcript do not.
  for (const char* name : {"summary_20240101_230000.md", "summary_20240102_090000.md", "summary_a.md", "summary.md",
                           "transcript_20240103_000000.txt", "summary_"})
    write(dir / name, "x");

  // Compares the folder with the snapshot and keeps only new or changed files whose names pass the
  // given test.
  auto written = run_files(dir.path(), before, is_summary_name);
  ASSERT_TRUE(written.ok());
  ASSERT_EQ(written->size(), 2u);
  // With an empty report the last name in sort order wins: "20240102_090000" sorts after
  // "20240101_230000".
  const RunFile* chosen = pick_summary_file(*written, "");
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->name, "summary_20240102_090000.md");

  // The program's own report of its file decides when it names one of them.
  chosen = pick_summary_file(*written, "noise\n" + (dir / "summary_20240101_230000.md").string() + "\n");
  EXPECT_EQ(chosen->name, "summary_20240101_230000.md");
  // Not when it names a file the run did not write.
  chosen = pick_summary_file(*written, (dir / "summary_20991231_235959.md").string());
  // The report names a file outside the run's list, so it is ignored and the choice falls back to
  // the last name.
  EXPECT_EQ(chosen->name, "summary_20240102_090000.md");

  // A file the run rewrote counts as the run's.
  age(dir / "summary_20991231_235959.md", 5);
  // The aged file's time no longer matches the snapshot, so it joins the run's files. Its 2099
  // name then sorts after both new ones.
  written = run_files(dir.path(), before, is_summary_name);
  EXPECT_EQ(pick_summary_file(*written, "")->name, "summary_20991231_235959.md");

  // An empty list gives a null pointer.
  EXPECT_EQ(pick_summary_file({}, ""), nullptr);
}

TEST(SummaryPick, ResultNamesNeedADigitRightAfterThePrefix) {
  struct Case {
    const char* name;
    bool summary;
    bool transcript;
  } cases[] = {
      {"summary_1.md", true, false},        {"summary_1", true, false},
      {"summary_a.md", false, false},       {"summary.md", false, false},
      {"Summary_1.md", false, false},       {"transcript_100.txt", false, true},
      {"transcript_x.txt", false, false},   {"transcript_", false, false},
      {"summary_1\xff.md", false, false},   {"transcript_9", false, true},
  };
  // Each case is checked by both predicates. The prefix is case-sensitive and needs a digit right
  // after the underscore. The extension is optional. The name with the 0xff byte is refused even
  // though a digit follows the prefix.
  for (const auto& c : cases) {
    EXPECT_EQ(is_summary_name(c.name), c.summary) << c.name;
    EXPECT_EQ(is_transcript_name(c.name), c.transcript) << c.name;
  }
}

// ---- summarize_transcript ---------------------------------------------------------------

struct Summaries : ::testing::Test {
  standins::Standin standin;
  // Built by `use`, so each test picks the real or the fake processing program before calling
  // anything.
  std::unique_ptr<World> world;
  fs::path transcript;

  // Every test of this fixture calls this first. It writes the fixture transcript under a dated
  // transcript name in the World's output folder.
  void use(const fs::path& cli) {
    world = std::make_unique<World>(standin.base_url(), cli);
    transcript = world->output() / "transcript_20240101_100000.txt";
    write(transcript, fixture("transcript"));
  }
};

TEST_F(Summaries, TheRealProgramWritesTheSummaryOfTheStandIn) {
  use(testing::real_cli());
  // An older meeting's summary that sorts after whatever this run writes.
  write(world->output() / "summary_99991231_000000.md", "old");

  // The speaker map and participants given here must arrive unchanged in the request body checked
  // below.
  auto result = summarize_transcript(transcript.string(), R"({"SPEAKER_00":"佐藤"})", "佐藤, 鈴木");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->summary, fixture("summary_markdown"));
  // The far-dated summary written before the run sorts last but must not be answered.
  EXPECT_NE(result->summary_path, (world->output() / "summary_99991231_000000.md").string());
  EXPECT_EQ(fs::path(result->summary_path).parent_path(), world->output());
  EXPECT_EQ(read(result->summary_path), fixture("summary_markdown"));

  auto posts = standin.requests("POST /summarize");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["body"]["json"]["transcript"], fixture("transcript"));
  EXPECT_EQ(posts[0]["body"]["json"]["participants"], "佐藤, 鈴木");
  EXPECT_EQ(posts[0]["body"]["json"]["speaker_map"]["SPEAKER_00"], "佐藤");

  // The run is logged to the data folder's event file as a finished summary step that succeeded.
  const std::string events = read(world->data() / "app_events.jsonl");
  EXPECT_THAT(events, HasSubstr(R"("kind":"summary_cli_done")"));
  EXPECT_THAT(events, HasSubstr(R"("ok":true)"));
}

TEST_F(Summaries, CommandLineOmitsAnEmptySpeakerMapButKeepsEmptyParticipants) {
  use(fake_cli());
  // The fake program writes this file with the content below, so the run finds a summary of its
  // own and succeeds.
  ScopedEnv file{"FAKE_QUELLON_CLI_WRITE_FILE", (world->output() / "summary_20240101_100500.md").string()};
  ScopedEnv content{"FAKE_QUELLON_CLI_WRITE_CONTENT", "# 要約"};
  ASSERT_TRUE(summarize_transcript(transcript.string(), "", "").ok());
  // "{}" is not empty, so it is passed on. Participants starting with a dash are joined to their
  // option with "=", so they cannot be read as an option of their own.
  ASSERT_TRUE(summarize_transcript(transcript.string(), "{}", "-x").ok());
  auto runs = world->fake_runs();
  ASSERT_EQ(runs.size(), 2u);
  for (const auto& run : runs) {
    // The third argument is the private transcript copy's bare file name, relative to the output
    // folder the program starts in.
    ASSERT_GE(run.size(), 3u);
    // The program starts in the output folder and reads a private copy of
    // what was read through the check, named there and gone once the
    // program ended; it writes its summary there too.
    EXPECT_EQ(fs::path(run[2]).parent_path(), fs::path());
    EXPECT_THAT(run[2], ::testing::StartsWith("_tmp_summarize_"));
    EXPECT_FALSE(fs::exists(world->output() / run[2]));
  }
  // An empty speaker map leaves out its option entirely. Empty participants still give
  // "--participants=". The output directory is "." because the program runs inside the output
  // folder.
  EXPECT_EQ(runs[0], (std::vector<std::string>{"summarize", "-f", runs[0][2], "--participants=", "--output-dir=."}));
  EXPECT_EQ(runs[1], (std::vector<std::string>{"summarize", "-f", runs[1][2], "--participants=-x",
                                               "--speaker-map={}", "--output-dir=."}));
}

// A folder on the way to the transcript swapped for a link to an outside
// folder while summaries run: the program is handed the text read through
// the check, so no summary sent to the service holds the outside file's text.
TEST_F(Summaries, AFolderSwappedForALinkDuringTheCallsNeverSendsTheOutsideText) {
  use(testing::real_cli());
  const std::string outside_text = "SPEAKER_00: 外のフォルダの秘密";
  write(world->output() / "sub" / "transcript_1.txt", fixture("transcript"));
  write(world->dir / "outside" / "transcript_1.txt", outside_text);
  fs::create_directory_symlink(world->dir / "outside", world->output() / "swap");
  const fs::path sub = world->output() / "sub", swap = world->output() / "swap";
  std::atomic<bool> done{false};
  // Swaps the real folder and the link to the outside folder as fast as it can, using Linux's
  // atomic exchange, until `done` is set. Each call may therefore resolve either side.
  std::thread swapper([&] {
    while (!done) ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
  });
  // Counts only the calls that succeeded. A call that meets the swapped link may fail, but it must
  // then send nothing.
  int answered = 0;
  for (int i = 0; i < 40; ++i)
    if (summarize_transcript((sub / "transcript_1.txt").string(), "", "").ok()) ++answered;
  done = true;
  swapper.join();

  const auto sent = standin.requests("POST /summarize");
  EXPECT_GT(answered, 0);
  // Exactly one request per successful call and none for the failed ones.
  EXPECT_EQ(sent.size(), static_cast<std::size_t>(answered));
  // Every request that was sent holds the transcript's own text, never `outside_text`.
  for (const auto& request : sent) EXPECT_EQ(request["body"]["json"]["transcript"], fixture("transcript"));
  // No private copy outlives its call.
  EXPECT_EQ(world->outputs("_tmp_"), std::vector<std::string>{});
}

TEST_F(Summaries, ARunThatWritesNothingNeverAnswersAnOlderSummary) {
  use(fake_cli());
  write(world->output() / "summary_20240101_090000.md", "an earlier meeting");
  // The fake program writes nothing here. The older summary already in the folder is not this
  // run's, so the call fails with the not-found text instead of answering it.
  auto result = summarize_transcript(transcript.string(), "", "");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "要約ファイルが見つかりません");

  // A new file of this run is taken even though an older one sorts after it.
  write(world->output() / "summary_20991231_000000.md", "later name, older run");
  // This run's file has an earlier name than the 2099 one written before the run, yet it is
  // chosen, because only the run's own files are considered.
  ScopedEnv file{"FAKE_QUELLON_CLI_WRITE_FILE", (world->output() / "summary_20240102_000000.md").string()};
  ScopedEnv content{"FAKE_QUELLON_CLI_WRITE_CONTENT", "this run"};
  result = summarize_transcript(transcript.string(), "", "");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->summary, "this run");
}

TEST_F(Summaries, AFailureShowsTheProgramsStderrTrimmed) {
  use(fake_cli());
  // Every case below exits with status 1, so only the stderr text varies.
  ScopedEnv exit_code{"FAKE_QUELLON_CLI_EXIT", "1"};
  struct Case {
    std::optional<std::string> err;
    std::string message;
  } cases[] = {
      {std::nullopt, "議事録の生成に失敗しました。"},
      {" \n\t", "議事録の生成に失敗しました。"},
      {"  quota \n", "議事録の生成に失敗しました: quota"},
      {"line one\nline two with test-token-0123\n", "議事録の生成に失敗しました: line one\nline two with [redacted]"},
  };
  // Empty or whitespace-only stderr gives the plain failure text. Otherwise the trimmed text
  // follows a colon, inner newlines are kept, and the app token's value is masked.
  for (const auto& c : cases) {
    ScopedEnv err{"FAKE_QUELLON_CLI_STDERR", c.err};
    auto result = summarize_transcript(transcript.string(), "", "");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.message);
  }
  // Failed runs are still logged, with ok false.
  EXPECT_THAT(read(world->data() / "app_events.jsonl"), HasSubstr(R"("ok":false)"));
}

TEST_F(Summaries, ABlankMissingOrOutsideTranscriptStartsNothing) {
  use(fake_cli());
  // The ideographic space counts as blank as well.
  write(world->output() / "blank.txt", " \n\u3000\n\t\n");
  // Only the data folder's transcripts are read and handed on.
  write(world->dir / "outside.txt", "SPEAKER_00: 外のファイル");
  // A link inside the output folder that points at a file outside it.
  fs::create_symlink(world->dir / "outside.txt", world->output() / "link.txt");
  // Blank, missing, outside, linked out and climbing out with ".." all give the same
  // empty-transcript text.
  for (const fs::path& path : {world->output() / "blank.txt", world->output() / "missing.txt",
                               world->dir / "outside.txt", world->output() / "link.txt",
                               world->output() / ".." / ".." / "outside.txt"}) {
    auto result = summarize_transcript(path.string(), "", "");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), empty_transcript_message);
  }
  // The check comes before the program starts and before anything is logged: no run was recorded
  // and no event file exists.
  EXPECT_TRUE(world->fake_runs().empty());
  EXPECT_FALSE(fs::exists(world->data() / "app_events.jsonl"));
}

TEST_F(Summaries, AHangingProgramIsStoppedAtTheTimeLimit) {
  use(fake_cli());
  // 30 minutes become 90 ms.
  ScopedEnv scale{"QUELLON_TEST_PROCESSING_LIMIT_SCALE", "0.00005"};
  ScopedEnv hang{"FAKE_QUELLON_CLI_HANG", "1"};
  ScopedEnv err{"FAKE_QUELLON_CLI_STDERR", "working"};
  const auto start = std::chrono::steady_clock::now();
  auto result = summarize_transcript(transcript.string(), "", "");
  // A wide bound: it only proves the hang was cut short, not how fast.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_FALSE(result.ok());
  // Only the start is checked, because the stderr text "working" may follow it.
  EXPECT_THAT(result.error(), ::testing::StartsWith("議事録の生成に失敗しました"));
  EXPECT_THAT(read(world->data() / "app_events.jsonl"), HasSubstr(R"("ok":false)"));
}

// A test that only wants short waits (the browser tests shrink them a
// thousandfold) must not have a healthy run killed: its time limits follow a
// switch of their own.
TEST_F(Summaries, TheWaitScaleNeverShortensARunsTimeLimit) {
  ScopedEnv waits{"QUELLON_TEST_PROCESSING_TIME_SCALE", "0.000001"};
  // The wait scale alone leaves all three limits unchanged.
  for (const auto limit : {summary_time_limit, notify_time_limit, local_processing_time_limit})
    EXPECT_EQ(scaled_time_limit(limit), limit);
  {
    ScopedEnv limits{"QUELLON_TEST_PROCESSING_LIMIT_SCALE", "0.001"};
    // The limit scale does apply: 1800 s × 0.001 = 1800 ms, and 120 s × 0.001 = 120 ms.
    EXPECT_EQ(scaled_time_limit(summary_time_limit), 1800ms);
    EXPECT_EQ(scaled_time_limit(notify_time_limit), 120ms);
  }

  // The real program: starting it and its request take far longer than the
  // waits' scale would leave of either limit.
  use(testing::real_cli());
  // With the tiny wait scale still set, the real program must finish within its full limits.
  auto summary = summarize_transcript(transcript.string(), "", "");
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(summary->summary, fixture("summary_markdown"));
  ASSERT_TRUE(store::update_settings([&](store::AppSettings& s) {
                s.slack_webhook_url = standin.base_url() + "/slack/webhook";
              }).ok());
  // An empty audio path and no title.
  auto sent = send_notification("## 概要", "", std::nullopt);
  ASSERT_TRUE(sent.ok()) << sent.error();
  EXPECT_EQ(standin.requests("POST /slack/webhook").size(), 1u);
}

TEST_F(Summaries, AProgramThatCannotStartFailsWithTheStartText) {
  use(fake_cli());
  // Exists (so it is chosen) but cannot be executed.
  write(world->dir / "not-a-program", "plain text");
  ScopedEnv cli{"QUELLON_TEST_CLI_BINARY", (world->dir / "not-a-program").string()};
  auto result = summarize_transcript(transcript.string(), "", "");
  ASSERT_FALSE(result.ok());
  // A start failure has its own text, distinct from a failed generation.
  EXPECT_EQ(result.error(), "処理の実行に失敗しました。");
}

// ---- titles -------------------------------------------------------------------------------

TEST(MeetingTitle, CleaningTable) {
  const std::string forty(40, 'a');
  std::string forty_kana;
  // Forty three-byte UTF-8 characters make 120 bytes. They are still accepted, so the 40 limit
  // counts characters, not bytes.
  for (int i = 0; i < 40; ++i) forty_kana += "会";
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"  定例会議  ", "定例会議"},
      {"\u3000週次MTG\t", "週次MTG"},
      {"", std::nullopt},
      {" \n ", std::nullopt},
      {"一行目\n二行目", std::nullopt},
      {"題名\r", "題名"},
      {"題\r名", "題\r名"},
      {forty, forty},
      {forty + "a", std::nullopt},
      {forty_kana, forty_kana},
      {forty_kana + "議", std::nullopt},
      {"SPEAKER_00の発言", std::nullopt},
      {"speaker紹介", std::nullopt},
      {"Guest SpEaKeR", std::nullopt},
      {"ſpeaker", std::nullopt},
      {"Speak er", "Speak er"},
  };
  // Trimming removes ASCII and ideographic spaces and a trailing "\r", while an inner "\r" stays.
  // Any newline refuses the title. "speaker" in any letter case refuses it too, including the long
  // s, which case-folds to "s". "Speak er" passes because the word is broken.
  for (const auto& c : cases) EXPECT_EQ(clean_meeting_title(c.in), c.out) << c.in;
}

struct Titles : ::testing::Test {
  // The Standin service must exist first, because World takes its base URL.
  void start(const std::string& scenario = "") {
    standin = std::make_unique<standins::Standin>(standins::StandinOptions{.scenario = scenario});
    world = std::make_unique<World>(standin->base_url());
  }
  std::unique_ptr<standins::Standin> standin;
  std::unique_ptr<World> world;
};

TEST_F(Titles, TheBackendsTitleIsReturnedWhenItPasses) {
  start();
  // The summary is trimmed before it is sent, as the recorded request body shows.
  EXPECT_EQ(generate_meeting_title("  ## 概要\n会議の要約  "), fixture("title"));
  auto posts = standin->requests("POST /api/meeting-title");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["body"]["json"]["summary"], "## 概要\n会議の要約");
  // The token header is recorded masked.
  EXPECT_EQ(posts[0]["headers"]["x-app-token"], "[redacted]");
}

TEST_F(Titles, EveryProblemGivesNone) {
  // Each call takes the next answer in this list, in order.
  start(R"({"routes":{"POST /api/meeting-title":[
      {"json":{"title":"  余白のある題名 "}},
      {"json":{"title":"SPEAKER_01 の報告"}},
      {"json":{"title":"1行目\n2行目"}},
      {"json":{"title":42}},
      {"json":{"name":"x"}},
      {"body":"not json"},
      {"status":500,"json":{"title":"題名"}},
      {"action":"close"}]}})");
  // Only the first answer passes: its padding is trimmed away.
  EXPECT_EQ(generate_meeting_title("要約"), "余白のある題名");
  // In turn these fail on a speaker label, two lines, a non-string, a missing field, a non-JSON
  // body, status 500 despite a valid title, and a closed connection.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(generate_meeting_title("要約"), std::nullopt) << i;
  // Eight requests: one per call, with no retries.
  EXPECT_EQ(standin->requests("POST /api/meeting-title").size(), 8u);
}

TEST_F(Titles, SwitchedOffOrBlankAsksNothing) {
  start();
  // A blank summary is not sent at all.
  EXPECT_EQ(generate_meeting_title(" \n "), std::nullopt);
  ASSERT_TRUE(store::set_auto_title(false).ok());
  EXPECT_EQ(generate_meeting_title("要約"), std::nullopt);
  EXPECT_TRUE(standin->requests("POST /api/meeting-title").empty());

  // Unreadable settings count as on.
  write(world->data() / "settings.json", "{broken");
  // Unreadable settings count as the setting being on, so the backend is asked again.
  EXPECT_EQ(generate_meeting_title("要約"), fixture("title"));
}

// ---- refinement ------------------------------------------------------------------------------

TEST_F(Titles, RefinementAnswersTheRefinedTextOrItsFailure) {
  start(R"({"routes":{"POST /api/refine-transcript":[
      {},
      {"status":502,"json":{"refined":"x"}},
      {"json":{"other":"x"}},
      {"body":"<html>"},
      {"action":"close"}]}})");
  // The first route's default answer gives back the same text.
  auto refined = refine_transcript("SPEAKER_00: えーと、はい");
  ASSERT_TRUE(refined.ok()) << refined.error();
  EXPECT_EQ(*refined, "SPEAKER_00: えーと、はい");
  struct Case {
    const char* message;
  } cases[] = {{"文字起こし後処理に失敗しました。"},
               {"文字起こし後処理のレスポンス解析に失敗しました。"},
               {"文字起こし後処理のレスポンス解析に失敗しました。"},
               {"文字起こし後処理のリクエストに失敗しました。"}};
  // In order: status 502, a missing field, a non-JSON body, and a closed connection. The missing
  // field and the non-JSON body share the parse-failure text.
  for (const auto& c : cases) {
    auto r = refine_transcript("t");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.message);
  }
  auto posts = standin->requests("POST /api/refine-transcript");
  ASSERT_EQ(posts.size(), 5u);
  EXPECT_EQ(posts[0]["body"]["json"]["transcript"], "SPEAKER_00: えーと、はい");
  EXPECT_THAT(posts[0]["headers"]["content-type"].get<std::string>(), HasSubstr("application/json"));
}

// ---- the Slack notification --------------------------------------------------------------------

struct Notify : ::testing::Test {
  standins::Standin standin;
  World world{standin.base_url()};
  // The webhook is a stored setting, so it is written before each test's notification.
  void SetUp() override {
    ASSERT_TRUE(store::update_settings([&](store::AppSettings& s) {
                  s.slack_webhook_url = standin.base_url() + "/slack/webhook";
                }).ok());
  }
};

TEST_F(Notify, TheSummaryReachesTheWebhookWithATitleOnlyWhenGiven) {
  // A non-empty title becomes a bold first line followed by a blank line. The empty string and no
  // title both send the summary alone.
  ASSERT_TRUE(send_notification("## 概要\n- 決定", "/unused.wav", std::string("定例会議")).ok());
  ASSERT_TRUE(send_notification("## 二件目", "/unused.wav", std::string("")).ok());
  ASSERT_TRUE(send_notification("## 三件目", "/unused.wav", std::nullopt).ok());
  auto posts = standin.requests("POST /slack/webhook");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0]["body"]["json"]["text"], "*定例会議*\n\n## 概要\n- 決定");
  EXPECT_EQ(posts[1]["body"]["json"]["text"], "## 二件目");
  EXPECT_EQ(posts[2]["body"]["json"]["text"], "## 三件目");
  // No temporary notify file is left in the output folder.
  EXPECT_TRUE(world.outputs("_tmp_notify").empty());
}

TEST_F(Notify, ConcurrentNotificationsEachPostTheirOwnSummary) {
  std::vector<std::thread> threads;
  std::array<bool, 4> ok{};  // one byte each: the threads write their own
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] { ok[i] = send_notification("要約 " + std::to_string(i), "", std::nullopt).ok(); });
  for (auto& t : threads) t.join();
  for (bool b : ok) EXPECT_TRUE(b);
  std::multiset<std::string> texts;
  // A multiset, because the posts arrive in any order. Each thread's own text must appear exactly
  // once.
  for (const auto& post : standin.requests("POST /slack/webhook")) texts.insert(post["body"]["json"]["text"]);
  EXPECT_EQ(texts, (std::multiset<std::string>{"要約 0", "要約 1", "要約 2", "要約 3"}));
  EXPECT_TRUE(world.outputs("_tmp_notify").empty());
}

TEST_F(Notify, FailuresAndTheirTexts) {
  // The webhook refuses: the program fails, the command says so.
  ASSERT_TRUE(store::update_settings([&](store::AppSettings& s) {
                // The Standin service refuses posts to this path.
                s.slack_webhook_url = standin.base_url() + "/not-a-webhook";
              }).ok());
  auto r = send_notification("要約", "", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Slack通知の送信に失敗しました。");

  // A program that hangs is stopped at the (scaled) two minutes.
  ScopedEnv cli{"QUELLON_TEST_CLI_BINARY", fake_cli().string()};
  ScopedEnv hang{"FAKE_QUELLON_CLI_HANG", "1"};
  // Two minutes become 1.2 s: time enough for the program to note its arguments.
  ScopedEnv scale{"QUELLON_TEST_PROCESSING_LIMIT_SCALE", "0.01"};
  // 120 s × 0.01 = 1.2 s.
  r = send_notification("要約", "", std::string("題名"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Slack通知の送信に失敗しました。");
  auto runs = world.fake_runs();
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].size(), 3u);
  // The arguments are the subcommand, a temporary file and the title option.
  EXPECT_EQ(runs[0][0], "notify");
  // Named in the output folder the program starts in, and gone afterwards.
  EXPECT_EQ(fs::path(runs[0][1]).parent_path(), fs::path());
  EXPECT_EQ(runs[0][2], "--title=題名");
  // The temporary file is removed even when the program was stopped.
  EXPECT_FALSE(fs::exists(world.output() / runs[0][1]));

  // A program that cannot start.
  write(world.dir / "not-a-program", "text");
  ScopedEnv broken{"QUELLON_TEST_CLI_BINARY", (world.dir / "not-a-program").string()};
  r = send_notification("要約", "", std::nullopt);
  ASSERT_FALSE(r.ok());
  // A start failure reports the general sending text rather than the Slack one.
  EXPECT_EQ(r.error(), "通知の送信に失敗しました。");
  // Neither failure leaves a temporary notify file behind.
  EXPECT_TRUE(world.outputs("_tmp_notify").empty());
}

}  // namespace
}  // namespace processing
