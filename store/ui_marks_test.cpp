/*
 * Tests the marks store against a temporary data folder: the round trip and removal, the file's
 * private mode, refusal of bad names and values without creating the file, tolerance of broken
 * files, dropping of invalid entries on reading, and that the key list matches the fixture shared
 * with the page.
 */
#include "store/ui_marks.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/shared_fixtures.hpp"
#include "base/testing.hpp"

namespace store {
namespace {

namespace fs = std::filesystem;
using base::testing::read;
using base::testing::write;

class UiMarksTest : public ::testing::Test {
 protected:
  base::testing::TempDir tmp;
  // Each test gets its own data folder and development root, so each one starts with no marks
  // file.
  base::testing::ScopedEnv data{"QUELLON_DATA_DIR", (tmp / "data").string()};
  base::testing::ScopedEnv root{"QUELLON_DEV_ROOT", (tmp / "root").string()};

  fs::path file() const { return tmp / "data" / "ui_marks.json"; }
};

TEST_F(UiMarksTest, AMarkSetIsReadBackFromAPrivateFileAndNullRemovesIt) {
  EXPECT_EQ(load_ui_marks(), Json::object());
  ASSERT_TRUE(set_ui_mark("quellon_onboarded", "1").ok());
  ASSERT_TRUE(set_ui_mark("quellon_seen_version", "2.4.0").ok());
  EXPECT_EQ(base::json::dump_compact(load_ui_marks()), R"({"quellon_onboarded":"1","quellon_seen_version":"2.4.0"})");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // Only the owner may read or write the file; the group and other bits are all clear.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_TRUE(set_ui_mark("quellon_onboarded", nullptr).ok());
  EXPECT_EQ(read(file()), R"({"quellon_seen_version":"2.4.0"})");
}

TEST_F(UiMarksTest, UnknownNamesAndValuesThatAreNotTextsAreRefusedAndNothingIsWritten) {
  struct Case {
    const char* key;
    Json value;
  };
  // Names not in the list, including a path-like name and an empty one, plus a number, an object
  // and a text one byte over the limit, must all be refused.
  const Case cases[] = {
      {"quellon_server_synced", "[]"},
      {"quellon_pending_auth_email", "a@example.com"},
      {"../settings", "1"},
      {"", "1"},
      {"quellon_onboarded", 1},
      {"quellon_onboarded", Json::object()},
      {"quellon_onboarded", std::string(max_ui_mark_value + 1, 'x')},
  };
  for (const auto& c : cases) EXPECT_FALSE(set_ui_mark(c.key, c.value).ok()) << c.key << " " << c.value.dump();
  // Because every case was refused, the file was never created.
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(UiMarksTest, AFileThatDoesNotParseReadsAsNoMarksAndTheNextMarkReplacesIt) {
  // Invalid JSON, an array, empty text and a null each read as no marks.
  for (const char* text : {"{not json", "[\"quellon_onboarded\"]", "", "null"}) {
    write(file(), text);
    EXPECT_EQ(load_ui_marks(), Json::object()) << text;
  }
  ASSERT_TRUE(set_ui_mark("quellon_onboarded", "1").ok());
  EXPECT_EQ(read(file()), R"({"quellon_onboarded":"1"})");
}

TEST_F(UiMarksTest, UnknownNamesAndNonTextValuesInTheFileAreDroppedOnReading) {
  write(file(), R"({"quellon_onboarded":"1","quellon_server_synced":"[1]","quellon_seen_version":2,"x":{}})");
  EXPECT_EQ(base::json::dump_compact(load_ui_marks()), R"({"quellon_onboarded":"1"})");
  ASSERT_TRUE(set_ui_mark("quellon_finishing_off", "1").ok());
  // The rewrite keeps the one valid mark from the file and drops the unknown name, the numeric
  // value and the stray object.
  EXPECT_EQ(read(file()), R"({"quellon_onboarded":"1","quellon_finishing_off":"1"})");
}

// The page keeps the same names (its storage test reads this list too): a
// mark the page sets must be one the backend takes, and no other.
TEST(UiMarkKeys, AreTheNamesOfTheListThePageShares) {
  std::vector<std::string> shared;
  for (const auto& key : base::testing::shared_fixture("ui_marks.json")) shared.push_back(key.get<std::string>());
  const std::vector<std::string> keys(ui_mark_keys().begin(), ui_mark_keys().end());
  // Order matters: the two lists must match entry for entry.
  EXPECT_EQ(keys, shared);
}

}  // namespace
}  // namespace store
