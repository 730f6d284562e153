// The diagnostic logs of the real programs: each failure the user is told of
// in a few bare words leaves its line in `logs/quellon.log` (and on
// `quellon`'s stderr), or `logs/quellon-cli.log` for the processing program,
// with no secret in it.
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/test_program.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"
#include "tests/standins/standin_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = base::json::Ordered;

// The programs get this as their app token, and every test checks that it never reaches a log.
// This checks redaction from one end to the other.
constexpr const char* token = "log-test-token-5ecret";

// The programs are looked up in the folder named by QUELLON_BIN_DIR at run time, or else in the
// folder compiled in under that name.
fs::path bin(const char* name) {
  const char* dir = std::getenv("QUELLON_BIN_DIR");
  return fs::path(dir ? dir : QUELLON_BIN_DIR) / name;
}

// Waits up to `limit` for `needle` in `file`; answers the file's text.
std::string wait_for_line(const fs::path& file, const std::string& needle, std::chrono::seconds limit) {
  // Polls every 20 ms because the program writes its log while the test runs.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string text;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(file)) {
      text = base::testing::read(file);
      if (text.find(needle) != std::string::npos) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // On timeout it returns the last text read, which is empty if the file never appeared, so a
  // failed expectation shows what was there.
  return text;
}

class Program : public app::testing::Program {
 public:
  using Env = std::map<std::string, std::optional<std::string>>;
  Program(const std::string& services, const std::function<Env(const fs::path& dir)>& extra) {
    auto o = app::testing::program_options(dir.path());
    o.env["QUELLON_PROCESSING_URL"] = services;
    o.env["QUELLON_BACKEND_URL"] = services;
    o.env["QUELLON_APP_TOKEN"] = token;
    o.env["QUELLON_TEST_CLI_POLL_MS"] = "10";
    for (auto& [name, value] : extra(dir.path())) o.env[name] = value;
    // The child's stderr goes to a file so each case can check that its line also reached stderr.
    // The descriptor is opened before start and closed only in the destructor.
    stderr_fd = ::open((dir / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    o.err_fd = stderr_fd;
    start(bin("quellon"), o);
  }
  ~Program() {
    (void)stop();
    if (stderr_fd >= 0) ::close(stderr_fd);
  }
  fs::path log() const { return data() / "logs" / "quellon.log"; }
  int stderr_fd = -1;
};

// A processing program that answers nothing for a minute; the time limits,
// scaled down, stop it long before.
Program::Env slow_program(const fs::path&) {
  // The fake CLI would wait 60 s, but the limit scale of 0.0001 shrinks the processing time limits
  // far below that, so the timeout path is taken.
  return {{"QUELLON_TEST_CLI_BINARY", bin("fake-quellon-cli").string()},
          {"FAKE_QUELLON_CLI_DELAY_MS", "60000"},
          {"QUELLON_TEST_PROCESSING_LIMIT_SCALE", "0.0001"}};
}

Program::Env real_program(const fs::path&) { return {{"QUELLON_TEST_CLI_BINARY", bin("quellon-cli").string()}}; }

TEST(DiagnosticLogOfQuellon, EachFailureLeavesItsLineWithoutSecrets) {
  struct Case {
    const char* what;
    std::string scenario;
    std::function<Program::Env(const fs::path&)> env;
    std::function<void(Program&)> act;
    std::string line;
  };
  // For the dropped-connection cases only the bracketed tag is checked, because the rest of the
  // line comes from the HTTP layer.
  const Case cases[] = {
      {"a summary that outlasts its time limit", "", slow_program,
       [](Program& p) {
         // The transcript has to exist for the summary to reach the slow program at all.
         base::testing::write(p.output() / "transcript_20240101_100000.txt", "SPEAKER_00: はい");
         p.call("summarize_transcript", {{"transcriptPath", (p.output() / "transcript_20240101_100000.txt").string()},
                                         {"speakerMapJson", ""},
                                         {"participants", ""}});
       },
       "[summarize] the processing program ran out of time and was stopped"},
      {"local processing that outlasts its time limit", "", slow_program,
       [](Program& p) {
         // A recording it can open: only then is the program started.
         base::testing::write(p.dir / "meeting.wav", "RIFF");
         p.call("process_meeting", {{"audioPath", (p.dir / "meeting.wav").string()}, {"participants", ""}});
       },
       "[process_meeting] the processing program ran out of time and was stopped"},
      {"a title request whose connection is dropped", R"({"routes":{"POST /api/meeting-title":[{"action":"close"}]}})",
       real_program, [](Program& p) { p.call("generate_meeting_title", {{"summary", "要約"}}); }, "[meeting-title] "},
      {"a refinement request whose connection is dropped",
       R"({"routes":{"POST /api/refine-transcript":[{"action":"close"}]}})", real_program,
       [](Program& p) { p.call("refine_transcript", {{"transcript", "SPEAKER_00: はい"}}); }, "[refine-transcript] "},
      {"a transcription asked for without speaker separation", "", real_program,
       [](Program& p) {
         // The audio file does not exist, yet the refusal line is still expected in the log.
         p.call("transcribe_only",
                {{"audioPath", (p.dir / "none.wav").string()}, {"noDiarize", true}, {"numSpeakers", 0}});
       },
       "[transcribe_only] 話者分離なしの求めは受け付けず、話者分離ありで処理します"},
      {"saving voices with embeddings outside the output folder", "", real_program,
       [](Program& p) {
         // This file sits in the test's temporary folder, not in the output folder, so the path
         // check refuses it.
         base::testing::write(p.dir / "elsewhere.json", "{}");
         p.call("save_speaker_profiles",
                {{"speakerMapJson", "{}"}, {"embeddingsPath", (p.dir / "elsewhere.json").string()}});
       },
       "[save_speaker_profiles] embeddings path outside the output folder refused"},
      {"saving voices when the processing program cannot start", "",
       [](const fs::path& dir) {
         // There (so it is chosen) but not a program.
         base::testing::write(dir / "not-a-program", "plain text");
         return Program::Env{{"QUELLON_TEST_CLI_BINARY", (dir / "not-a-program").string()}};
       },
       [](Program& p) { p.call("save_speaker_profiles", {{"speakerMapJson", "{}"}, {"embeddingsPath", ""}}); },
       "[save_speaker_profiles] 起動できません: "},
      {"forgetting a voice with unreadable embeddings", "", real_program,
       [](Program& p) {
         // A lone "{" is not valid JSON, so reading the embeddings fails.
         base::testing::write(p.output() / "embeddings_2.json", "{");
         p.call("forget_speaker_voice",
                {{"embeddingsPath", (p.output() / "embeddings_2.json").string()}, {"speakerId", "SPEAKER_00"}});
       },
       "[forget_speaker_voice] embeddings 読み込みエラー: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    standins::Standin standin(standins::StandinOptions{.scenario = c.scenario});
    Program program(standin.base_url(), c.env);
    c.act(program);
    // 20 s leaves room for the time-limited paths. stderr then gets 5 s of its own, since it is
    // written alongside the file.
    const std::string text = wait_for_line(program.log(), c.line, 20s);
    EXPECT_THAT(text, HasSubstr(c.line));
    EXPECT_THAT(text, Not(HasSubstr(token)));
    EXPECT_THAT(wait_for_line(program.dir / "stderr.txt", c.line, 5s), HasSubstr(c.line));
    // Only the owner's read and write bits may be set, which is mode 0600.
    EXPECT_EQ(fs::status(program.log()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

// The two limits of saving voices: the first save's program outlasts its
// 120 s and is stopped, and a save asked for while two others hold and wait
// for the profile lock gives up after 150 s. Both run at a tenth of their
// length here; the messages keep the real figures.
TEST(DiagnosticLogOfQuellon, SavesStoppedAtTheLimitOrBlockedByTheLockAreLogged) {
  standins::Standin standin;
  Program program(standin.base_url(), [](const fs::path&) {
    return Program::Env{{"QUELLON_TEST_CLI_BINARY", bin("fake-quellon-cli").string()},
                        {"FAKE_QUELLON_CLI_DELAY_MS", "30000"},
                        {"QUELLON_TEST_SPEAKERS_TIME_SCALE", "0.1"}};
  });
  std::vector<std::future<app::testing::HttpReply>> saves;
  // The three saves start 200 ms apart on their own threads. The first takes the lock and runs the
  // fake CLI, which waits 30 s, past its limit scaled to 12 s (120 × 0.1). The third waits for the
  // lock longer than the scaled 15 s.
  for (int i = 0; i < 3; ++i) {
    saves.push_back(std::async(std::launch::async, [&program] {
      return program.call("save_speaker_profiles", {{"speakerMapJson", "{}"}, {"embeddingsPath", ""}});
    }));
    std::this_thread::sleep_for(200ms);  // in order, so the first takes the lock
  }
  std::string text = wait_for_line(program.log(), "120 秒たっても終わらないので止めました", 60s);
  EXPECT_THAT(text, HasSubstr("[save_speaker_profiles] 120 秒たっても終わらないので止めました"));
  text = wait_for_line(program.log(), "前の声の登録が終わらない", 60s);
  EXPECT_THAT(text, HasSubstr("[save_speaker_profiles] 前の声の登録が終わらないため、今回の保存はしません"));
  EXPECT_THAT(text, Not(HasSubstr(token)));
  (void)program.stop();
  // The program is stopped first so the pending calls can return. Each future gets at most 10 s,
  // and the replies are not checked.
  for (auto& save : saves) save.wait_for(10s);
}

TEST(DiagnosticLogOfQuellonCli, AFailedSummaryLeavesItsLineWithoutSecrets) {
  standins::Standin standin(standins::StandinOptions{.scenario = R"({"routes":{"POST /summarize":[{"status":500,"json":{"error":"token log-test-token-5ecret refused"}}]}})"});
  base::testing::TempDir dir;
  base::testing::write(dir / "transcript.txt", "SPEAKER_00: はい");
  auto o = app::testing::program_options(dir.path());
  o.env["QUELLON_PROCESSING_URL"] = standin.base_url();
  o.env["QUELLON_BACKEND_URL"] = standin.base_url();
  o.env["QUELLON_APP_TOKEN"] = token;
  // Runs the CLI directly with a 60 s limit. The run itself must succeed, while the CLI must
  // report failure through its exit status.
  auto ran = base::run({bin("quellon-cli").string(), "summarize", "-f", (dir / "transcript.txt").string(),
                        "--participants="},
                       60s, o);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_FALSE(ran->status.success());
  const fs::path log = dir / "data" / "logs" / "quellon-cli.log";
  ASSERT_TRUE(fs::exists(log));
  const std::string text = base::testing::read(log);
  EXPECT_THAT(text, HasSubstr("summarize: server status 500: token [redacted] refused"));
  EXPECT_THAT(text, Not(HasSubstr(token)));
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
