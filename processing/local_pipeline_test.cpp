// The local pipeline: the real processing program against the stand-in
// service, and the fake one for the failures and file picks.
#include "processing/local_pipeline.hpp"

#include <chrono>
#include <future>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/test_http.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"
#include "processing/pipeline_child.hpp"
#include "processing/summaries_test_support.hpp"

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
using ::testing::Not;
using ::testing::StartsWith;

std::string fixture(const char* key) { return standins::meeting_fixture()[key].get<std::string>(); }

void set_age(const fs::path& path, int seconds_from_now) {
  fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(seconds_from_now));
}

// ---- the failure message ------------------------------------------------------------------

TEST(ProcessFailure, UserErrorLineOrUsefulLinesWithTheLogReference) {
  std::string warnings;
  for (int i = 1; i <= 20; ++i) warnings += "x.py:" + std::to_string(i) + ": UserWarning: noisy\n";
  std::string last15;
  for (int i = 6; i <= 20; ++i) last15 += "x.py:" + std::to_string(i) + ": UserWarning: noisy" + (i < 20 ? "\n" : "");
  struct Case {
    std::string err;
    std::string log;
    std::string message;
  } cases[] = {
      {"Traceback\n   USER_ERROR:  音声が短すぎます  \r\nmore\n", "/l.log", "音声が短すぎます"},
      {"USER_ERROR: first\nUSER_ERROR: second\n", "", "first"},
      {"noise\nUSER_ERROR:\n", "/l.log", ""},
      {"user_error: lower case is not the prefix\n", "", "処理に失敗しました:\nuser_error: lower case is not the prefix"},
      {"", "/l.log", "処理に失敗しました。音声ファイルを確認してください。\n\nログ: /l.log"},
      {" \n\t\n", "", "処理に失敗しました。音声ファイルを確認してください。"},
      {"Traceback\nRuntimeError: boom\n", "/l.log", "処理に失敗しました:\nTraceback\nRuntimeError: boom\n\nログ: /l.log"},
      {warnings, "/l.log", "処理に失敗しました:\n" + last15 + "\n\nログ: /l.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(process_failure_message(c.err, c.log), c.message) << c.err;
}

// ---- the newest file of the run -----------------------------------------------------------------

TEST(ProcessPick, TheModificationTimeDecidesNotTheName) {
  TempDir dir;
  write(dir / "transcript_999.txt", "another run's");
  const auto before = FolderSnapshot::take(dir.path());
  write(dir / "transcript_200.txt", "first");
  write(dir / "transcript_100.txt", "later");
  write(dir / "transcript_x.txt", "never");
  set_age(dir / "transcript_200.txt", -60);
  set_age(dir / "transcript_100.txt", -30);
  set_age(dir / "transcript_x.txt", 0);

  auto files = run_files(dir.path(), before, is_transcript_name);
  ASSERT_TRUE(files.ok());
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ(pick_newest_file(*files)->name, "transcript_100.txt");

  // An unreadable time is the oldest; equal times: the one listed later.
  std::vector<RunFile> same = {{"a", "transcript_1", std::nullopt},
                               {"b", "transcript_2", fs::file_time_type{}},
                               {"c", "transcript_3", fs::file_time_type{}}};
  EXPECT_EQ(pick_newest_file(same)->name, "transcript_3");
  same.pop_back();
  same.pop_back();
  EXPECT_EQ(pick_newest_file(same)->name, "transcript_1");
  EXPECT_EQ(pick_newest_file({}), nullptr);
}

// A run's own report decides; the newest answers only for a program that
// reports none of the files written while it ran.
TEST(ProcessPick, TheRunsReportDecidesOverTheTime) {
  const std::vector<RunFile> written = {{"/o/transcript_1.txt", "transcript_1.txt", fs::file_time_type{} + 1s},
                                        {"/o/transcript_2.txt", "transcript_2.txt", fs::file_time_type{} + 2s}};
  struct Case {
    const char* out;
    const char* picked;
    const char* child_folder = "";  // the folder as the program was told it
  } cases[] = {
      {"/o/transcript_1.txt\n/o/summary_1.md\n", "transcript_1.txt"},
      {"  /o/transcript_1.txt \r\n", "transcript_1.txt"},
      {"", "transcript_2.txt"},                          // an older script says nothing
      {"done\n", "transcript_2.txt"},                      // or something else
      {"/o/transcript_9.txt\n", "transcript_2.txt"},       // a file this run did not write
      {"/elsewhere/transcript_1.txt\n", "transcript_2.txt"},
      // Started in the folder, or reaching it through a descriptor.
      {"./transcript_1.txt\n", "transcript_1.txt", "."},
      {"/proc/self/fd/7/transcript_1.txt\n", "transcript_1.txt", "/proc/self/fd/7"},
      {"./transcript_1.txt\n", "transcript_2.txt"},        // a folder it was not told
      {"/proc/self/fd/8/transcript_1.txt\n", "transcript_2.txt", "/proc/self/fd/7"},
  };
  for (const auto& c : cases) {
    const RunFile* picked = pick_process_file(written, c.out, c.child_folder);
    ASSERT_NE(picked, nullptr) << c.out;
    EXPECT_EQ(picked->name, c.picked) << c.out;
  }
  EXPECT_EQ(pick_process_file({}, "/o/transcript_1.txt\n"), nullptr);
}

// ---- the whole run -------------------------------------------------------------------------------

struct Pipeline : ::testing::Test {
  standins::Standin standin;
  std::unique_ptr<World> world;
  void use(const fs::path& cli) { world = std::make_unique<World>(standin.base_url(), cli); }
};

TEST_F(Pipeline, AFlacRecordingIsConvertedAndProcessedByTheRealProgram) {
  use(testing::real_cli());
  const fs::path wav = world->dir / "rec" / "meeting.wav";
  fs::create_directories(wav.parent_path());
  ASSERT_TRUE(standins::write_meeting_speech_wav(wav).ok());
  const fs::path flac = world->dir / "rec" / "meeting.flac";
  auto made = base::run({"ffmpeg", "-nostdin", "-y", "-i", wav.string(), flac.string()}, 60s);
  ASSERT_TRUE(made && made->status.success());
  // Files of an earlier run never answer for this one.
  write(world->output() / "transcript_99991231_000000.txt", "old");
  write(world->output() / "summary_99991231_000000.md", "old");
  set_age(world->output() / "transcript_99991231_000000.txt", 3600);
  set_age(world->output() / "summary_99991231_000000.md", 3600);

  auto result = process_meeting(flac.string(), "佐藤, 鈴木");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->transcript, fixture("transcript"));
  EXPECT_EQ(result->summary, fixture("summary_markdown"));
  EXPECT_THAT(fs::path(result->transcript_path).filename().string(), StartsWith("transcript_2"));
  EXPECT_EQ(fs::path(result->summary_path).parent_path(), world->output());
  EXPECT_EQ(world->outputs("converted_").size(), 1u);

  auto posts = standin.requests("POST /process_async");
  ASSERT_EQ(posts.size(), 1u);
  bool participants = false;
  for (const auto& part : posts[0]["body"]["multipart"])
    if (part["name"] == "participants") participants = part["value"] == "佐藤, 鈴木";
  EXPECT_TRUE(participants);

  // The kept log names the run, and process_debug.log copies it.
  const std::string debug = read(world->data() / "process_debug.log");
  EXPECT_THAT(debug, StartsWith("(latest log: " + (world->data() / "logs").string()));
  EXPECT_THAT(debug, HasSubstr("using_cli: true\ncmd: \"" + testing::real_cli().string() + "\"\naudio: " +
                                   flac.string() + "\nexit: exit status: 0\n\n--- stdout ---\n"));
}

TEST_F(Pipeline, CommandLineOfTheProgram) {
  use(fake_cli());
  const fs::path wav = world->dir / "meeting.WAV";
  write(wav, "RIFF");
  ScopedEnv exit_code{"FAKE_QUELLON_CLI_EXIT", "3"};
  (void)process_meeting(wav.string(), "");
  (void)process_meeting(wav.string(), "-a, b");
  auto runs = world->fake_runs();
  ASSERT_EQ(runs.size(), 2u);
  // The program starts in the output folder and reads the recording this
  // process opened.
  ASSERT_GE(runs[0].size(), 3u);
  EXPECT_THAT(runs[0][2], ::testing::MatchesRegex("/proc/self/fd/[0-9]+"));
  const std::vector<std::string> base_args = {"process", "-f", runs[0][2], "--output-dir", "."};
  EXPECT_EQ(runs[0], base_args);
  auto with = base_args;
  with[2] = runs[1][2];
  with.push_back("--participants=-a, b");
  EXPECT_EQ(runs[1], with);
  EXPECT_TRUE(world->outputs("converted_").empty());  // .WAV is used as it is
}

TEST_F(Pipeline, FailuresOfTheRun) {
  use(fake_cli());
  const fs::path wav = world->dir / "meeting.wav";
  write(wav, "RIFF");
  {
    ScopedEnv exit_code{"FAKE_QUELLON_CLI_EXIT", "1"};
    ScopedEnv err{"FAKE_QUELLON_CLI_STDERR", "Traceback\n  USER_ERROR: 録音が無音です \n"};
    auto r = process_meeting(wav.string(), "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "録音が無音です");
  }
  {
    // The log reference points at the kept log of the run.
    ScopedEnv exit_code{"FAKE_QUELLON_CLI_EXIT", "1"};
    auto r = process_meeting(wav.string(), "");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith("処理に失敗しました。音声ファイルを確認してください。\n\nログ: " +
                                      (world->data() / "logs" / "process_").string()));
  }
  {
    // A run that hangs is stopped at the (scaled) three hours.
    ScopedEnv scale{"QUELLON_TEST_PROCESSING_LIMIT_SCALE", "0.00001"};
    ScopedEnv hang{"FAKE_QUELLON_CLI_HANG", "1"};
    const auto start = std::chrono::steady_clock::now();
    auto r = process_meeting(wav.string(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), StartsWith("処理に失敗しました"));
    EXPECT_THAT(read(world->data() / "process_debug.log"), HasSubstr("(time limit reached, killed)"));
  }
  // Success without this run's files, although older ones are there.
  write(world->output() / "transcript_1.txt", "old");
  write(world->output() / "summary_1.md", "old");
  {
    auto r = process_meeting(wav.string(), "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "文字起こしファイルが見つかりません");
  }
  {
    ScopedEnv file{"FAKE_QUELLON_CLI_WRITE_FILE", (world->output() / "transcript_2.txt").string()};
    auto r = process_meeting(wav.string(), "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "要約ファイルが見つかりません");
  }
}

// The program's error text is cut to its last 1,500 bytes only after its
// secrets are hidden: one that the cut falls into leaves nothing of itself
// in the answer, as in the kept log of the same run.
TEST_F(Pipeline, ASecretAcrossTheCutOfTheErrorTextLeavesNoTail) {
  use(fake_cli());
  const fs::path wav = world->dir / "meeting.wav";
  write(wav, "RIFF");
  const std::string secrets[] = {"https://hooks.slack.com/services/T9/B9/0123456789abcdef",
                                 "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1c2VyLTQyIn0.c2lnbmF0dXJlLXBhcnQ",
                                 "test-token-0123"};
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret);
    const std::string head = "posting to ";
    const std::string first = head + secret + " failed\n";
    // Lines of 100 bytes after it, so that the last 1,500 bytes of the
    // whole text start in the middle of the secret.
    const std::size_t middle = head.size() + secret.size() / 2;
    std::string rest(1500 - (first.size() - middle), 'x');
    for (std::size_t i = 99; i + 1 < rest.size(); i += 100) rest[i] = '\n';
    ScopedEnv exit_code{"FAKE_QUELLON_CLI_EXIT", "1"};
    ScopedEnv err{"FAKE_QUELLON_CLI_STDERR", first + rest};
    auto r = process_meeting(wav.string(), "");
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), HasSubstr("] failed\nxxx"));
    const std::string tail = secret.substr(secret.size() / 2);
    EXPECT_THAT(r.error(), Not(HasSubstr(tail)));
    EXPECT_THAT(read(world->data() / "process_debug.log"), Not(HasSubstr(tail)));
  }
}

// Meetings processed at once, as a script processing a batch does: their runs
// write into the one output folder at the same moment, and each answer names
// the transcript and summary of its own run, never another's.
TEST(PipelineBatch, RunsReleasedTogetherEachAnswerWithTheirOwnFiles) {
  standins::Standin standin({.scenario = R"({"routes":{"GET /result":[{"hold":true}]}})"});
  World world(standin.base_url(), testing::real_cli());
  const fs::path wav = world.dir / "rec" / "meeting.wav";
  fs::create_directories(wav.parent_path());
  ASSERT_TRUE(standins::write_meeting_speech_wav(wav).ok());

  constexpr std::size_t runs = 6;
  std::vector<std::future<base::Result<ProcessResult>>> running;
  for (std::size_t i = 0; i < runs; ++i)
    running.push_back(std::async(std::launch::async, [&] { return process_meeting(wav.string(), ""); }));
  // Every run waits for its result; released together, they write together.
  ASSERT_TRUE(standin.wait_for_requests("GET /result", runs));
  ASSERT_EQ(app::testing::http_request(standin.port(), "POST", "/standin/release", {}).status, 200);

  std::set<std::string> transcripts, summaries;
  for (auto& run : running) {
    auto result = run.get();
    ASSERT_TRUE(result.ok()) << result.error();
    const fs::path transcript(result->transcript_path), summary(result->summary_path);
    EXPECT_EQ(transcript.parent_path(), world.output());
    EXPECT_EQ(result->transcript, read(transcript));
    EXPECT_EQ(result->summary, read(summary));
    // One run writes `transcript_<stamp>.txt` and `summary_<stamp>.md`.
    const std::string stamp = transcript.stem().string().substr(std::string("transcript_").size());
    EXPECT_EQ(summary.filename().string(), "summary_" + stamp + ".md");
    transcripts.insert(transcript.string());
    summaries.insert(summary.string());
  }
  EXPECT_EQ(transcripts.size(), runs);
  EXPECT_EQ(summaries.size(), runs);
  EXPECT_EQ(world.outputs("transcript_").size(), runs);
  EXPECT_EQ(world.outputs("summary_").size(), runs);
}

TEST_F(Pipeline, ConversionFailures) {
  use(fake_cli());
  write(world->dir / "notes.mp3", "this is not audio");
  auto r = process_meeting((world->dir / "notes.mp3").string(), "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "音声ファイルの変換に失敗しました。対応していない形式の可能性があります。");
  EXPECT_TRUE(world->outputs("converted_").empty());
  EXPECT_TRUE(world->fake_runs().empty());
}

}  // namespace
}  // namespace processing
