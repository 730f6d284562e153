// The kept logs of processing children and the error text cut out of them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/clock_test_support.hpp"
#include "base/testing.hpp"
#include "processing/child_log.hpp"
#include "store/secrets.hpp"
#include "store/settings.hpp"

namespace processing {
namespace {

using base::testing::ScopedEnv;
using base::testing::TempDir;

// A temporary data folder, plus a known token and webhook in the environment, so redaction has two
// secrets to find in the child's output.
struct DataFolder {
  TempDir root;
  ScopedEnv dev{"QUELLON_DEV_ROOT", root.path().string()};
  ScopedEnv data_env{"QUELLON_DATA_DIR", (root / "data").string()};
  ScopedEnv token{"QUELLON_APP_TOKEN", "app-token-0123456789"};
  ScopedEnv webhook{"SLACK_WEBHOOK_URL", "https://hooks.example/T0/B0/secretpart"};
  fs::path data() const { return root / "data"; }
};

// Answers only the permission bits. A failed stat leaves st zeroed and gives 0.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(ChildLog, KeepsTheWholeOutputWithSecretsRedacted) {
  DataFolder folder;
  base::FakeClock clock;
  // With the fake clock installed, the log's name comes from a fixed time; only its length is
  // compared with a sample name of the same form.
  base::ScopedClock scoped(clock);
  const auto log = persist_subprocess_log("/a/meeting.wav", "using_cli: true\ncmd: \"x\"\n", "exit status: 1",
                                          "out app-token-0123456789", "err https://hooks.example/T0/B0/secretpart");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->parent_path(), folder.data() / "logs");
  EXPECT_TRUE(log->filename().string().starts_with("process_"));
  EXPECT_EQ(log->filename().string().size(), std::string("process_20250101_120000.log").size());
  // The header is copied as given, so it carries its own final newline before "exit: ". stdout and
  // stderr each lose their secret to "[redacted]".
  const std::string expected =
      "audio: /a/meeting.wav\n\nusing_cli: true\ncmd: \"x\"\nexit: exit status: 1\n\n"
      "--- stdout ---\nout [redacted]\n--- stderr ---\nerr [redacted]";
  EXPECT_EQ(base::testing::read(*log), expected);
  EXPECT_EQ(base::testing::read(folder.data() / "process_debug.log"),
            "(latest log: " + log->string() + ")\n\n" + expected);
  // The log, its copy and the logs folder are all private: files 0600, folder 0700.
  EXPECT_EQ(mode_of(*log), 0600u);
  EXPECT_EQ(mode_of(folder.data() / "process_debug.log"), 0600u);
  EXPECT_EQ(mode_of(folder.data() / "logs"), 0700u);
}

TEST(ChildLog, TheSettingsWebhookIsASecretToo) {
  DataFolder folder;
  // A webhook saved in the settings is redacted just like the one in the environment.
  store::AppSettings settings = store::first_run_settings();
  settings.slack_webhook_url = "https://hooks.example/T1/B1/fromsettings";
  ASSERT_TRUE(store::write_settings(settings));
  EXPECT_EQ(store::redact_known_secrets("posting to https://hooks.example/T1/B1/fromsettings failed"),
            "posting to [redacted] failed");
  // A damaged settings file is left where it is.
  base::testing::write(folder.data() / "settings.json", "{");
  // With the settings file unreadable as JSON, redaction still works and leaves plain text alone.
  EXPECT_EQ(store::redact_known_secrets("plain"), "plain");
  EXPECT_EQ(base::testing::read(folder.data() / "settings.json"), "{");
}

TEST(ChildLog, TheTwentyFirstLogRemovesTheOldest) {
  DataFolder folder;
  const fs::path logs = folder.data() / "logs";
  // Twenty process logs whose stamps sort in the order of i: i / 10 and i % 10 fill the two digits
  // that vary, so i = 13 writes 1 and 3.
  for (int i = 0; i < 20; ++i) base::testing::write(logs / ("process_2020010" + std::to_string(i / 10) + "_00000" + std::to_string(i % 10) + ".log"), "");
  // Neither name starts with "process_", so both are left out of the count and are never removed.
  base::testing::write(logs / "other.log", "kept");
  base::testing::write(logs / "zz_process_x.log", "kept");
  const auto log = persist_subprocess_log("a", "", "0", "", "");
  ASSERT_TRUE(log);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(logs)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  // 20 old logs + the new one + 2 other files = 23 entries; the pruning removes one, leaving 22.
  ASSERT_EQ(names.size(), 22u);
  EXPECT_EQ(names.front(), "other.log");
  EXPECT_EQ(names[1], "process_20200100_000001.log");  // ..._000000 went
  EXPECT_EQ(names[20], log->filename().string());
  EXPECT_EQ(names.back(), "zz_process_x.log");

  // Twenty or fewer are all kept.
  fs::remove(*log);
  // This leaves 18 process logs. The next persist makes 19, which is under the limit, so nothing
  // is removed: 19 + 2 other files = 21.
  fs::remove(logs / "process_20200100_000001.log");
  ASSERT_TRUE(persist_subprocess_log("a", "", "0", "", ""));
  EXPECT_EQ(std::distance(fs::directory_iterator(logs), fs::directory_iterator()), 21);
}

TEST(ChildLog, NoLogWhenTheFolderCannotBeMade) {
  DataFolder folder;
  // A regular file sits where the data folder should be, so the logs folder cannot be made and no
  // log is written.
  base::testing::write(folder.data(), "a file where the data folder should be");
  EXPECT_EQ(persist_subprocess_log("a", "", "0", "", ""), std::nullopt);
}

// A file at `logs` is damage, as it is for the diagnostic log: moved aside,
// kept, and a private folder made in its place.
TEST(ChildLog, AFileInTheWayOfTheFolderIsMovedAside) {
  DataFolder folder;
  base::testing::write(folder.data() / "logs", "a file in the way");
  ::testing::internal::CaptureStderr();
  const auto log = persist_subprocess_log("a", "", "0", "", "");
  const std::string line = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(log);
  EXPECT_EQ(log->parent_path(), folder.data() / "logs");
  EXPECT_EQ(mode_of(folder.data() / "logs"), 0700u);
  // The notice must name the moved path. Exactly one aside copy is expected, and it must still
  // hold the old content.
  EXPECT_NE(line.find("[data-guard] 破損ファイルを退避: " + (folder.data() / "logs").string()), std::string::npos) << line;
  std::size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(folder.data()))
    if (entry.path().filename().string().starts_with("logs.corrupt_")) {
      ++aside;
      EXPECT_EQ(base::testing::read(entry.path()), "a file in the way");
    }
  EXPECT_EQ(aside, 1u);
}

// Each generated line ends in "\n". The expected values drop the last newline with substr, because
// extract_useful_error joins lines without a trailing one.
std::string lines(int from, int to, const std::string& prefix = "line ") {
  std::string out;
  for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

TEST(ChildLog, UsefulErrorLines) {
  DataFolder folder;
  // A label, the stderr given, and the exact text expected back.
  struct Case {
    const char* what;
    std::string stderr_text;
    std::string expected;
  } cases[] = {
      {"empty", "", ""},
      {"plain lines, CRLF and blanks", "first\r\n\n   \nsecond\n", "first\nsecond"},
      {"noise dropped anywhere in the line",
       "a FutureWarning: x\nOMP: Info #276\nSome weights of the model\nIt will be removed\nPlease see https://x\n"
       "Matplotlib is building the font cache\ntorch.distributed x\ntorchaudio._backend y\nkept\n",
       "kept"},
      {"indented source lines under a warning",
       "  return self.f(x)\n    info = 3\n  warnings.simplefilter()\nreturn x\n  returned\n Traceback\n",
       "return x\n  returned\n Traceback"},
      {"indented warnings.warn( line", "   warnings.warn(\"x\")\nError: bad\n", "Error: bad"},
      {"the last 25 lines", lines(1, 30), lines(6, 30).substr(0, lines(6, 30).size() - 1)},
      {"only noise: the last 15 raw lines", lines(1, 20, "w DeprecationWarning "),
       lines(6, 20, "w DeprecationWarning ").substr(0, lines(6, 20, "w DeprecationWarning ").size() - 1)},
      {"only blanks: raw lines with their blanks", "\n \n\n", "\n \n"},
      {"USER_ERROR line is kept as it is", "noise UserWarning\nUSER_ERROR: 音声が短すぎます\n",
       "USER_ERROR: 音声が短すぎます"},
      {"secrets in the error text", "failed for app-token-0123456789\n", "failed for [redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_useful_error(c.stderr_text), c.expected) << c.what;
}

TEST(ChildLog, LongErrorsKeepTheirLast1500BytesOnACharacterBoundary) {
  DataFolder folder;
  // 24 lines of 100 bytes of three-byte characters ("あ" x 33 + "x"): 2423 bytes.
  std::string text;
  // Each line is 33 three-byte characters plus "x" (100 bytes). 24 lines joined with 23 newlines
  // make 2423 bytes.
  std::string line;
  for (int i = 0; i < 33; ++i) line += "あ";
  line += "x";
  // The cut starts at 2423 − 1500 = 923. That byte lies 14 bytes into the tenth line, in the
  // middle of the character that starts at offset 12. The cut moves to offset 15, so 1499 bytes
  // are kept.
  for (int i = 0; i < 24; ++i) text += line + "\n";
  const std::string result = extract_useful_error(text);
  ASSERT_TRUE(result.starts_with("\u2026\n"));
  const std::string kept = result.substr(std::string("\u2026\n").size());
  EXPECT_LE(kept.size(), 1500u);
  // The lower bound allows for the at most two continuation bytes the cut may skip.
  EXPECT_GE(kept.size(), 1498u);
  EXPECT_TRUE(kept.starts_with("あ"));  // never half a character
  EXPECT_TRUE(kept.ends_with("x"));
}

}  // namespace
}  // namespace processing
