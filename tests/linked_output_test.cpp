// The data folder's `output` moved to another disk and linked back: what the
// writers put there reads back through every reader of the real programs —
// the commands of `quellon` over its loopback bridge, its asset route, the
// iCloud write-back, the summary through the processing program, and the MCP
// server over its standard input — named through the link or where it now
// lies. A path outside the data folder and its output folder, and a link
// planted in the output folder that leads elsewhere, are still refused by
// each of them, and deleting a meeting removes its files where they lie.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/test_http.hpp"
#include "app/test_program.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"
#include "base/text.hpp"
#include "tests/cloud_program_testing.hpp"
#include "tests/standins/standin_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = base::json::Ordered;

using tests::testing::bin;

std::string fixture(const char* key) { return standins::meeting_fixture()[key].get<std::string>(); }

// What the recorder and the processing run leave beside the transcript.
const std::string audio_bytes("RIFF\x00\x01\xfe\xff", 8);
constexpr const char* line_times = "[0.5,2.25]";

// A folder beyond everything the program may read but what the rule for the
// data lets it: not even below the system's temporary folder, which the
// asset route serves as a whole.
std::unique_ptr<base::testing::TempDir> folder_beyond_the_scope() {
  base::testing::ScopedEnv tmpdir{"TMPDIR", "/var/tmp"};
  return std::make_unique<base::testing::TempDir>();
}

// A program whose output folder lies on "another disk" (`moved`), linked back
// into its data folder before it starts, with the iCloud library over a local
// record store and the processing program against the stand-in service.
class Program : public tests::testing::CloudProgram {
 public:
  explicit Program(const standins::Standin& standin) {
    fs::create_directories(moved());
    fs::create_directories(data());
    fs::create_directory_symlink(moved(), output());
    seed_recording();
    base::testing::write(data() / "settings.json", "{}");
    auto o = app::testing::program_options(dir.path());
    o.env["QUELLON_PROCESSING_URL"] = standin.base_url();
    o.env["QUELLON_BACKEND_URL"] = standin.base_url();
    o.env["QUELLON_APP_TOKEN"] = "test-token-0123";
    start_over_the_store(o);
  }
  fs::path moved() const { return disk->path() / "output"; }
  fs::path outside() const { return elsewhere->path(); }

  std::unique_ptr<base::testing::TempDir> disk = folder_beyond_the_scope();
  std::unique_ptr<base::testing::TempDir> elsewhere = folder_beyond_the_scope();
};

std::optional<Json> parsed_if_ok(const app::testing::HttpReply& reply) {
  if (reply.status != 200) return std::nullopt;
  auto value = base::json::parse(reply.body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The MCP server's answer to get_transcript for a meeting whose record names
// `transcript`: the text, or nothing when the tool answered an error.
std::optional<std::string> mcp_transcript(Program& program, const fs::path& transcript) {
  base::testing::write(program.data() / "meetings.json",
                       base::json::dump_compact(Json::array({{{"id", "m"}, {"transcriptPath", transcript.string()}}})));
  base::SpawnOptions options = app::testing::program_options(program.dir.path());
  options.in = base::Stdio::pipe;
  options.out = base::Stdio::pipe;
  auto child = base::spawn({bin("quellon-mcp").string()}, options);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  if (!child) return std::nullopt;
  EXPECT_TRUE(child->write_stdin(
      R"({"id":1,"method":"tools/call","params":{"name":"get_transcript","arguments":{"meeting_id":"m"}}})"
      "\n"));
  child->close_stdin();
  std::string out;
  base::testing::eventually([&] { return !child->read_available(child->stdout_fd(), out); });
  EXPECT_TRUE(child->wait_for(base::testing::wait_limit));
  auto answer = base::json::parse(out.substr(0, out.find('\n')));
  EXPECT_TRUE(answer) << out;
  if (!answer) return std::nullopt;
  const Json& result = (*answer)["result"];
  if (result["isError"] == true) return std::nullopt;
  auto page = base::json::parse(result["content"][0]["text"].get<std::string>());
  if (!page) return std::nullopt;
  return (*page)["text"].get<std::string>();
}

// The files one row names: a transcript (its line times beside it) and a
// recording.
struct Place {
  const char* what;
  fs::path transcript;
  fs::path audio;
  bool accepted;
};

struct Reader {
  const char* name;
  std::string expected;  // what it reads of the files that were written
  // What it read of `place`; nothing when it refused.
  std::function<std::optional<std::string>(Program&, standins::Standin&, const Place&)> read;
};

std::vector<Reader> readers() {
  return {
      {"read_transcript", fixture("transcript"),
       [](Program& p, standins::Standin&, const Place& at) -> std::optional<std::string> {
         auto value = parsed_if_ok(p.call("read_transcript", {{"path", at.transcript.string()}}));
         if (!value) return std::nullopt;
         return value->get<std::string>();
       }},
      {"read_line_times", line_times,
       [](Program& p, standins::Standin&, const Place& at) -> std::optional<std::string> {
         auto value = parsed_if_ok(p.call("read_line_times", {{"transcriptPath", at.transcript.string()}}));
         if (!value || value->is_null()) return std::nullopt;
         return base::json::dump_compact(*value);
       }},
      {"summarize_transcript", fixture("transcript"),
       [](Program& p, standins::Standin& standin, const Place& at) -> std::optional<std::string> {
         auto value = parsed_if_ok(p.call("summarize_transcript", {{"transcriptPath", at.transcript.string()},
                                                                   {"speakerMapJson", ""},
                                                                   {"participants", ""}}));
         if (!value) return std::nullopt;
         // The summary it wrote into the moved folder reads back as well.
         const std::string summary_path = (*value)["summary_path"].get<std::string>();
         EXPECT_EQ(fs::path(summary_path).parent_path(), p.output());
         auto summary = parsed_if_ok(p.call("read_transcript", {{"path", summary_path}}));
         EXPECT_TRUE(summary && *summary == fixture("summary_markdown")) << summary_path;
         auto sent = standin.requests("POST /summarize");
         if (sent.empty()) return std::nullopt;
         return sent.back()["body"]["json"]["transcript"].get<std::string>();
       }},
      {"cloudkit_writeback_for_meeting", fixture("transcript"),
       [](Program& p, standins::Standin&, const Place& at) -> std::optional<std::string> {
         EXPECT_EQ(p.call("cloudkit_update_recording", {{"recordingId", "rec-1"}, {"transcript", "-"}}).status, 200);
         auto reply = p.call("cloudkit_writeback_for_meeting", {{"recordingId", "rec-1"},
                                                                {"transcriptPath", at.transcript.string()},
                                                                {"summaryMarkdown", "# 要約"}});
         EXPECT_EQ(reply.status, 200) << reply.body;  // the summary goes either way
         const Json record = p.record("rec-1");
         const std::string sent = record["fields"]["transcript"]["value"].get<std::string>();
         if (sent == "-") return std::nullopt;
         return sent;
       }},
      {"the MCP server's get_transcript", fixture("transcript"),
       [](Program& p, standins::Standin&, const Place& at) { return mcp_transcript(p, at.transcript); }},
      {"read_audio_file", audio_bytes,
       [](Program& p, standins::Standin&, const Place& at) -> std::optional<std::string> {
         auto value = parsed_if_ok(p.call("read_audio_file", {{"path", at.audio.string()}}));
         if (!value) return std::nullopt;
         std::string bytes;
         for (const auto& byte : *value) bytes += static_cast<char>(byte.get<int>());
         return bytes;
       }},
      {"file_exists", "true",
       [](Program& p, standins::Standin&, const Place& at) -> std::optional<std::string> {
         auto reply = p.call("file_exists", {{"path", at.audio.string()}});
         if (reply.body != "true") return std::nullopt;
         return reply.body;
       }},
      {"the asset route", audio_bytes,
       [](Program& p, standins::Standin&, const Place& at) -> std::optional<std::string> {
         auto reply = app::testing::http_request(
             p.port, "GET", "/asset/" + base::text::percent_encode(at.audio.string()) + "?k=" + p.secret,
             {{"Host", "127.0.0.1:" + std::to_string(p.port)}});
         if (reply.status != 200) return std::nullopt;
         return reply.body;
       }},
  };
}


TEST(LinkedOutputFolder, EveryReaderReadsWhatWasWrittenAndNothingElse) {
  standins::Standin standin;
  Program program(standin);
  const std::string stamp = "20240101_100000";
  const std::string transcript_name = "transcript_" + stamp + ".txt";
  const std::string audio_name = "meeting_" + stamp + ".wav";
  // Written by the application's own writers, named as the page names them.
  ASSERT_EQ(program.call("save_transcript", {{"path", (program.output() / transcript_name).string()},
                                             {"content", fixture("transcript")}})
                .status,
            200);
  ASSERT_TRUE(fs::exists(program.moved() / transcript_name));
  // What the recorder and the processing run leave beside it.
  base::testing::write(program.moved() / audio_name, audio_bytes);
  base::testing::write(program.moved() / ("line_times_" + stamp + ".json"), line_times);

  // The same files outside both folders, and links to them planted in the
  // moved folder.
  const std::string other = "20240101_110000";
  for (const auto& [name, text] : {std::pair<std::string, std::string>{"transcript_" + other + ".txt", "outside text"},
                                   {"line_times_" + other + ".json", "[9]"},
                                   {"meeting_" + other + ".wav", "OUTSIDE-AUDIO"}}) {
    base::testing::write(program.outside() / name, text);
    fs::create_symlink(program.outside() / name, program.moved() / name);
  }

  const Place places[] = {
      {"written, named through the link", program.output() / transcript_name, program.output() / audio_name, true},
      {"written, named where it lies", program.moved() / transcript_name, program.moved() / audio_name, true},
      {"outside both folders", program.outside() / ("transcript_" + other + ".txt"),
       program.outside() / ("meeting_" + other + ".wav"), false},
      {"a link planted in the output folder that leads out", program.output() / ("transcript_" + other + ".txt"),
       program.output() / ("meeting_" + other + ".wav"), false},
  };
  for (const Reader& reader : readers()) {
    for (const Place& place : places) {
      SCOPED_TRACE(fmt::format("{}: {}", reader.name, place.what));
      const auto read = reader.read(program, standin, place);
      if (place.accepted) {
        EXPECT_EQ(read, reader.expected);
      } else {
        EXPECT_EQ(read, std::nullopt);
      }
    }
  }

  // Deleting the meeting removes its files where they lie; the links planted
  // there go as links, and neither what they lead to nor the link `output`
  // is touched.
  auto reply = program.call(
      "delete_meeting_files",
      {{"paths", Json::array({(program.output() / audio_name).string(), (program.output() / transcript_name).string(),
                              (program.output() / ("transcript_" + other + ".txt")).string(),
                              (program.output() / ("meeting_" + other + ".wav")).string()})},
       {"keepPaths", Json::array()}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(program.moved())) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("summary_")) left.push_back(name);
  }
  EXPECT_EQ(left, std::vector<std::string>{}) << reply.body;
  EXPECT_TRUE(fs::is_symlink(program.output()));
  EXPECT_EQ(base::testing::read(program.outside() / ("transcript_" + other + ".txt")), "outside text");
  EXPECT_EQ(base::testing::read(program.outside() / ("line_times_" + other + ".json")), "[9]");
  EXPECT_EQ(base::testing::read(program.outside() / ("meeting_" + other + ".wav")), "OUTSIDE-AUDIO");
}

// The moved folder named where it lies is read, and deleted alike: a
// meeting's files named by the output folder's real place are removed there,
// and those of a kept meeting stay, whichever way each is spelled.
TEST(LinkedOutputFolder, FilesNamedWhereTheFolderLiesAreDeletedAsTheyAreRead) {
  standins::Standin standin;
  Program program(standin);
  const auto files_of = [](const std::string& stamp) {
    return std::vector<std::string>{"meeting_" + stamp + ".wav", "transcript_" + stamp + ".txt",
                                    "line_times_" + stamp + ".json"};
  };
  struct Case {
    const char* what;
    fs::path deleted_in;
    fs::path kept_in;
  } cases[] = {
      {"deleted and kept named where the folder lies", program.moved(), program.moved()},
      {"deleted named where it lies, kept through the link", program.moved(), program.output()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string stamp : {"20240101_100000", "20240101_110000"})
      for (const auto& name : files_of(stamp)) base::testing::write(program.moved() / name, "x");
    const auto gone = files_of("20240101_100000");
    const auto kept = files_of("20240101_110000");
    ASSERT_TRUE(parsed_if_ok(program.call("read_transcript", {{"path", (c.deleted_in / gone[1]).string()}})));
    auto reply = program.call(
        "delete_meeting_files",
        {{"paths", Json::array({(c.deleted_in / gone[0]).string(), (c.deleted_in / gone[1]).string()})},
         {"keepPaths", Json::array({(c.kept_in / kept[0]).string(), (c.kept_in / kept[1]).string()})}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body, std::to_string(gone.size()));
    for (const auto& name : gone) EXPECT_FALSE(fs::exists(program.moved() / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(program.moved() / name)) << name;
  }
  EXPECT_TRUE(fs::is_symlink(program.output()));
}

// An output folder whose link leads nowhere (the disk it was moved to is not
// attached): each command that needs it says so, in one text, and nothing is
// created or removed; reading one transcript keeps its own text.
TEST(LinkedOutputFolder, AFolderThatLeadsNowhereIsNamedAsTheCause) {
  standins::Standin standin;
  Program program(standin);
  const std::string stamp = "20240101_100000";
  const fs::path audio = program.output() / ("meeting_" + stamp + ".wav");
  const fs::path transcript = program.output() / ("transcript_" + stamp + ".txt");
  fs::remove_all(program.moved());
  ASSERT_FALSE(fs::exists(program.output()));
  const std::string missing = "出力フォルダが見つかりません。";
  struct Case {
    const char* command;
    Json args;
    std::string answer;
  };
  const Case cases[] = {
      {"transcribe_only", {{"audioPath", audio.string()}, {"numSpeakers", 0}, {"meetingId", "m-1"}}, missing},
      {"process_meeting", {{"audioPath", audio.string()}, {"participants", ""}}, missing},
      {"summarize_transcript",
       {{"transcriptPath", transcript.string()}, {"speakerMapJson", ""}, {"participants", ""}},
       missing},
      {"delete_meeting_files",
       {{"paths", Json::array({audio.string(), transcript.string()})}, {"keepPaths", Json::array()}},
       missing},
      {"read_all_transcripts", Json::object(), missing},
      {"read_audio_file", {{"path", audio.string()}}, missing},
      {"read_transcript", {{"path", transcript.string()}}, "ファイルの読み込みに失敗しました。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto reply = program.call(c.command, c.args);
    EXPECT_NE(reply.status, 200) << reply.body;
    auto said = base::json::parse(reply.body);
    ASSERT_TRUE(said && said->is_string()) << reply.body;
    EXPECT_EQ(said->get<std::string>(), c.answer);
  }
  // Nothing was made where the link leads, and the link is as it was.
  EXPECT_FALSE(fs::exists(program.moved()));
  EXPECT_TRUE(fs::is_symlink(program.output()));
  EXPECT_TRUE(standin.requests("POST /process_async").empty());
  EXPECT_TRUE(standin.requests("POST /summarize").empty());
}

// An output folder linked to the home folder itself opens nothing of it to
// the page: no reader reaches a file there, and the answers say why.
TEST(LinkedOutputFolder, AFolderLinkedToTheHomeFolderIsNoWayIntoIt) {
  standins::Standin standin;
  Program program(standin);
  const fs::path home = program.dir / "home";
  base::testing::write(home / ".ssh" / "id_ed25519", "PRIVATE-KEY");
  base::testing::write(home / "transcript_20240101_100000.txt", "home text");
  fs::remove(program.output());
  fs::create_directory_symlink(home, program.output());

  const auto reply = program.call("read_all_transcripts");
  EXPECT_NE(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find("ホームフォルダそのもの"), std::string::npos) << reply.body;
  EXPECT_EQ(parsed_if_ok(program.call(
                "read_transcript", {{"path", (program.output() / "transcript_20240101_100000.txt").string()}})),
            std::nullopt);
  const auto key = program.call("read_audio_file", {{"path", (program.output() / ".ssh" / "id_ed25519").string()}});
  EXPECT_NE(key.status, 200);
  EXPECT_NE(key.body.find("ホームフォルダそのもの"), std::string::npos) << key.body;
  EXPECT_EQ(base::testing::read(home / ".ssh" / "id_ed25519"), "PRIVATE-KEY");
}

}  // namespace
