/*
 * Exercises the connector through the environment it reads. Each test points QUELLON_DATA_DIR,
 * QUELLON_BIN_DIR and QUELLON_OPENER into a temporary folder, so setup_claude_mcp stages and packs
 * there and hands the bundle to a shell script that records its arguments. The bundle is then
 * checked with unzip for its entry list, manifest, launcher script, icon and file modes, and the
 * staging folder is checked for the same launcher and for owner-only modes. Other tests cover the
 * search order per layout, the failure texts, reruns, shell quoting of odd paths and the manual
 * configuration.
 */
#include "app/mcp_connector.hpp"

#include <chrono>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"

namespace app {
namespace {

namespace stdfs = std::filesystem;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using namespace std::chrono_literals;

// The manifest byte for byte as unzip prints it: keys in sorted order, two-space indentation and
// no trailing newline, since the comparison is exact. The command points at the bundle's own
// server/quellon-mcp launcher through ${__dirname}, which stays literal in the manifest rather
// than being replaced by a path.
const char* const expected_manifest = R"({
  "author": {
    "name": "Quellon"
  },
  "compatibility": {
    "platforms": [
      "linux"
    ]
  },
  "description": "Quellon の議事録・タスクを Claude から検索・参照できます",
  "display_name": "Quellon 議事録",
  "icon": "icon.png",
  "manifest_version": "0.3",
  "name": "quellon",
  "server": {
    "entry_point": "server/quellon-mcp",
    "mcp_config": {
      "args": [],
      "command": "${__dirname}/server/quellon-mcp",
      "env": {}
    },
    "type": "binary"
  },
  "version": "0.1.0"
})";

// The opener and the launcher test start these scripts directly, which needs the 0755 execute
// bits.
void write_script(const stdfs::path& path, const std::string& body) {
  base::testing::write(path, "#!/bin/sh\n" + body);
  stdfs::permissions(path, static_cast<stdfs::perms>(0755));
}

// Masking with 07777 drops the file-type bits, so a result compares directly with 0755. A failing
// stat is reported with its path and yields 0 from the zeroed struct.
mode_t mode_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Answers standard output within 30 seconds. A failed start or a non-zero exit is recorded as a
// test failure; a failed start answers an empty string, so the comparison that follows fails too.
std::string run_ok(const std::vector<std::string>& argv) {
  auto out = base::run(argv, 30s);
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
  if (!out.ok()) return "";
  EXPECT_TRUE(out->status.success()) << argv[0] << ": " << out->err;
  return out->out;
}

// A data folder, a folder for the server program and a recording opener,
// wired up through the environment the commands read.
struct Fixture {
  TempDir tmp;
  stdfs::path data = tmp / "data";
  stdfs::path bin = tmp / "bin";
  stdfs::path opener = tmp / "opener";
  stdfs::path opener_record = tmp / "opener-argv";
  // These members are declared after data, bin and opener because members are initialized in
  // declaration order and these read those paths.
  ScopedEnv data_env{"QUELLON_DATA_DIR", data.string()};
  ScopedEnv bin_env{"QUELLON_BIN_DIR", bin.string()};
  ScopedEnv opener_env{"QUELLON_OPENER", opener.string()};

  // The opener writes its argument count and then each argument on its own line to opener_record,
  // then exits with opener_status. For example, one argument /x/Quellon.mcpb gives the record "1",
  // then "/x/Quellon.mcpb", each followed by a newline. The bin folder stays empty until
  // add_program.
  explicit Fixture(int opener_status = 0) {
    stdfs::create_directories(bin);
    write_script(opener, "printf '%s\\n' \"$#\" \"$@\" > '" + opener_record.string() + "'\nexit " +
                             std::to_string(opener_status) + "\n");
  }
  stdfs::path program() const { return bin / "quellon-mcp"; }
  // An executable that exits 0 is enough for the search, which counts a candidate once its
  // metadata can be read.
  void add_program() const { write_script(program(), "exit 0\n"); }
  stdfs::path staging() const { return data / "cache" / "mcpb"; }
  stdfs::path bundle() const { return data / "cache" / "Quellon.mcpb"; }
};

// With no candidate found, both commands answer mcp_program_missing. The checks at the end show
// that the search fails before any cache folder is created or the opener is run.
TEST(McpConnector, MissingProgramFailsBothCommandsAndWritesNothing) {
  Fixture f;  // the bin folder is empty, and nothing lies beside the test program
  auto setup = setup_claude_mcp();
  ASSERT_FALSE(setup.ok());
  EXPECT_EQ(setup.error(), "接続用のプログラムが見つかりません。アプリを最新版に更新してください。");
  auto manual = get_mcp_manual_config();
  ASSERT_FALSE(manual.ok());
  EXPECT_EQ(manual.error(), "接続用のプログラムが見つかりません。アプリを最新版に更新してください。");
  EXPECT_FALSE(stdfs::exists(f.data / "cache"));
  EXPECT_FALSE(stdfs::exists(f.opener_record));
}

// Each case marks the app folder as installed with .quellon-installed when asked and places
// scripts at the chosen candidates. It then expects the first match of that layout's order. For
// example, installed with all three present gives mcp/quellon-mcp, while development with only
// mcp/ present gives nothing, since that layout never looks there.
TEST(McpConnector, ProgramLocationPerLayout) {
  enum class Where { none, mcp_folder, beside, bin_dir };
  struct Case {
    const char* name;
    bool installed;
    bool in_mcp_folder, beside, in_bin_dir;
    Where expected;
  };
  const Case cases[] = {
      {"installed: mcp folder first", true, true, true, true, Where::mcp_folder},
      {"installed: beside the executable", true, false, true, false, Where::beside},
      {"installed: the bin dir is not looked at", true, false, false, true, Where::none},
      {"development: beside the executable first", false, true, true, true, Where::beside},
      {"development: the bin dir", false, false, false, true, Where::bin_dir},
      {"development: the mcp folder is not looked at", false, true, false, false, Where::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const auto app_dir = tmp / "app";
    const auto bin_dir = tmp / "bin";
    stdfs::create_directories(app_dir);
    stdfs::create_directories(bin_dir);
    ScopedEnv bin_env("QUELLON_BIN_DIR", bin_dir.string());
    if (c.installed) base::testing::write(app_dir / ".quellon-installed", "");
    if (c.in_mcp_folder) write_script(app_dir / "mcp" / "quellon-mcp", "");
    if (c.beside) write_script(app_dir / "quellon-mcp", "");
    if (c.in_bin_dir) write_script(bin_dir / "quellon-mcp", "");

    const std::optional<stdfs::path> expected =
        c.expected == Where::mcp_folder ? std::optional(app_dir / "mcp" / "quellon-mcp")
        : c.expected == Where::beside   ? std::optional(app_dir / "quellon-mcp")
        : c.expected == Where::bin_dir  ? std::optional(bin_dir / "quellon-mcp")
                                        : std::nullopt;
    // The executable app/quellon itself is never created; the search finds candidates without it.
    EXPECT_EQ(mcp_binary_path(app_dir / "quellon"), expected);
  }
}

// A relative QUELLON_BIN_DIR such as bin is resolved against the current folder at search time,
// and the answer comes back absolute. The current folder is restored before the check, so a
// failing expectation does not leave it changed.
TEST(McpConnector, ProgramPathIsAbsoluteForARelativeBinDir) {
  TempDir tmp;
  write_script(tmp / "bin" / "quellon-mcp", "");
  const auto previous = stdfs::current_path();
  stdfs::current_path(tmp.path());
  ScopedEnv bin_env("QUELLON_BIN_DIR", "bin");
  auto found = mcp_binary_path(tmp / "app" / "quellon");
  stdfs::current_path(previous);
  EXPECT_EQ(found, std::optional(tmp.path() / "bin" / "quellon-mcp"));
}

TEST(McpConnector, SetupBuildsTheBundleAndOpensIt) {
  Fixture f;
  f.add_program();
  auto answer = setup_claude_mcp();
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, f.bundle().string());

  // The opener got the bundle's path and nothing else.
  EXPECT_EQ(base::testing::read(f.opener_record), "1\n" + f.bundle().string() + "\n");

  // Entry order matters here: manifest.json, icon.png, then the server folder entry before its
  // launcher.
  EXPECT_EQ(run_ok({"unzip", "-Z1", f.bundle().string()}),
            "manifest.json\nicon.png\nserver/\nserver/quellon-mcp\n");
  EXPECT_EQ(run_ok({"unzip", "-p", f.bundle().string(), "manifest.json"}), expected_manifest);
  // The launcher is a two-line sh script that execs the found program by its absolute,
  // single-quoted path.
  const std::string launcher = "#!/bin/sh\nexec '" + f.program().string() + "'\n";
  EXPECT_EQ(run_ok({"unzip", "-p", f.bundle().string(), "server/quellon-mcp"}), launcher);
  EXPECT_EQ(run_ok({"unzip", "-p", f.bundle().string(), "icon.png"}), std::string(mcp_icon_png()));

  // The archive keeps the launcher executable.
  std::istringstream listing(run_ok({"unzip", "-Z", f.bundle().string()}));
  std::string line, launcher_bits;
  while (std::getline(listing, line))
    if (line.size() > 18 && line.ends_with(" server/quellon-mcp")) launcher_bits = line.substr(0, 10);
  EXPECT_EQ(launcher_bits, "-rwxr-xr-x");

  // The staging folder stays behind with the same files.
  EXPECT_EQ(base::testing::read(f.staging() / "server" / "quellon-mcp"), launcher);
  // The launcher stays exactly 0755. The manifest, the icon and the server folder grant nothing to
  // group or others, so their 0077 bits must be zero.
  EXPECT_EQ(mode_of(f.staging() / "server" / "quellon-mcp"), 0755u);
  EXPECT_EQ(mode_of(f.staging() / "manifest.json") & 0077, 0u);
  EXPECT_EQ(mode_of(f.staging() / "icon.png") & 0077, 0u);
  EXPECT_EQ(mode_of(f.staging() / "server") & 0077, 0u);
}

// ImageMagick's identify prints format, width, height and channel layout; srgba means sRGB with an
// alpha channel.
TEST(McpConnector, IconIsA512SquareRgbaPng) {
  TempDir tmp;
  base::testing::write(tmp / "icon.png", std::string(mcp_icon_png()));
  EXPECT_EQ(run_ok({"identify", "-format", "%m %w %h %[channels]", (tmp / "icon.png").string()}),
            "PNG 512 512 srgba");
}

// A rerun empties the staging folder, so the stray left-over.txt goes away, and rewrites the
// bundle so that the launcher names the program's new place. The later ScopedEnv overrides the
// fixture's QUELLON_BIN_DIR for the rest of the test.
TEST(McpConnector, SecondSetupReplacesStagingAndBundle) {
  Fixture f;
  f.add_program();
  ASSERT_TRUE(setup_claude_mcp().ok());
  base::testing::write(f.staging() / "left-over.txt", "old");

  // The program has moved since: the new launcher names the new place.
  const auto moved = f.tmp / "moved";
  stdfs::create_directories(moved);
  stdfs::rename(f.program(), moved / "quellon-mcp");
  ScopedEnv bin_env("QUELLON_BIN_DIR", moved.string());
  ASSERT_TRUE(setup_claude_mcp().ok());

  EXPECT_FALSE(stdfs::exists(f.staging() / "left-over.txt"));
  EXPECT_EQ(run_ok({"unzip", "-Z1", f.bundle().string()}),
            "manifest.json\nicon.png\nserver/\nserver/quellon-mcp\n");
  EXPECT_EQ(run_ok({"unzip", "-p", f.bundle().string(), "server/quellon-mcp"}),
            "#!/bin/sh\nexec '" + (moved / "quellon-mcp").string() + "'\n");
}

// Three failure points, in the order of a run: the opener exits 3, the opener is removed so it
// cannot start, or a non-empty folder at the bundle's path keeps zip from writing. A record exists
// only when the opener actually ran, which is only the non-zero status case.
TEST(McpConnector, FailuresAnswerTheirTexts) {
  struct Case {
    const char* name;
    int opener_status;
    bool opener_missing;
    bool bundle_blocked;  // a non-empty folder where the bundle goes
    std::string expected;
  };
  const Case cases[] = {
      {"opener fails", 3, false, false,
       "Claude Desktop アプリが見つかりませんでした。https://claude.ai/download から Claude Desktop "
       "をインストールしてから、もう一度お試しください。"},
      {"opener cannot start", 0, true, false, "No such file or directory"},
      {"zip cannot write the bundle", 0, false, true, "接続ファイルの作成に失敗しました。もう一度お試しください。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.opener_status);
    f.add_program();
    if (c.opener_missing) stdfs::remove(f.opener);
    if (c.bundle_blocked) base::testing::write(f.bundle() / "keep", "");
    auto answer = setup_claude_mcp();
    ASSERT_FALSE(answer.ok());
    // A start failure carries the system's text somewhere inside the answer, so only containment
    // is checked.
    if (c.opener_missing)
      EXPECT_NE(answer.error().find(c.expected), std::string::npos) << answer.error();
    else
      EXPECT_EQ(answer.error(), c.expected);
    EXPECT_EQ(stdfs::exists(f.opener_record), c.opener_status != 0);
  }
}

// A plain file named cache blocks the staging folder. The answer is the file system's text for
// EEXIST, and the opener never runs.
TEST(McpConnector, StagingFailureAnswersTheFileSystemText) {
  Fixture f;
  f.add_program();
  base::testing::write(f.data / "cache", "a file where the cache folder goes");
  auto answer = setup_claude_mcp();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), base::fs::errno_text(EEXIST));
  EXPECT_FALSE(stdfs::exists(f.opener_record));
}

// The folder name holds a single quote, double quotes, $( ), backquotes, ${HOME} and non-ASCII
// text. The launcher single-quotes the whole path and writes each ' as '\'' (close, escaped quote,
// reopen), so sh sees one literal word.
TEST(McpConnector, HostilePathStaysInertInTheLauncher) {
  Fixture f;
  // Blanks, quotes, command substitutions and non-ASCII text in the folder.
  const std::string odd = "it's a \"dir\" $(touch subst) `touch tick` ${HOME} 議事録";
  const auto dir = f.tmp / odd;
  const auto record = f.tmp / "program-argv";
  write_script(dir / "quellon-mcp", "printf '%s\\n' \"$0\" \"$#\" > '" + record.string() + "'\n");
  ScopedEnv bin_env("QUELLON_BIN_DIR", dir.string());

  ASSERT_TRUE(setup_claude_mcp().ok());
  const auto launcher = f.staging() / "server" / "quellon-mcp";
  EXPECT_EQ(base::testing::read(launcher),
            "#!/bin/sh\nexec '" + f.tmp.path().string() +
                "/it'\\''s a \"dir\" $(touch subst) `touch tick` ${HOME} 議事録/quellon-mcp'\n");

  // Running from tmp, where the substitutions would create subst and tick, shows that none of them
  // expanded. The recorded $0 and $# show an exec by the exact path with zero arguments; the extra
  // "ignored" argument is not passed on.
  base::SpawnOptions in_tmp;
  in_tmp.cwd = f.tmp.path();
  auto ran = base::run({launcher.string(), "ignored"}, 30s, in_tmp);
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_TRUE(ran->status.success()) << ran->err;
  // Started by its exact path, with no arguments passed on; nothing else ran.
  EXPECT_EQ(base::testing::read(record), (dir / "quellon-mcp").string() + "\n0\n");
  EXPECT_FALSE(stdfs::exists(f.tmp / "subst"));
  EXPECT_FALSE(stdfs::exists(f.tmp / "tick"));
}

// The blank and the non-ASCII text appear unescaped in binary_path and in the JSON command string.
// config_json nests the entry under mcpServers.quellon, with args before command. The to_json form
// holds configJson as a JSON string, not an object. The manual path creates no cache folder.
TEST(McpConnector, ManualConfigNamesTheProgram) {
  Fixture f;
  const auto dir = f.tmp / "議事録 bin";
  write_script(dir / "quellon-mcp", "");
  ScopedEnv bin_env("QUELLON_BIN_DIR", dir.string());

  auto info = get_mcp_manual_config();
  ASSERT_TRUE(info.ok()) << info.error();
  const auto path = (dir / "quellon-mcp").string();
  EXPECT_EQ(info->binary_path, path);
  EXPECT_EQ(info->config_json, "{\n"
                               "  \"mcpServers\": {\n"
                               "    \"quellon\": {\n"
                               "      \"args\": [],\n"
                               "      \"command\": \"" + path + "\"\n"
                               "    }\n"
                               "  }\n"
                               "}");
  EXPECT_EQ(base::json::dump_compact(base::json::Ordered(*info)),
            "{\"binaryPath\":\"" + path + "\",\"configJson\":" +
                base::json::dump_compact(base::json::Ordered(info->config_json)) + "}");
  EXPECT_FALSE(stdfs::exists(f.data / "cache"));
}

}  // namespace
}  // namespace app
