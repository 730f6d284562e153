// The programs' diagnostic log file: its lines, rights and rotation.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/testing.hpp"
#include "processing/diagnostic_log.hpp"

namespace processing {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

// Points the data folder at a temporary root and sets a token and a webhook URL that redaction
// must hide. The destructor clears the log receiver so that later tests do not write into a folder
// that has been removed.
struct DataFolder {
  TempDir root;
  ScopedEnv dev{"QUELLON_DEV_ROOT", root.path().string()};
  ScopedEnv data_env{"QUELLON_DATA_DIR", (root / "data").string()};
  ScopedEnv token{"QUELLON_APP_TOKEN", "app-token-0123456789"};
  ScopedEnv webhook{"SLACK_WEBHOOK_URL", "https://hooks.example/T0/B0/secretpart"};
  fs::path logs() const { return root / "data" / "logs"; }
  ~DataFolder() { base::log::set_receiver(nullptr); }
};

// Keeps only the permission bits. A failed stat leaves `st` zeroed, so a missing file reads as 0.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(DiagnosticLog, RecordsFromInfoUpReachThePrivateFileWithSecretsRedacted) {
  DataFolder folder;
  ASSERT_TRUE(install_diagnostic_log({.file_name = "quellon.log"}).ok());
  base::log::warn("[summarize] sent app-token-0123456789 to https://hooks.example/T0/B0/secretpart");
  base::log::info("[meeting-title] 接続できません");
  base::log::error("壊れた");
  // Debug is below the installed info level, so this line must not appear.
  base::log::debug("HTTP GET noise");

  const fs::path file = folder.logs() / "quellon.log";
  // The folder made for the logs is expected to be private to its owner too.
  EXPECT_EQ(mode_of(folder.logs()), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);
  const std::string text = base::testing::read(file);
  EXPECT_THAT(text, HasSubstr("[warning] [summarize] sent [redacted] to [redacted]\n"));
  EXPECT_THAT(text, HasSubstr("[info] [meeting-title] 接続できません\n"));
  EXPECT_THAT(text, HasSubstr("[error] 壊れた\n"));
  EXPECT_THAT(text, Not(HasSubstr("noise")));
  EXPECT_THAT(text, Not(HasSubstr("app-token-0123456789")));
  EXPECT_THAT(text, Not(HasSubstr("secretpart")));
}

TEST(DiagnosticLog, AFileLeftOpenToOthersIsMadePrivateAndAppendedTo) {
  DataFolder folder;
  fs::create_directories(folder.logs());
  base::testing::write(folder.logs() / "quellon-cli.log", "an earlier line\n");
  // The mode is widened first, as with a file left readable by others. After install it must be
  // 0600 with its old content still in place.
  fs::permissions(folder.logs() / "quellon-cli.log", fs::perms(0644));
  ASSERT_TRUE(install_diagnostic_log({.file_name = "quellon-cli.log"}).ok());
  base::log::warn("a new line");
  EXPECT_EQ(mode_of(folder.logs() / "quellon-cli.log"), 0600u);
  const std::string text = base::testing::read(folder.logs() / "quellon-cli.log");
  // rfind at position 0 checks that the earlier line still starts the file, so the file was
  // appended to and not truncated.
  EXPECT_EQ(text.rfind("an earlier line\n", 0), 0u);
  EXPECT_THAT(text, HasSubstr("a new line"));
}

TEST(DiagnosticLog, TheFileIsRotatedAtItsSizeLimitKeepingAFewPrivateFiles) {
  DataFolder folder;
  // A 2000-byte limit with 2 kept files means the current file plus the .1 and .2 files.
  ASSERT_TRUE(install_diagnostic_log({.file_name = "quellon.log", .rotate_above = 2000, .kept_files = 2}).ok());
  const std::string filler(100, 'x');
  // About 8 KB in lines of about 130 bytes: past the limit several times over.
  for (int i = 0; i < 60; ++i) base::log::warn("record " + std::to_string(i) + " " + filler);

  for (const char* name : {"quellon.log", "quellon.1.log", "quellon.2.log"}) {
    const fs::path file = folder.logs() / name;
    ASSERT_TRUE(fs::exists(file)) << name;
    EXPECT_LE(fs::file_size(file), 2000u) << name;
    EXPECT_EQ(mode_of(file), 0600u) << name;
  }
  EXPECT_FALSE(fs::exists(folder.logs() / "quellon.3.log"));
  EXPECT_THAT(base::testing::read(folder.logs() / "quellon.log"), HasSubstr("record 59 "));
  // By the last record, record 0 has rotated out of even the oldest kept file.
  EXPECT_THAT(base::testing::read(folder.logs() / "quellon.2.log"), Not(HasSubstr("record 0 ")));
}

TEST(DiagnosticLog, AFolderThatCannotBeMadeIsReported) {
  DataFolder folder;
  fs::create_directories(folder.root / "data");
  // A plain file where the logs folder should go makes the folder creation fail.
  base::testing::write(folder.logs(), "a file where the folder goes");
  auto installed = install_diagnostic_log({.file_name = "quellon.log"});
  ASSERT_FALSE(installed.ok());
  EXPECT_THAT(installed.error(), HasSubstr("diagnostic log"));
  // Logging after a failed install must still not fail or crash.
  base::log::warn("goes nowhere, and does not fail");
}

}  // namespace
}  // namespace processing
