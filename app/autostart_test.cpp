/*
 * Exercises launch at login through its public functions: the text helpers with case tables, and
 * start-up and the switch against a temporary data folder and XDG_CONFIG_HOME set up by
 * AutostartPlace. The fixture tests check the entry file, the stored launch_at_login value and the
 * logged app events together, since each operation can touch all three.
 */
#include "app/autostart.hpp"

#include <gtest/gtest.h>

#include "app/desktop_test_support.hpp"
#include "base/fs.hpp"
#include "store/settings.hpp"

namespace app {
namespace {

using testing::app_events;
using testing::Events;

TEST(AutostartTag, AddsTheLineAtTheEndOfTheDesktopEntryGroupOnce) {
  struct Case {
    std::string text;
    std::optional<std::string> tagged;
  };
  const std::string tag = "X-AssociatedBundleIdentifiers=com.quellon.desktop\n";
  // Rows in order: an entry without a final newline gains one before the tag; a blank line still
  // belongs to the group, so the tag goes just before the next header; an entry already tagged,
  // one naming another program, or one lacking the [Desktop Entry] group each give nullopt.
  const Case cases[] = {
      {"[Desktop Entry]\nExec=/opt/q/quellon\n", "[Desktop Entry]\nExec=/opt/q/quellon\n" + tag},
      {"[Desktop Entry]\nExec=/opt/q/quellon", "[Desktop Entry]\nExec=/opt/q/quellon\n" + tag},
      {"# c\n[Desktop Entry]\nExec=/opt/q/quellon\n\n[Desktop Action x]\nExec=y\n",
       "# c\n[Desktop Entry]\nExec=/opt/q/quellon\n\n" + tag + "[Desktop Action x]\nExec=y\n"},
      {"[Desktop Entry]\nExec=/opt/q/quellon\n" + tag, std::nullopt},
      {"[Desktop Entry]\nExec=/usr/bin/other\n", std::nullopt},
      {"[Other]\nExec=/opt/q/quellon\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tag_autostart_entry_text(c.text, "/opt/q/quellon"), c.tagged) << c.text;
}

TEST(AutostartExec, QuotesAndEscapesAsDesktopEntriesRequire) {
  // Expected values are C++ literals, so each backslash of the entry text appears twice. In the
  // last row the path's one backslash becomes two in the quoted argument and four in the key
  // value.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/quellon", "/usr/bin/quellon"},
      {"/opt/My Apps/quellon", "\"/opt/My Apps/quellon\""},
      {"/opt/50%/quellon", "/opt/50%%/quellon"},
      {"/opt/a\"b$c/q", "\"/opt/a\\\\\"b\\\\$c/q\""},
      {"/opt/back\\slash/q", "\"/opt/back\\\\\\\\slash/q\""},
  };
  for (const auto& [path, value] : cases) EXPECT_EQ(*desktop_exec_value(path), value) << path;
  // A line break cannot be escaped into the entry, so it is an error rather than a value.
  EXPECT_FALSE(desktop_exec_value("/opt/new\nline").ok());
}

// A data folder and a config folder of its own, for one run of start-up.
struct AutostartPlace {
  // dir must stay first: members are built in declaration order, and data, config and entry are
  // all derived from it.
  base::testing::TempDir dir;
  base::testing::ScopedEnv data{"QUELLON_DATA_DIR", (dir / "data").string()};
  base::testing::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
  std::filesystem::path entry = dir / "config/autostart/Quellon.desktop";

  // Dereferences the loaded settings, so it assumes the settings file is readable.
  std::optional<bool> stored() { return store::load_settings()->launch_at_login; }
  int tag_count() {
    std::string text = base::testing::read(entry);
    int n = 0;
    // Searching again from one past each hit counts every occurrence, which is how a doubled tag
    // shows.
    for (auto pos = text.find("X-AssociatedBundleIdentifiers="); pos != std::string::npos;
         pos = text.find("X-AssociatedBundleIdentifiers=", pos + 1))
      ++n;
    return n;
  }
};

struct AutostartFixture : ::testing::Test, AutostartPlace {};

TEST_F(AutostartFixture, FirstStartEnablesTagsAndRecordsTheChoiceOnce) {
  apply_launch_at_login_default(true);
  ASSERT_TRUE(std::filesystem::exists(entry));
  std::string text = base::testing::read(entry);
  EXPECT_NE(text.find("Exec=" + *desktop_exec_value(base::fs::executable_path().native()) + "\n"),
            std::string::npos);
  EXPECT_EQ(tag_count(), 1);
  EXPECT_EQ(stored(), true);
  EXPECT_TRUE(get_launch_at_login());
  EXPECT_EQ(app_events(), (Events{{"launch_agent_tagged", "{}"}}));

  // Later starts change nothing.
  apply_launch_at_login_default(true);
  // The second start finds the entry already tagged and a choice stored, so it neither writes nor
  // logs.
  EXPECT_EQ(tag_count(), 1);
  EXPECT_EQ(app_events().size(), 1u);
}

// Only an installed application applies the first-start default; a run from
// the source tree writes no entry and stores no choice, whatever was stored.
TEST(AutostartDefault, OnlyAnInstalledApplicationTurnsItOnAtItsFirstStart) {
  struct Case {
    bool installed;
    std::optional<bool> before;
    bool entry_written;
    std::optional<bool> after;
  };
  // A stored choice is never reapplied: an installed start with true stored but no entry writes
  // none, and a source-tree start changes nothing, whatever is stored.
  const Case cases[] = {
      {true, std::nullopt, true, true}, {true, true, false, true},   {true, false, false, false},
      {false, std::nullopt, false, std::nullopt}, {false, true, false, true}, {false, false, false, false},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh place, so it starts from empty data and config folders.
    AutostartPlace f;
    if (c.before) {
      store::AppSettings s = store::first_run_settings();
      s.launch_at_login = c.before;
      ASSERT_TRUE(store::write_settings(s).ok());
    }
    apply_launch_at_login_default(c.installed);
    const std::string what = std::string(c.installed ? "installed" : "source tree") + ", stored " +
                             (c.before ? (*c.before ? "true" : "false") : "nothing");
    EXPECT_EQ(std::filesystem::exists(f.entry), c.entry_written) << what;
    EXPECT_EQ(f.stored(), c.after) << what;
  }
}

TEST_F(AutostartFixture, TheSwitchWorksInARunFromTheSourceTree) {
  apply_launch_at_login_default(false);
  ASSERT_TRUE(set_launch_at_login(true).ok());
  EXPECT_TRUE(std::filesystem::exists(entry));
  EXPECT_EQ(stored(), true);
  EXPECT_TRUE(get_launch_at_login());
  ASSERT_TRUE(set_launch_at_login(false).ok());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(stored(), false);
}

TEST_F(AutostartFixture, SwitchingOffRemovesTheEntryAndOnWritesItTaggedAgain) {
  // Switching off with no entry present succeeds, since removing a missing file is no failure.
  ASSERT_TRUE(set_launch_at_login(false).ok());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(stored(), false);
  EXPECT_FALSE(get_launch_at_login());
  // The user's choice stands at the next start.
  apply_launch_at_login_default(true);
  EXPECT_FALSE(std::filesystem::exists(entry));

  ASSERT_TRUE(set_launch_at_login(true).ok());
  EXPECT_EQ(stored(), true);
  EXPECT_EQ(tag_count(), 1);
  // Enabling again rewrites an untagged entry and tags it anew, so the count stays one while a
  // second event is logged.
  ASSERT_TRUE(set_launch_at_login(true).ok());
  EXPECT_EQ(tag_count(), 1);
  EXPECT_EQ(app_events(), (Events{{"launch_agent_tagged", "{}"}, {"launch_agent_tagged", "{}"}}));
  ASSERT_TRUE(set_launch_at_login(false).ok());
  EXPECT_FALSE(std::filesystem::exists(entry));
}

TEST_F(AutostartFixture, FailingToEnableRecordsFalseAndIsNotRetried) {
  // The autostart folder cannot be made: a file is in its way.
  base::testing::write(dir / "config/autostart", "not a folder");
  // The write into the blocked folder fails, and that outcome is stored as false.
  apply_launch_at_login_default(true);
  EXPECT_EQ(stored(), false);
  EXPECT_FALSE(get_launch_at_login());
  // set_launch_at_login returns before storing when the facility fails, so the stored false
  // stands.
  EXPECT_FALSE(set_launch_at_login(true).ok());
  EXPECT_EQ(stored(), false);
}

TEST_F(AutostartFixture, ForeignEntriesAreLeftAlone) {
  const std::string foreign = "[Desktop Entry]\nExec=/usr/bin/other\n";
  base::testing::write(entry, foreign);
  store::AppSettings s = store::first_run_settings();
  s.launch_at_login = false;
  ASSERT_TRUE(store::write_settings(s).ok());
  // The entry does not name the running program, so tagging skips it, and the stored false stops
  // the default.
  apply_launch_at_login_default(true);
  EXPECT_EQ(base::testing::read(entry), foreign);
  EXPECT_TRUE(app_events().empty());
}

TEST_F(AutostartFixture, OffSucceedsButAnUnreadableSettingsFileFailsTheCall) {
  ASSERT_TRUE(set_launch_at_login(true).ok());
  std::filesystem::remove(dir / "data/settings.json");
  std::filesystem::create_directory(dir / "data/settings.json");  // unreadable as a file
  // The entry is removed before the settings update fails, so the call fails yet launch at login
  // is already off.
  auto off = set_launch_at_login(false);
  EXPECT_FALSE(off.ok());
  EXPECT_EQ(off.error(), store::settings_read_failed);
  EXPECT_FALSE(std::filesystem::exists(entry));
}

}  // namespace
}  // namespace app
