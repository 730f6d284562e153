// The iCloud commands through the loopback bridge of the real program, with
// the real library beside it over a local record store seeded by `ckstore`.
#include <csignal>
#include <sys/stat.h>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/test_events.hpp"
#include "app/test_http.hpp"
#include "app/test_program.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::testing::http_request;
using app::testing::EventClient;
using app::testing::ipc_headers;
using base::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = base::json::Ordered;

// Finds a built program; the QUELLON_BIN_DIR environment variable wins over the folder fixed at
// build time.
fs::path bin(const char* name) {
  const char* dir = std::getenv("QUELLON_BIN_DIR");
  return fs::path(dir ? dir : QUELLON_BIN_DIR) / name;
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;


// Runs the real program against a fresh local record store that already holds one phone recording,
// rec-1, whose audio is the text PHONE-AUDIO, with title 定例 and a 42 s duration. The constructor
// returns only after waiting until the program has reached the state the test expects.
class Program : public app::testing::Program {
 public:
  // With `account` the program is ready (the library initialised) when built;
  // without, the store has no account.
  explicit Program(const std::string& settings = "{}", bool account = true,
                   std::optional<std::string> time_scale = std::nullopt) {
    ckstore({"seed", "rec-1", "--audio", audio().string(), "--title", "定例", "--duration", "42"});
    // Turning the store's account off makes the library's init return 1, which the constructor
    // then waits to see in the log.
    if (!account) ckstore({"account", "no_account"});
    // An empty settings text leaves no settings file at all.
    if (!settings.empty()) base::testing::write(data() / "settings.json", settings);
    auto o = app::testing::program_options(dir.path());
    // Points the program at this fixture's record store, so what ckstore seeds and dumps is what
    // the library reads and writes.
    o.env["QUELLON_CLOUDKIT_STORE"] = store().string();
    o.env["QUELLON_DISABLE_CLOUDKIT"] = std::nullopt;
    o.env["QUELLON_TEST_CLOUDKIT_TIME_SCALE"] = time_scale;
    start(bin("quellon"), o);
    // With an account, readiness is the listener reporting true. Without one, the listener never
    // turns true, so readiness is the init result line appearing in the library's log.
    eventually([&] {
      return account ? call("cloudkit_listener_status", Json::object()).body == "true"
                     : log().find("init returned") != std::string::npos;
    });
  }
  // Runs ckstore on this store with the given arguments, rewriting the audio file first so a seed
  // always finds it. A failure, or no finish within 20 s, throws.
  void ckstore(const std::vector<std::string>& args) {
    base::testing::write(audio(), "PHONE-AUDIO");
    std::vector<std::string> argv{bin("ckstore").string(), "--store", store().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = base::run(argv, 20s);
    if (!ran || !ran->status.success()) throw std::runtime_error("ckstore failed");
  }
  // The stored record of `id` as ckstore dumps it, taking only the array's first element. It is
  // null when the dump fails, is not JSON, or is an empty array.
  Json record(const std::string& id) {
    auto ran = base::run({bin("ckstore").string(), "--store", store().string(), "dump", id}, 20s);
    if (!ran || !ran->status.success()) return nullptr;
    auto parsed = base::json::parse(ran->out);
    return parsed && parsed->is_array() && !parsed->empty() ? (*parsed)[0] : Json(nullptr);
  }
  // The library's log under the program's home data folder; empty text while the file does not
  // exist.
  std::string log() {
    auto text = base::fs::read_file(dir / "home" / ".quellon" / "data" / "cloudkit_ffi.log");
    return text ? *text : std::string();
  }

  fs::path store() const { return dir / "store"; }
  fs::path audio() const { return dir / "take.m4a"; }
};

// Error replies carry their message as a JSON string; anything else is compared as the raw body.
std::string message(const app::testing::HttpReply& reply) {
  auto value = base::json::parse(reply.body);
  return value && value->is_string() ? value->get<std::string>() : reply.body;
}

TEST(CloudKitOverTheBridge, ListsFetchesIntoTheOutputFolderAndWritesBack) {
  Program program;
  ASSERT_EQ(program.call("cloudkit_listener_status", Json::object()).body, "true");

  auto reply = program.call("cloudkit_list_pending", Json::object());
  EXPECT_EQ(reply.status, 200) << reply.body;
  // A successful poll answers null; the pending recordings arrive as events, not in the reply.
  EXPECT_EQ(reply.body, "null");

  const fs::path dest = program.output() / "cloud_rec-1.m4a";
  reply = program.call("cloudkit_fetch_audio", {{"recordingId", "rec-1"}, {"outputPath", dest.string()}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(base::testing::read(dest), "PHONE-AUDIO");

  // An unknown recording makes the library return 2, which the command reports as a 400 carrying
  // that code.
  reply = program.call("cloudkit_fetch_audio", {{"recordingId", "nobody"}, {"outputPath", dest.string()}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(message(reply), "CloudKit からの音声取得に失敗しました (code 2)");

  const fs::path transcript = program.output() / "transcript_cloud_rec-1.txt";
  base::testing::write(transcript, "話者1: おはようございます");
  reply = program.call("cloudkit_writeback_for_meeting",
                       {{"recordingId", "rec-1"}, {"transcriptPath", transcript.string()}, {"summaryMarkdown", "# 要約"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json record = program.record("rec-1");
  EXPECT_EQ(record["fields"]["transcript"]["value"], "話者1: おはようございます") << record.dump();
  EXPECT_EQ(record["fields"]["summary"]["value"], "# 要約") << record.dump();

  // A transcript outside the data folder is not read; the summary still goes.
  base::testing::write(program.dir / "elsewhere.txt", "not for the phone");
  reply = program.call("cloudkit_writeback_for_meeting", {{"recordingId", "rec-1"},
                                                          {"transcriptPath", (program.dir / "elsewhere.txt").string()},
                                                          {"summaryMarkdown", "# 二回目"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  record = program.record("rec-1");
  EXPECT_EQ(record["fields"]["transcript"]["value"], "話者1: おはようございます");
  EXPECT_EQ(record["fields"]["summary"]["value"], "# 二回目");

  // The newline in the page's message is written escaped, so the log entry stays on one line.
  reply = program.call("cloudkit_log_react", {{"msg", "x\ny"}});
  EXPECT_EQ(reply.body, "null");
  const std::string log = program.log();
  EXPECT_THAT(log, HasSubstr("] calling quellon_cloudkit_init()\n"));
  EXPECT_THAT(log, HasSubstr("] CloudKit FFI initialized OK\n"));
  EXPECT_THAT(log, HasSubstr("] [react] x\\ny\n"));
  struct stat st;
  ASSERT_EQ(::stat((program.dir / "home" / ".quellon" / "data" / "cloudkit_ffi.log").c_str(), &st), 0);
  // The log file is private to its owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CloudKitOverTheBridge, APhoneRecordingAndItsDownloadReachTheWindowsAsEvents) {
  Program program("{}", true, "0.1");  // the loop drains every 0.1 s
  EventClient events;
  ASSERT_TRUE(events.join(program.port, program.secret, "main"));

  auto reply = program.call("cloudkit_list_pending", Json::object());
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Polling queues the seeded recording. The event carries the phone's own title unaltered, with
  // its duration as a number.
  Json recording = events.wait_for("cloudkit-new-recording");
  ASSERT_TRUE(recording.is_object()) << "no recording announced";
  EXPECT_EQ(recording["event"], "new_recording");
  EXPECT_EQ(recording["recording_id"], "rec-1");
  EXPECT_EQ(recording["title"], "定例");
  EXPECT_EQ(recording["duration_sec"], 42.0);

  const fs::path dest = program.output() / "cloud_rec-1.m4a";
  reply = program.call("cloudkit_fetch_audio", {{"recordingId", "rec-1"}, {"outputPath", dest.string()}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  Json fetched = events.wait_for("cloudkit-fetch-complete");
  // The event names the destination as the page gave it, although the library was handed a path
  // through the output folder's descriptor.
  EXPECT_EQ(fetched, (Json{{"event", "fetch_complete"}, {"recording_id", "rec-1"}, {"path", dest.string()}}));

  reply = program.call("set_icloud_sync_enabled", {{"enabled", false}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Turning sync off is announced to the joined window, with the new value as the payload.
  EXPECT_EQ(events.wait_for("icloud-sync-changed"), false);
  EXPECT_THAT(program.log(), HasSubstr("] emitting cloudkit-new-recording to React: rec-1\n"));
}

TEST(CloudKitOverTheBridge, RefusesDestinationsOutsideTheOutputFolder) {
  Program program;
  const fs::path out = program.output();
  fs::create_directories(out / "sub");
  fs::create_directories(program.dir / "elsewhere");
  fs::create_directory_symlink(program.dir / "elsewhere", out / "away");
  fs::create_symlink(program.dir / "elsewhere" / "target.m4a", out / "link.m4a");
  // Each of these must be refused before the library runs. Only an absolute path naming a regular
  // file, or nothing yet, directly inside the output folder is taken, and links are judged by
  // where they lead.
  const std::string refused[] = {
      "cloud_rec-1.m4a",                                   // relative
      (program.dir / "elsewhere" / "x.m4a").string(),      // another folder
      (out / "sub" / "x.m4a").string(),                    // below the output folder
      (out / ".." / "x.m4a").string(),                     // climbing out
      (out / "away" / "x.m4a").string(),                   // a linked folder leading out
      (out / "link.m4a").string(),                         // a link in the output folder
      (out / "sub").string(),                              // a folder
      (out / "..").string(),
      out.string() + "/",
  };
  for (const auto& path : refused) {
    auto reply = program.call("cloudkit_fetch_audio", {{"recordingId", "rec-1"}, {"outputPath", path}});
    EXPECT_EQ(reply.status, 400) << path;
    EXPECT_THAT(message(reply), StartsWith("音声の保存先は出力フォルダ直下のファイルに限られます: ")) << path;
  }
  // No refused fetch created anything, including at the target of the dangling link.
  EXPECT_FALSE(fs::exists(program.dir / "elsewhere" / "x.m4a"));
  EXPECT_FALSE(fs::exists(program.dir / "elsewhere" / "target.m4a"));
  EXPECT_FALSE(fs::exists(out / "sub" / "x.m4a"));

  // The output folder reached through a link of its own is still the output folder.
  fs::create_directory_symlink(out, program.dir / "output-link");
  auto reply = program.call("cloudkit_fetch_audio", {{"recordingId", "rec-1"},
                                                     {"outputPath", (program.dir / "output-link" / "a.m4a").string()}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(base::testing::read(out / "a.m4a"), "PHONE-AUDIO");
}

TEST(CloudKitOverTheBridge, TheSyncSwitchGovernsWhatIsSent) {
  // Starts with sync on in the settings, so the switch below is a real change.
  Program program(R"({"icloud_sync_enabled":true})");
  auto reply = program.call("set_icloud_sync_enabled", {{"enabled", false}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto settings = base::json::parse(base::testing::read(program.data() / "settings.json"));
  ASSERT_TRUE(settings);
  // Turning sync off saves the explicit choice, which the client reads in preference to the
  // enabled flag.
  EXPECT_EQ((*settings)["icloud_sync_choice"], false);

  // With sync off, both the writeback and the upload are refused, each with its own message text.
  reply = program.call("cloudkit_writeback_for_meeting",
                       {{"recordingId", "rec-1"}, {"transcriptPath", nullptr}, {"summaryMarkdown", "s"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(message(reply), "iCloud 同期は OFF です。");
  // The upload checks the setting only inside its timed call, after the library is ready.
  reply = program.call("cloudkit_upload_meeting", {{"payload", {{"recording_id", "rec-1"}}}});
  EXPECT_EQ(message(reply), "iCloud 同期はOFFです。");
  // Downloads do not depend on the switch.
  reply = program.call("cloudkit_fetch_audio",
                       {{"recordingId", "rec-1"}, {"outputPath", (program.output() / "cloud_rec-1.m4a").string()}});
  EXPECT_EQ(reply.status, 200) << reply.body;

  reply = program.call("set_icloud_sync_enabled", {{"enabled", true}});
  ASSERT_EQ(reply.status, 200);
  // The upload creates a new record under the payload's recording_id.
  reply = program.call("cloudkit_upload_meeting",
                       {{"payload", {{"recording_id", "mac-1"}, {"title", "Mac の会議"}, {"transcript_text", "本文"}}}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(program.record("mac-1")["fields"]["title"]["value"], "Mac の会議");

  // With only a summary given, the transcript goes as absent, so only the summary field is sent.
  reply = program.call("cloudkit_update_recording", {{"recordingId", "rec-1"}, {"summary", "要約のみ"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(program.record("rec-1")["fields"]["summary"]["value"], "要約のみ");

  // Argument errors are the dispatcher's.
  reply = program.call("cloudkit_fetch_audio", {{"recordingId", "rec-1"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_THAT(message(reply), HasSubstr("missing the required key `outputPath`"));
}

TEST(CloudKitOverTheBridge, WithoutAnAccountCommandsWaitForReadiness) {
  Program program("{}", false);
  // With no account, init returns 1, and the client neither becomes ready nor retries.
  EXPECT_THAT(program.log(), HasSubstr("] init returned: 1\n"));
  EXPECT_EQ(program.call("cloudkit_listener_status", Json::object()).body, "false");
  // Commands that need the library answer 400 with the not-ready message instead of calling it.
  auto reply = program.call("cloudkit_list_pending", Json::object());
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(message(reply), "CloudKit はまだ準備中です。");
}

}  // namespace
