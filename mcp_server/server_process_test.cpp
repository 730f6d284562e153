// The built program as the assistant runs it: a child process fed through its
// standard input.
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "base/testing.hpp"
#include "mcp_server/rpc.hpp"
#include "mcp_server/test_support.hpp"

namespace mcp {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// QUELLON_BIN_DIR names the folder of the built program. Without it, the program is looked for in
// the current directory.
std::string server_path() {
  const char* bin = std::getenv("QUELLON_BIN_DIR");
  return std::string(bin ? bin : ".") + "/quellon-mcp";
}

struct ServerRun {
  base::ExitStatus status;
  std::string out, err;
};

// Runs the server with `input` on its standard input until it exits.
ServerRun run_server(const std::string& program, std::string_view input, base::SpawnOptions options = {}) {
  options.in = base::Stdio::pipe;
  options.out = base::Stdio::pipe;
  options.err = base::Stdio::pipe;
  auto child = base::spawn({program}, options);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  if (!child) return {};
  // Input is written on its own thread while this thread drains stdout and stderr. If one thread
  // did both, a long input could fill the child's input pipe while the child waits on a full
  // output pipe, and neither side would move.
  std::thread feeder([&] {
    (void)child->write_stdin(input);
    child->close_stdin();
  });
  ServerRun run;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool out_open = true, err_open = true;
  // Reads go on until read_available reports both streams finished, or until 20 seconds pass, so a
  // server that hangs fails the test instead of stalling it.
  while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
    if (out_open) out_open = child->read_available(child->stdout_fd(), run.out);
    if (err_open) err_open = child->read_available(child->stderr_fd(), run.err);
    std::this_thread::sleep_for(2ms);
  }
  // The feeder has to be joined before returning, because its lambda captures `input` and `child`
  // by reference.
  feeder.join();
  auto status = child->wait_for(base::testing::wait_limit);
  EXPECT_TRUE(status);
  if (status) run.status = *status;
  return run;
}

// The exact bytes of a ping answer as these tests expect them: keys id, jsonrpc, result in that
// order, an empty result object and one LF.
std::string ping_answer(int id) { return R"({"id":)" + std::to_string(id) + R"(,"jsonrpc":"2.0","result":{}})" + "\n"; }

TEST(ServerProcess, FramingCrLfAndLastLineWithoutLf) {
  const std::string input = std::string(R"({"id":1,"method":"ping"})") + "\r\n" +
                            "\n" +
                            "not json\r\n" +
                            R"({"method":"ping"})" + "\n" +
                            R"([{"id":9,"method":"ping"}])" + "\n" +
                            R"({"id":2,"method":"ping"})" + "\n" +
                            R"({"id":3,"method":"ping"})";
  // Only ids 1, 2 and 3 are answered. The CRLF is stripped, the blank line is skipped silently,
  // and "not json" is logged without its CR. The request without an id gets no answer, the batch
  // array is neither answered nor logged, and the last line counts without a final LF.
  const ServerRun run = run_server(server_path(), input);
  EXPECT_EQ(run.out, ping_answer(1) + ping_answer(2) + ping_answer(3));
  EXPECT_EQ(run.err, "[quellon-mcp] JSON parse error: not json\n");
  EXPECT_TRUE(run.status.success());
}

TEST(ServerProcess, BytesThatAreNotUtf8EndTheLoop) {
  const std::string input = std::string(R"({"id":1,"method":"ping"})") + "\n" + R"({"id":2,"method":"pi)" + "\xFF" +
                            R"(ng"})" + "\n" + R"({"id":3,"method":"ping"})" + "\n";
  // The 0xFF byte in the second line ends reading. The valid third line goes unanswered, nothing
  // is logged, and the exit still counts as success.
  const ServerRun run = run_server(server_path(), input);
  EXPECT_EQ(run.out, ping_answer(1));
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.status.success());
}

// A line longer than the server holds is logged like bad JSON and skipped;
// the lines around it are answered.
TEST(ServerProcess, OverlongLineIsSkipped) {
  std::string input = std::string(R"({"id":1,"method":"ping"})") + "\n";
  // The line is one byte over max_line_bytes, and its log entry shows only the first 200 bytes.
  input += std::string(max_line_bytes + 1, 'x') + "\n";
  input += std::string(R"({"id":2,"method":"ping"})") + "\n";
  const ServerRun run = run_server(server_path(), input);
  EXPECT_EQ(run.out, ping_answer(1) + ping_answer(2));
  EXPECT_EQ(run.err, "[quellon-mcp] JSON parse error: " + std::string(200, 'x') + "\n");
  EXPECT_TRUE(run.status.success());
}

TEST(ServerProcess, EmptyInputEndsQuietly) {
  const ServerRun run = run_server(server_path(), "");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.status.success());
}

// Each request is written only after the previous answer has arrived, so the test fails unless the
// server answers a line before more input or end of input. stderr is not piped here.
TEST(ServerProcess, AnswersEachLineBeforeReadingTheNext) {
  base::SpawnOptions options;
  options.in = base::Stdio::pipe;
  options.out = base::Stdio::pipe;
  auto child = base::spawn({server_path()}, options);
  ASSERT_TRUE(child) << child.error();
  std::string out;
  for (int id = 1; id <= 3; ++id) {
    ASSERT_TRUE(child->write_stdin(R"({"id":)" + std::to_string(id) + R"(,"method":"ping"})" + "\n"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      child->read_available(child->stdout_fd(), out);
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(out, ping_answer(id));
    out.clear();
  }
  child->close_stdin();
  auto status = child->wait_for(base::testing::wait_limit);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(ServerProcess, ClosedOutputDoesNotKillTheServer) {
  base::SpawnOptions options;
  options.in = base::Stdio::pipe;
  options.out = base::Stdio::pipe;
  auto child = base::spawn({server_path()}, options);
  ASSERT_TRUE(child) << child.error();
  // Close our end of the pipe (the number stays valid for the child handle).
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  ::dup2(null_fd, child->stdout_fd());
  ::close(null_fd);
  // With the read end replaced, the server's answers go to a pipe with no reader. It must still
  // exit with success once its input ends.
  ASSERT_TRUE(child->write_stdin(std::string(R"({"id":1,"method":"ping"})") + "\n" + R"({"id":2,"method":"ping"})" + "\n"));
  child->close_stdin();
  auto status = child->wait_for(base::testing::wait_limit);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

// Records arrive by sync, so a transcript path is outside input: the program
// reads only files beneath the data folder, whatever the record names.
TEST(ServerProcess, TranscriptsAreReadOnlyFromBeneathTheDataFolder) {
  TempDir dir;
  const auto data = dir.path() / "data";
  dir.write("data/output/transcript_1.txt", "議事録の本文");
  dir.write("outside/secret.txt", "secret");
  // Three ways out of the data folder: an absolute link, a relative link and a link to an outside
  // folder. The fourth link stays inside.
  std::filesystem::create_symlink(dir.path() / "outside" / "secret.txt", data / "output" / "link-out.txt");
  std::filesystem::create_symlink("../../outside/secret.txt", data / "output" / "relative-link-out.txt");
  std::filesystem::create_directory_symlink(dir.path() / "outside", data / "output" / "folder-link");
  std::filesystem::create_symlink("transcript_1.txt", data / "output" / "link-within.txt");
  const std::string outside_error = "文字起こしを読めませんでした: not a file of the data folder";
  struct Case {
    std::string path;
    std::string text;  // the transcript, or the tool's error
    bool error;
  };
  // Only files whose real location is beneath the data folder are read. Relative paths resolve
  // against that folder, ".." is accepted while the path stays inside, and a link that stays
  // inside counts. Every path that leaves the folder, directly or through a link, gets the same
  // error, and a missing file inside gets the OS error text.
  const Case cases[] = {
      {(data / "output" / "transcript_1.txt").string(), "議事録の本文", false},
      {(data / "output" / ".." / "output" / "transcript_1.txt").string(), "議事録の本文", false},
      {"output/transcript_1.txt", "議事録の本文", false},
      {(data / "output" / "link-within.txt").string(), "議事録の本文", false},
      {"/etc/passwd", outside_error, true},
      {"../../../../../../../../../../../../etc/shadow", outside_error, true},
      {"../outside/secret.txt", outside_error, true},
      {(data / ".." / "outside" / "secret.txt").string(), outside_error, true},
      {(dir.path() / "outside" / "secret.txt").string(), outside_error, true},
      {(data / "output" / "link-out.txt").string(), outside_error, true},
      {(data / "output" / "relative-link-out.txt").string(), outside_error, true},
      {(data / "output" / "folder-link" / "secret.txt").string(), outside_error, true},
      {"/proc/self/environ", outside_error, true},
      {(data / "output" / "missing.txt").string(), "文字起こしを読めませんでした: No such file or directory (os error 2)",
       true},
  };
  base::json::Ordered meetings = base::json::Ordered::array();
  std::string input;
  // Meeting m<i> is requested with id i, so the answers, one line each in input order, line up
  // with the cases.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    meetings.push_back({{"id", "m" + std::to_string(i)}, {"transcriptPath", cases[i].path}});
    input += R"({"id":)" + std::to_string(i) +
             R"(,"method":"tools/call","params":{"name":"get_transcript","arguments":{"meeting_id":"m)" +
             std::to_string(i) + R"("}}})" "\n";
  }
  dir.write("data/meetings.json", base::json::dump_compact(meetings));
  base::SpawnOptions options;
  options.env["QUELLON_DATA_DIR"] = data.string();
  const ServerRun run = run_server(server_path(), input, options);
  std::istringstream lines(run.out);
  std::string line;
  for (const auto& c : cases) {
    ASSERT_TRUE(std::getline(lines, line)) << c.path;
    const auto answer = testing::parse_json(line)["result"];
    EXPECT_EQ(answer["isError"], c.error) << c.path;
    const std::string text = answer["content"][0]["text"].get<std::string>();
    if (c.error) {
      EXPECT_EQ(text, c.text) << c.path;
    } else {
      // A transcript comes back as JSON text whose "text" member holds the file's content.
      EXPECT_EQ(testing::parse_json(text)["text"], c.text) << c.path;
    }
    // Neither the outside file's content nor a line of the password file may appear in any answer,
    // error or not.
    EXPECT_EQ(text.find("secret"), std::string::npos) << c.path;
    EXPECT_EQ(text.find("root:"), std::string::npos) << c.path;
  }
}

// An installed application keeps its server inside the bundle and its data
// under the home folder.
class InstalledLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program is copied into a bundle's Contents/MacOS folder, and owner_all keeps the copy
    // executable.
    const auto macos = bundle.path() / "Quellon.app" / "Contents" / "MacOS";
    std::filesystem::create_directories(macos);
    program = (macos / "quellon-mcp").string();
    std::filesystem::copy_file(server_path(), program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  }
  // Asks for meeting m's summary and returns the tool's text, which shows the record as indented
  // JSON.
  std::string summary_text(base::SpawnOptions options) {
    const ServerRun run = run_server(
        program, R"({"id":1,"method":"tools/call","params":{"name":"get_meeting_summary","arguments":{"meeting_id":"m"}}})" "\n",
        std::move(options));
    auto parsed = testing::parse_json(run.out);
    return parsed["result"]["content"][0]["text"].get<std::string>();
  }
  TempDir bundle, home;
  std::string program;
};

TEST_F(InstalledLayout, DataUnderHomeThenUserProfile) {
  home.write(".quellon/data/meetings.json", R"([{"id":"m","title":"家"}])");
  base::SpawnOptions options;
  // QUELLON_DATA_DIR is taken out and QUELLON_DEV_ROOT points nowhere, so only the home lookup can
  // find the data.
  options.env["QUELLON_DATA_DIR"] = std::nullopt;
  options.env["QUELLON_DEV_ROOT"] = "/nonexistent";
  options.env["HOME"] = home.path().string();
  EXPECT_NE(summary_text(options).find("\"title\": \"家\""), std::string::npos);

  // With HOME gone, USERPROFILE is used instead.
  options.env["HOME"] = std::nullopt;
  options.env["USERPROFILE"] = home.path().string();
  EXPECT_NE(summary_text(options).find("\"title\": \"家\""), std::string::npos);

  // With neither variable set, the lookup falls back to /tmp. The message is checked only when
  // that file does not exist on this machine.
  options.env["USERPROFILE"] = std::nullopt;
  const std::string fallback = summary_text(options);
  if (!std::filesystem::exists("/tmp/.quellon/data/meetings.json")) {
    EXPECT_EQ(fallback,
              "meetings.json を読めませんでした (/tmp/.quellon/data/meetings.json): No such file or directory (os error 2)");
  }
}

TEST(LinuxInstallLayout, MarkerBesideTheProgramMeansInstalled) {
  TempDir install, home;
  const std::string program = (install.path() / "quellon-mcp").string();
  std::filesystem::copy_file(server_path(), program);
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // An empty .quellon-installed file beside the copied program marks it as installed, and data
  // then comes from HOME.
  install.write(".quellon-installed", "");
  home.write(".quellon/data/meetings.json", R"([{"id":"m","title":"導入"}])");
  base::SpawnOptions options;
  options.env["QUELLON_DATA_DIR"] = std::nullopt;
  options.env["HOME"] = home.path().string();
  const ServerRun run = run_server(
      program, R"({"id":1,"method":"tools/call","params":{"name":"list_recent_meetings"}})" "\n", options);
  // The quotes are escaped because the summary text is a string inside the JSON answer.
  EXPECT_NE(run.out.find(R"(\"title\": \"導入\")"), std::string::npos) << run.out;
}

// A development build reads the same folder as an installed one: the tree it
// was built from, or QUELLON_DEV_ROOT, holds no data for the server.
TEST(DevelopmentLayout, DataUnderHomeNotUnderTheTree) {
  TempDir root, home;
  // Data under QUELLON_DEV_ROOT must be ignored, and the home folder's data must be read instead.
  root.write("data/meetings.json", R"([{"id":"m","title":"開発"}])");
  home.write(".quellon/data/meetings.json", R"([{"id":"m","title":"家"}])");
  base::SpawnOptions options;
  options.env["QUELLON_DATA_DIR"] = std::nullopt;
  options.env["QUELLON_DEV_ROOT"] = root.path().string();
  options.env["HOME"] = home.path().string();
  const ServerRun run = run_server(
      server_path(), R"({"id":1,"method":"tools/call","params":{"name":"list_recent_meetings"}})" "\n", options);
  EXPECT_NE(run.out.find(R"(\"title\": \"家\")"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("開発"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace mcp
