// The programs' diagnostic log file: its lines, rights and rotation.
#include <sys/stat.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/testing.hpp"
#include "store/diagnostic_log.hpp"

namespace store {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

struct DataFolder {
  TempDir root;
  ScopedEnv dev{"QUELLON_DEV_ROOT", root.path().string()};
  ScopedEnv data_env{"QUELLON_DATA_DIR", (root / "data").string()};
  ScopedEnv token{"QUELLON_APP_TOKEN", "app-token-0123456789"};
  ScopedEnv webhook{"SLACK_WEBHOOK_URL", "https://hooks.example/T0/B0/secretpart"};
  fs::path logs() const { return root / "data" / "logs"; }
  ~DataFolder() { base::log::set_receiver(nullptr); }
};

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
  base::log::debug("HTTP GET noise");

  const fs::path file = folder.logs() / "quellon.log";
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
  fs::permissions(folder.logs() / "quellon-cli.log", fs::perms(0644));
  ASSERT_TRUE(install_diagnostic_log({.file_name = "quellon-cli.log"}).ok());
  base::log::warn("a new line");
  EXPECT_EQ(mode_of(folder.logs() / "quellon-cli.log"), 0600u);
  const std::string text = base::testing::read(folder.logs() / "quellon-cli.log");
  EXPECT_EQ(text.rfind("an earlier line\n", 0), 0u);
  EXPECT_THAT(text, HasSubstr("a new line"));
}

TEST(DiagnosticLog, TheFileIsRotatedAtItsSizeLimitKeepingAFewPrivateFiles) {
  DataFolder folder;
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
  EXPECT_THAT(base::testing::read(folder.logs() / "quellon.2.log"), Not(HasSubstr("record 0 ")));
}

TEST(DiagnosticLog, AFolderThatCannotBeMadeIsReported) {
  DataFolder folder;
  base::testing::write(folder.root / "data", "a file where the data folder goes");
  auto installed = install_diagnostic_log({.file_name = "quellon.log"});
  ASSERT_FALSE(installed.ok());
  EXPECT_THAT(installed.error(), HasSubstr("diagnostic log"));
  base::log::warn("goes nowhere, and does not fail");
}

// What lies at a log's name or at `logs` is never written through: links and
// other things are moved aside, what they lead to keeps its content and mode,
// and the records go to a private file of our own.
TEST(DiagnosticLog, NoLinkAtALogOrItsFolderIsFollowed) {
  struct Case {
    const char* what;
    std::function<void(const DataFolder&)> before;  // before the log is installed
    std::function<void(const DataFolder&)> during;  // after the first records
    bool moved_aside;                                // something at a log name or `logs` moved aside
  };
  const auto outside = [](const DataFolder& f) { return f.root / "outside.txt"; };
  const auto elsewhere = [](const DataFolder& f) { return f.root / "elsewhere"; };
  const auto nothing = [](const DataFolder&) {};
  const Case cases[] = {
      {"a link at the log's name",
       [&](const DataFolder& f) {
         fs::create_directories(f.logs());
         fs::create_symlink(outside(f), f.logs() / "quellon.log");
       },
       nothing, true},
      {"a link at the log's name put there between two rotations", nothing,
       [&](const DataFolder& f) {
         ASSERT_TRUE(fs::exists(f.logs() / "quellon.1.log"));
         fs::remove(f.logs() / "quellon.log");
         fs::create_symlink(outside(f), f.logs() / "quellon.log");
       },
       false},
      {"a link at the name a rotation moves the file to",
       [&](const DataFolder& f) {
         fs::create_directories(f.logs());
         fs::create_symlink(outside(f), f.logs() / "quellon.1.log");
       },
       nothing, false},
      {"a second name of another file at the log's name",
       [&](const DataFolder& f) {
         fs::create_directories(f.logs());
         fs::create_hard_link(outside(f), f.logs() / "quellon.log");
       },
       nothing, true},
      {"a FIFO at the log's name",
       [](const DataFolder& f) {
         fs::create_directories(f.logs());
         ASSERT_EQ(::mkfifo((f.logs() / "quellon.log").c_str(), 0600), 0);
       },
       nothing, true},
      {"`logs` a link to a folder open to others",
       [&](const DataFolder& f) {
         fs::create_directories(f.root / "data");
         fs::create_directory_symlink(elsewhere(f), f.logs());
       },
       nothing, true},
      {"`logs` a file", [](const DataFolder& f) {
         fs::create_directories(f.root / "data");
         base::testing::write(f.logs(), "not a folder");
       },
       nothing, true},
      {"`logs` a real folder open to others",
       [](const DataFolder& f) {
         fs::create_directories(f.logs());
         fs::permissions(f.logs(), fs::perms(0755));
       },
       nothing, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DataFolder folder;
    base::testing::write(outside(folder), "not a log\n");
    fs::permissions(outside(folder), fs::perms(0644));
    fs::create_directories(elsewhere(folder));
    fs::permissions(elsewhere(folder), fs::perms(0755));
    c.before(folder);
    ASSERT_TRUE(install_diagnostic_log({.file_name = "quellon.log", .rotate_above = 1000, .kept_files = 2}).ok());
    const std::string filler(100, 'x');
    for (int i = 0; i < 20; ++i) base::log::warn("record " + std::to_string(i) + " " + filler);
    c.during(folder);
    for (int i = 20; i < 40; ++i) base::log::warn("record " + std::to_string(i) + " " + filler);

    EXPECT_EQ(base::testing::read(outside(folder)), "not a log\n");
    EXPECT_EQ(mode_of(outside(folder)), 0644u);
    EXPECT_EQ(mode_of(elsewhere(folder)), 0755u);
    EXPECT_TRUE(fs::is_empty(elsewhere(folder)));
    EXPECT_FALSE(fs::is_symlink(folder.logs()));
    ASSERT_TRUE(fs::is_directory(folder.logs()));
    EXPECT_EQ(mode_of(folder.logs()), 0700u);
    const fs::path file = folder.logs() / "quellon.log";
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(fs::hard_link_count(file), 1u);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_THAT(base::testing::read(file), HasSubstr("record 39 "));
    bool found_aside = false;
    for (const auto& entry : fs::directory_iterator(folder.root / "data"))
      found_aside |= entry.path().filename().string().starts_with("logs.corrupt_");
    for (const auto& entry : fs::directory_iterator(folder.logs()))
      found_aside |= entry.path().filename().string().starts_with("quellon.log.corrupt_");
    EXPECT_EQ(found_aside, c.moved_aside);
  }
}

}  // namespace
}  // namespace store
