// The processing command-line program, run as the application runs it: a
// child process with its own data folder, talking to the stand-in services.
#include <csignal>
#include <cstring>
#include <future>
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/test_http.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"
#include "base/text.hpp"
#include "speakers/profile_store.hpp"
#include "tests/standins/standin_harness.hpp"

namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The environment variable overrides the build-time folder, so the tests can run against a binary
// placed elsewhere.
fs::path cli_program() {
  if (const char* bin = std::getenv("QUELLON_BIN_DIR")) return fs::path(bin) / "quellon-cli";
  return fs::path(QUELLON_BIN_DIR) / "quellon-cli";
}

// One run of `quellon-cli` with a private home and data folder.
struct Cli {
  TempDir home;
  std::map<std::string, std::optional<std::string>> env;

  Cli() {
    env["HOME"] = home.path().string();
    env["QUELLON_DEV_ROOT"] = (home / "dev").string();
    env["QUELLON_DATA_DIR"] = data().string();
    env["QUELLON_APP_TOKEN"] = "test-token-0123";
    env["QUELLON_PROCESSING_URL"] = "http://127.0.0.1:1";
    env["SLACK_WEBHOOK_URL"] = std::nullopt;
    env["QUELLON_DICTIONARY_PATH"] = std::nullopt;
    env["QUELLON_TEST_CLI_POLL_MS"] = "10";
  }
  fs::path data() const { return home / "data"; }
  fs::path output() const { return data() / "output"; }

  // Puts the program path first and allows 60 s. A spawn failure is recorded as a test failure,
  // and an empty Output is answered so the checks that follow still run.
  base::Output run(std::vector<std::string> args) const {
    args.insert(args.begin(), cli_program().string());
    base::SpawnOptions options;
    options.env = env;
    auto r = base::run(args, 60s, options);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : base::Output{};
  }

  // Files in the output folder whose names start with `prefix` and a digit.
  std::vector<fs::path> outputs(const std::string& prefix) const {
    // The error code form keeps a missing output folder from throwing; the result is then empty.
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(output(), ec)) {
      const std::string name = entry.path().filename().string();
      // The digit after the prefix limits matches to stamped files, so a name that merely starts
      // with the prefix is not counted.
      if (name.starts_with(prefix) && name.size() > prefix.size() && std::isdigit(name[prefix.size()]))
        found.push_back(entry.path());
    }
    return found;
  }
};

// A run ended by a signal has no exit code and reads as -1, which matches no expected status.
int exit_code(const base::Output& out) { return out.status.code.value_or(-1); }

// ---- the command line -------------------------------------------------------

TEST(QuellonCli, CommandLineMistakesAreUsageErrors) {
  Cli cli;
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{}, "usage:"},
      {{"transcribe"}, "unknown command"},
      {{"notify"}, "expected 1 file argument"},
      {{"summarize", "--bogus=1"}, "unknown option --bogus"},
      {{"summarize", "-f"}, "needs a value"},
      {{"summarize", "--participants=x"}, "-f TRANSCRIPT is required"},
      {{"save-profiles", "--profiles=/tmp/x"}, "--speaker-map JSON and --profiles PATH are required"},
  };
  // Every case ends with status 2, the malformed-command-line exit, and its own text on stderr.
  for (const auto& c : cases) {
    const auto out = cli.run(c.args);
    EXPECT_EQ(exit_code(out), 2) << c.says;
    EXPECT_THAT(out.err, HasSubstr(c.says));
  }
}

// ---- notify -------------------------------------------------------------------

TEST(QuellonCli, NotifyPostsTheSummaryToTheSlackWebhook) {
  standins::Standin standin;
  Cli cli;
  cli.env["SLACK_WEBHOOK_URL"] = standin.base_url() + "/slack/webhook";
  const fs::path summary = cli.home / "_tmp_notify.txt";
  base::testing::write(summary, "## 決定事項\n- <!channel> A & B\n");

  // A title that starts like an option still arrives as the title.
  auto out = cli.run({"notify", summary.string(), "--title=-週次定例"});
  EXPECT_EQ(exit_code(out), 0) << out.err;
  auto posts = standin.requests("POST /slack/webhook");
  ASSERT_EQ(posts.size(), 1u);
  // The title comes first in asterisks, then a blank line. `<`, `>` and `&` in the summary arrive
  // as HTML entities, so "<!channel>" is not sent as a mention.
  EXPECT_EQ(posts[0]["body"]["json"]["text"], "*-週次定例*\n\n## 決定事項\n- &lt;!channel&gt; A &amp; B\n");

  out = cli.run({"notify", summary.string()});  // no title: the summary alone
  EXPECT_EQ(exit_code(out), 0) << out.err;
  posts = standin.requests("POST /slack/webhook");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1]["body"]["json"]["text"], "## 決定事項\n- &lt;!channel&gt; A &amp; B\n");
}

TEST(QuellonCli, NotifyFailsWithoutAWebhookThatTakesIt) {
  standins::Standin refusing({.scenario = R"({"routes":{"POST /slack/webhook":[{"status":500,"body":"no"}]}})"});
  Cli cli;
  const fs::path summary = cli.home / "summary.md";
  base::testing::write(summary, "要約");
  // The webhook path's secret part must never appear in stderr, in any failure case.
  const std::string secret_path = "/slack/webhook/T000/B000/s3cr3tpart";
  struct Case {
    const char* what;
    std::optional<std::string> webhook;
    fs::path file;
    const char* says;
  } cases[] = {
      {"no webhook configured", std::nullopt, summary, "SLACK_WEBHOOK_URL is not set"},
      {"the webhook refuses", refusing.base_url() + secret_path, summary, "answered status 500"},
      {"nothing listens", "http://127.0.0.1:1" + secret_path, summary, "could not be reached"},
      {"no summary file", refusing.base_url() + secret_path, cli.home / "missing.md", "cannot read the summary file"},
  };
  // Each case sets or unsets the webhook through the shared environment, so every run sees only
  // its own case's setting.
  for (const auto& c : cases) {
    cli.env["SLACK_WEBHOOK_URL"] = c.webhook;
    const auto out = cli.run({"notify", c.file.string()});
    EXPECT_EQ(exit_code(out), 1) << c.what;
    EXPECT_THAT(out.err, HasSubstr(c.says)) << c.what;
    EXPECT_THAT(out.err, ::testing::Not(HasSubstr("s3cr3tpart"))) << c.what;  // the webhook is a secret
  }
}

// ---- summarize ---------------------------------------------------------------------

TEST(QuellonCli, SummarizeAsksTheServiceAndWritesTheSummaryFile) {
  standins::Standin standin;
  Cli cli;
  cli.env["QUELLON_PROCESSING_URL"] = standin.base_url();
  const fs::path dictionary = cli.home / "dictionary.json";
  // The dictionary file named by `QUELLON_DICTIONARY_PATH` is sent inside the request body, as the
  // expected JSON below shows.
  base::testing::write(dictionary, R"({"people":{"たなか":"田中"},"terms":{}})");
  cli.env["QUELLON_DICTIONARY_PATH"] = dictionary.string();
  const fs::path transcript = cli.output() / "transcript_20250101_120000.txt";
  base::testing::write(transcript, "SPEAKER_00: 始めます。\nSPEAKER_01: はい。");

  // The participants text starting with '-' reaches the service unchanged, thanks to the `=` form.
  const auto out = cli.run({"summarize", "-f", transcript.string(), "--participants=-田中、佐藤",
                            R"(--speaker-map={"SPEAKER_00":"田中"})"});
  ASSERT_EQ(exit_code(out), 0) << out.err;
  const auto summaries = cli.outputs("summary_");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(base::testing::read(summaries[0]), standins::meeting_fixture()["summary_markdown"]);

  const auto requests = standin.requests("POST /summarize");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["headers"]["x-app-token"], "[redacted]");
  EXPECT_EQ(requests[0]["body"]["json"], nlohmann::json::parse(R"({
    "transcript": "SPEAKER_00: 始めます。\nSPEAKER_01: はい。",
    "participants": "-田中、佐藤",
    "speaker_map": {"SPEAKER_00": "田中"},
    "dictionary": {"people": {"たなか": "田中"}, "terms": {}}})"));

  // A second run within the same second keeps the first file.
  ASSERT_EQ(exit_code(cli.run({"summarize", "-f", transcript.string(), "--participants="})), 0);
  EXPECT_EQ(cli.outputs("summary_").size(), 2u);
}

// Runs that finish together, as when a page finishes many meetings at once,
// each keep a summary file of their own, the one they name.
TEST(QuellonCli, SummariesFinishedTogetherEachKeepAFileOfTheirOwn) {
  standins::Standin standin({.scenario = R"({"routes":{"POST /summarize":[{"hold":true}]}})"});
  Cli cli;
  cli.env["QUELLON_PROCESSING_URL"] = standin.base_url();
  const fs::path transcript = cli.output() / "transcript_20250101_120000.txt";
  base::testing::write(transcript, "SPEAKER_00: 始めます。");
  constexpr std::size_t runs = 6;
  std::vector<std::future<base::Output>> running;
  for (std::size_t i = 0; i < runs; ++i)
    running.push_back(std::async(std::launch::async, [&] {
      return cli.run({"summarize", "-f", transcript.string(), "--participants="});
    }));
  // Releasing only after all six requests have arrived makes the runs truly overlap.
  ASSERT_TRUE(standin.wait_for_requests("POST /summarize", runs));
  ASSERT_EQ(app::testing::http_request(standin.port(), "POST", "/standin/release", {}).status, 200);

  std::set<std::string> named;
  for (auto& run : running) {
    const auto out = run.get();
    ASSERT_EQ(exit_code(out), 0) << out.err;
    // Each run prints the path of its file on stdout. Equal sets of printed and written paths show
    // that no two runs claimed the same name.
    named.insert(std::string(base::text::trim_white_space(out.out)));
  }
  const auto summaries = cli.outputs("summary_");
  ASSERT_EQ(summaries.size(), runs);
  std::set<std::string> written;
  for (const auto& file : summaries) {
    written.insert(file.string());
    EXPECT_EQ(base::testing::read(file), standins::meeting_fixture()["summary_markdown"]) << file;
  }
  EXPECT_EQ(named, written);
}

TEST(QuellonCli, SummarizeFailuresWriteNoSummary) {
  standins::Standin failing({.scenario = R"({"token":"test-token-0123",
    "routes":{"POST /summarize":[{"status":500,"json":{"error":"model overloaded"}}]}})"});
  Cli cli;
  const fs::path transcript = cli.home / "transcript.txt";
  base::testing::write(transcript, "SPEAKER_00: 始めます。");
  struct Case {
    const char* what;
    std::string url;
    std::optional<std::string> token;
    const char* first_line;
  } cases[] = {
      {"service unreachable", "http://127.0.0.1:1", "test-token-0123",
       "USER_ERROR: 処理サービスに接続できませんでした。"},
      {"service fails", failing.base_url(), "test-token-0123", "summarize: server status 500: model overloaded"},
      {"token refused", failing.base_url(), "wrong-token",
       "summarize: server status 401 (the application token was refused)"},
  };
  for (const auto& c : cases) {
    cli.env["QUELLON_PROCESSING_URL"] = c.url;
    cli.env["QUELLON_APP_TOKEN"] = c.token;
    const auto out = cli.run({"summarize", "-f", transcript.string(), "--participants="});
    EXPECT_EQ(exit_code(out), 1) << c.what;
    EXPECT_THAT(out.err, StartsWith(c.first_line)) << c.what << ": " << out.err;
    // The refused token must not be echoed on stderr.
    EXPECT_THAT(out.err, ::testing::Not(HasSubstr("wrong-token"))) << c.what;
    EXPECT_TRUE(cli.outputs("summary_").empty()) << c.what;
  }
  // An empty transcript is never sent.
  base::testing::write(transcript, " \n");
  cli.env["QUELLON_PROCESSING_URL"] = failing.base_url();
  EXPECT_EQ(exit_code(cli.run({"summarize", "-f", transcript.string(), "--participants="})), 1);
  EXPECT_TRUE(failing.requests("POST /summarize").size() == 2u);  // the two earlier cases only
}

// A summary whose file cannot be written (here a file size limit of 0, with
// the limit's signal ignored, so the write fails as on a full disk) leaves
// no file behind: not even the empty one that claimed its name.
TEST(QuellonCli, ASummaryThatCannotBeWrittenLeavesNoClaimedName) {
  standins::Standin standin;
  Cli cli;
  cli.env["QUELLON_PROCESSING_URL"] = standin.base_url();
  const fs::path transcript = cli.home / "transcript.txt";
  base::testing::write(transcript, "SPEAKER_00: 始めます。");
  // The folder is made beforehand, so an empty listing means the claimed file was removed, not
  // that nothing was ever created.
  fs::create_directories(cli.output());
  base::SpawnOptions options;
  options.env = cli.env;
  // `trap '' XFSZ` keeps the limit's signal from killing the program, so the write fails instead.
  // `exec "$0" "$@"` then runs the program, whose path is passed as `$0`.
  auto out = base::run({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" \"$@\"", cli_program().string(),
                        "summarize", "-f", transcript.string(), "--participants="},
                       60s, options);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(exit_code(*out), 1) << out->err;
  EXPECT_THAT(out->err, StartsWith("要約ファイルを保存できませんでした")) << out->err;
  // The service was asked once; the failure is only in writing the answer.
  EXPECT_EQ(standin.requests("POST /summarize").size(), 1u);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(cli.output())) left.push_back(entry.path().filename().string());
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

// ---- process -------------------------------------------------------------------------

fs::path tone_wav(const fs::path& folder) {
  // The name carries a stamp like the application's recordings.
  const fs::path wav = folder / "meeting_20250101_120000.wav";
  fs::create_directories(folder);
  // One second of a 440 Hz sine at 16 kHz mono, enough to give the upload something real to
  // convert.
  auto made = base::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                         "sine=frequency=440:duration=1", "-ar", "16000", "-ac", "1", wav.string()},
                        30s);
  EXPECT_TRUE(made && made->status.success());
  return wav;
}

TEST(QuellonCli, ProcessSendsTheAudioAndWritesTranscriptAndSummary) {
  // The result answers 202 twice before 200, so the program must keep polling.
  standins::Standin standin({.scenario = R"({"jobs":{"transcription":[{"status":202,"count":2},{"status":200}]}})"});
  Cli cli;
  cli.env["QUELLON_PROCESSING_URL"] = standin.base_url();
  const fs::path wav = tone_wav(cli.output());
  const auto out = cli.run({"process", "-f", wav.string(), "--output-dir=" + cli.output().string(),
                            "--participants=田中、佐藤"});
  ASSERT_EQ(exit_code(out), 0) << out.err;

  const auto transcripts = cli.outputs("transcript_");
  const auto summaries = cli.outputs("summary_");
  ASSERT_EQ(transcripts.size(), 1u);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(base::testing::read(transcripts[0]), standins::meeting_fixture()["transcript"]);
  EXPECT_EQ(base::testing::read(summaries[0]), standins::meeting_fixture()["summary_markdown"]);
  // 11 and 8 are the lengths of "transcript_" and "summary_"; what follows them is the shared
  // stamp.
  EXPECT_EQ(transcripts[0].stem().string().substr(11), summaries[0].stem().string().substr(8));  // one stamp

  const auto uploads = standin.requests("POST /process_async");
  ASSERT_EQ(uploads.size(), 1u);
  const auto& parts = uploads[0]["body"]["multipart"];
  ASSERT_GE(parts.size(), 3u);
  EXPECT_EQ(parts[0]["name"], "file");
  EXPECT_EQ(parts[0]["filename"], "audio.flac");
  EXPECT_GT(parts[0]["size"].get<int>(), 0);
  EXPECT_EQ(parts[1]["value"], "false");  // skip_summary: the summary is wanted
  // Three polls: two 202s, then the 200.
  EXPECT_EQ(standin.requests("GET /result").size(), 3u);  // polled through the two 202s
  // The temporary FLAC is gone.
  for (const auto& entry : fs::directory_iterator(cli.output()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("upload_"));
}

TEST(QuellonCli, ProcessFailuresWriteNoFiles) {
  standins::Standin verdict(
      {.scenario = R"({"jobs":{"transcription":[{"status":422,"json":{"error":"録音が無音でした。"}}]}})"});
  standins::Standin busy({.scenario = R"({"jobs":{"transcription":[{"status":500,"json":{"error":"boom"}}]}})"});
  Cli cli;
  const fs::path wav = tone_wav(cli.home / "in");
  struct Case {
    const char* what;
    std::string url;
    fs::path input;
    const char* first_line;
  } cases[] = {
      {"service unreachable", "http://127.0.0.1:1", wav, "USER_ERROR: 処理サービスに接続できませんでした。"},
      {"the service's verdict", verdict.base_url(), wav, "USER_ERROR: 録音が無音でした。"},
      {"a passing server failure", busy.base_url(), wav, "process: server status 500: boom"},
      {"no recording", verdict.base_url(), cli.home / "in" / "missing.wav", "USER_ERROR: 音声ファイルが見つかりません"},
  };
  for (const auto& c : cases) {
    cli.env["QUELLON_PROCESSING_URL"] = c.url;
    const auto out =
        cli.run({"process", "-f", c.input.string(), "--output-dir=" + cli.output().string()});
    EXPECT_EQ(exit_code(out), 1) << c.what;
    EXPECT_THAT(out.err, StartsWith(c.first_line)) << c.what << ": " << out.err;
    EXPECT_TRUE(cli.outputs("transcript_").empty()) << c.what;
    EXPECT_TRUE(cli.outputs("summary_").empty()) << c.what;
  }
}

// Told to end while its upload hangs, the program takes its copy of the audio
// with it and then ends by the signal it was sent. The copy was private and
// named by the program's pid, so a kill's leftover can be told apart.
TEST(QuellonCli, ProcessToldToEndRemovesItsUploadCopy) {
  // The upload request never gets an answer, so the program is still waiting when the signal
  // arrives.
  standins::Standin standin({.scenario = R"({"routes":{"POST /process_async":[{"action":"hang"}]}})"});
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    Cli cli;
    cli.env["QUELLON_PROCESSING_URL"] = standin.base_url();
    const fs::path wav = tone_wav(cli.home / "in");
    const std::size_t before = standin.requests("POST /process_async").size();
    base::SpawnOptions options;
    options.env = cli.env;
    options.err = base::Stdio::null;
    auto child = base::spawn(
        {cli_program().string(), "process", "-f", wav.string(), "--output-dir=" + cli.output().string()}, options);
    ASSERT_TRUE(child) << child.error();
    // Waiting for the upload to arrive guarantees that the copy exists before the directory is
    // listed.
    ASSERT_TRUE(standin.wait_for_requests("POST /process_async", before + 1, 30s)) << "no upload";

    std::vector<fs::path> copies;
    for (const auto& entry : fs::directory_iterator(cli.output()))
      if (entry.path().filename().string().starts_with("upload_")) copies.push_back(entry.path());
    ASSERT_EQ(copies.size(), 1u);
    // The copy's name ends with the child's pid, which ties a leftover file to the process that
    // made it.
    EXPECT_TRUE(std::regex_match(copies[0].filename().string(),
                                 std::regex("upload_[0-9]+-" + std::to_string(child->pid()) + "\\.flac")))
        << copies[0];
    // Only the owner can read or write the copy.
    EXPECT_EQ(fs::status(copies[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_TRUE(child->kill(sig));
    const auto ended = child->wait_for(base::testing::wait_limit);
    ASSERT_TRUE(ended) << "did not end";
    // After cleaning up, the program still ends by the same signal rather than by an exit status.
    EXPECT_EQ(ended->signal, sig);
    EXPECT_FALSE(fs::exists(copies[0]));
  }
}

// ---- save-profiles -------------------------------------------------------------------

TEST(QuellonCli, SaveProfilesMergesTheNamedSpeakersVoices) {
  const std::string today = speakers::today_local_date();
  // SPEAKER_00 is a plain list, SPEAKER_01 an object holding `embedding`, and SPEAKER_02 an empty
  // list.
  const std::string embeddings = R"({"SPEAKER_00":[0.5,1],"SPEAKER_01":{"embedding":[2,3]},"SPEAKER_02":[]})";
  struct Case {
    const char* what;
    std::optional<std::string> before;  // the profile file, when there is one
    std::string map;
    bool embeddings_as_file;
    int exit;
    std::optional<std::string> after;  // nullopt: the file is as before (or still absent)
  } cases[] = {
      {"new profiles from a file of embeddings", std::nullopt, R"({"SPEAKER_00":"田中","SPEAKER_01":"-佐藤"})", true,
       0,
       R"({"-佐藤":{"count":1,"samples":[[2,3]],"updated_at":"TODAY"},)"
       R"("田中":{"count":1,"samples":[[0.5,1]],"updated_at":"TODAY"}})"},
      {"adds to a profile, keeps its other keys and the last five samples",
       R"({"田中":{"count":5,"samples":[[1],[2],[3],[4],[5]],"pyannote_voiceprint":{"data":"v","created_at":1},"z":1}})",
       R"({"SPEAKER_00":"田中"})", false, 0,
       R"({"田中":{"count":6,"pyannote_voiceprint":{"created_at":1,"data":"v"},)"
       R"("samples":[[2],[3],[4],[5],[0.5,1]],"updated_at":"TODAY","z":1}})"},
      {"unnamed and label-named speakers are skipped", R"({"Bob":{"count":1}})",
       R"({"SPEAKER_00":"  ","SPEAKER_01":"SPEAKER_01","SPEAKER_02":"空の声"})", false, 0, std::nullopt},
      {"a speaker map that is not JSON", R"({"Bob":{"count":1}})", "{", false, 1, std::nullopt},
  };
  // Each case gets a fresh `Cli`, so profile files never carry over between cases.
  for (const auto& c : cases) {
    Cli cli;
    const fs::path profiles = cli.data() / "speaker_profiles.json";
    if (c.before) base::testing::write(profiles, *c.before);
    const fs::path file = cli.home / "embeddings_20250101_120000.json";
    base::testing::write(file, embeddings);
    const auto out = cli.run({"save-profiles", "--speaker-map=" + c.map, "--profiles=" + profiles.string(),
                              "--embeddings=" + (c.embeddings_as_file ? file.string() : embeddings)});
    EXPECT_EQ(exit_code(out), c.exit) << c.what << ": " << out.err;
    if (!c.after) {
      EXPECT_EQ(fs::exists(profiles), c.before.has_value()) << c.what;
      if (c.before) {
        EXPECT_EQ(base::testing::read(profiles), *c.before) << c.what;
      }
      continue;
    }
    std::string expected = *c.after;
    // "TODAY" is 5 characters and is replaced by the local date the program stamps.
    for (auto at = expected.find("TODAY"); at != std::string::npos; at = expected.find("TODAY"))
      expected.replace(at, 5, today);
    // Written as the profile file is always written: sorted keys, two spaces.
    EXPECT_EQ(base::testing::read(profiles),
              base::json::dump_pretty(base::json::sorted(*base::json::parse(expected))))
        << c.what;
  }
}

// With no `--embeddings` at all, nothing is to be saved, so the run succeeds and creates no file.
// A named embeddings file that cannot be read is a failure instead.
TEST(QuellonCli, SaveProfilesWithoutEmbeddingsChangesNothing) {
  Cli cli;
  const fs::path profiles = cli.data() / "speaker_profiles.json";
  EXPECT_EQ(exit_code(cli.run({"save-profiles", R"(--speaker-map={"SPEAKER_00":"田中"})",
                               "--profiles=" + profiles.string()})),
            0);
  EXPECT_FALSE(fs::exists(profiles));
  const auto out = cli.run({"save-profiles", R"(--speaker-map={"SPEAKER_00":"田中"})",
                            "--profiles=" + profiles.string(), "--embeddings=" + (cli.home / "none.json").string()});
  EXPECT_EQ(exit_code(out), 1);
  EXPECT_THAT(out.err, HasSubstr("cannot read the embeddings file"));
}

}  // namespace
