/*
 * Tests the path rules by copying a small probe program into made-up install layouts, running it
 * with chosen home variables, and reading back whether it counts as installed, its root and its
 * data folder. The other tests call the same functions in this process and set variables through
 * ScopedEnv. They cover the environment overrides, the home fallbacks, the one-time copy of an
 * older data folder, and the two recursive copy helpers.
 */
#include "base/paths.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "base/testing.hpp"

namespace base::paths {
namespace {

using base::testing::ScopedEnv;
using base::testing::TempDir;
using namespace std::chrono_literals;

// Holds the probe's three output lines, in the order it prints them: the installed flag (1 or 0),
// the project root, and the data folder.
struct Probe {
  bool installed;
  std::string root;
  std::string data;
};

// Runs a copy of the probe program placed at `exe` with the given HOME
// variables and reads back what it resolved.
Probe run_probe(const fs::path& exe, std::optional<std::string> home, std::optional<std::string> profile = {}) {
  fs::create_directories(exe.parent_path());
  // overwrite_existing lets a test run the probe twice from the same place, as
  // LegacyDataIsCopiedOnce does.
  fs::copy_file(PATHS_PROBE, exe, fs::copy_options::overwrite_existing);
  base::SpawnOptions options;
  options.env["HOME"] = home;
  options.env["USERPROFILE"] = profile;
  // Both overrides are removed so the child's answer depends only on where it sits and on the home
  // variables, not on the test runner's own settings.
  options.env["QUELLON_DATA_DIR"] = std::nullopt;
  options.env["QUELLON_DEV_ROOT"] = std::nullopt;
  auto out = base::run({exe.string()}, 10s, options);
  EXPECT_TRUE(out && out->status.success());
  // When the run fails, the stream is empty, so every field comes back empty and installed is
  // false; the EXPECT above has already reported the failure.
  std::istringstream lines(out ? out->out : "");
  Probe p;
  std::string flag;
  std::getline(lines, flag);
  std::getline(lines, p.root);
  std::getline(lines, p.data);
  p.installed = flag == "1";
  return p;
}

TEST(Paths, InstalledLayoutsAndHomeFallbacks) {
  TempDir tmp;
  struct Case {
    const char* exe;
    bool marker;
    bool use_home;
    bool installed;
  };
  // Each case gives a layout, whether the marker file sits beside the program, whether HOME or
  // only USERPROFILE is set, and the expected flag. An app bundle's Contents/MacOS counts as
  // installed without a marker, a plain folder counts only with one, and Other.app/Contents does
  // not count.
  const Case cases[] = {
      {"Quellon.app/Contents/MacOS/quellon", false, true, true},
      {"lib/quellon/quellon", true, true, true},
      {"lib/quellon-unmarked/quellon", false, true, false},
      {"Quellon.app/Contents/MacOS/quellon", false, false, true},  // only USERPROFILE
      {"Other.app/Contents/quellon", false, true, false},
  };
  for (const auto& c : cases) {
    const fs::path exe = tmp / c.exe;
    fs::create_directories(exe.parent_path());
    if (c.marker) base::testing::write(exe.parent_path() / installed_marker, "");
    const std::string home = (tmp / "home").string();
    // When use_home is false, HOME is removed and USERPROFILE points at tmp/profile, so the root
    // is expected under the profile folder instead.
    const Probe p = c.use_home ? run_probe(exe, home) : run_probe(exe, std::nullopt, (tmp / "profile").string());
    SCOPED_TRACE(c.exe);
    EXPECT_EQ(p.installed, c.installed);
    if (c.installed) {
      const fs::path root = (c.use_home ? tmp / "home" : tmp / "profile") / ".quellon";
      EXPECT_EQ(p.root, root.string());
      EXPECT_EQ(p.data, (root / "data").string());
      // Resolving the data folder also creates it.
      EXPECT_TRUE(fs::is_directory(root / "data"));
    } else {
      // A copy that is not installed falls back to the source tree that was compiled in.
      EXPECT_EQ(p.root, QUELLON_SOURCE_DIR);
    }
  }
}

TEST(Paths, LegacyDataIsCopiedOnce) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path legacy = home / "Documents" / "quellon";
  base::testing::write(legacy / "data" / "meetings.json", "[]");
  base::testing::write(legacy / "data" / "output" / "nested" / "a.txt", "a");
  base::testing::write(legacy / ".env", "OLD=1\n");
  const fs::path exe = tmp / "Quellon.app/Contents/MacOS/quellon";

  run_probe(exe, home.string());
  const fs::path root = home / ".quellon";
  EXPECT_EQ(base::testing::read(root / "data" / "meetings.json"), "[]");
  EXPECT_EQ(base::testing::read(root / "data" / "output" / "nested" / "a.txt"), "a");
  EXPECT_EQ(base::testing::read(root / ".env"), "OLD=1\n");
  // The files are copied, not moved.
  EXPECT_TRUE(fs::exists(legacy / "data" / "meetings.json"));  // the old folder stays

  // Later starts never copy again, even when the old folder changes.
  base::testing::write(legacy / "data" / "late.json", "{}");
  run_probe(exe, home.string());
  // The copy happens only once: late.json, added after the first start, is not picked up by the
  // second.
  EXPECT_FALSE(fs::exists(root / "data" / "late.json"));
}

// A lone legacy .env still starts the copy, and a .env already present in the new root is kept
// instead of being replaced.
TEST(Paths, LegacyEnvAloneStillMovesAndExistingEnvWins) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  base::testing::write(home / "Documents" / "quellon" / ".env", "OLD=1\n");
  const fs::path exe = tmp / "Quellon.app/Contents/MacOS/quellon";
  run_probe(exe, home.string());
  EXPECT_EQ(base::testing::read(home / ".quellon" / ".env"), "OLD=1\n");
  // The data folder is made even though the legacy folder had none.
  EXPECT_TRUE(fs::is_directory(home / ".quellon" / "data"));

  TempDir other;
  const fs::path home2 = other / "home";
  base::testing::write(home2 / "Documents" / "quellon" / ".env", "OLD=1\n");
  base::testing::write(home2 / ".quellon" / ".env", "NEW=1\n");
  run_probe(other / "Quellon.app/Contents/MacOS/quellon", home2.string());
  EXPECT_EQ(base::testing::read(home2 / ".quellon" / ".env"), "NEW=1\n");
}

TEST(Paths, DataDirFromEnvironment) {
  TempDir tmp;
  const fs::path wanted = tmp / "a" / "b" / "data";
  ScopedEnv data("QUELLON_DATA_DIR", wanted.string());
  ScopedEnv home("HOME", (tmp / "home").string());
  EXPECT_EQ(data_dir(), wanted);
  EXPECT_TRUE(fs::is_directory(wanted));
  EXPECT_EQ(output_dir(), wanted / "output");
  EXPECT_TRUE(fs::is_directory(wanted / "output"));
  // An explicit data folder keeps the home folder from being created at all.
  EXPECT_FALSE(fs::exists(tmp / "home"));
  struct stat st;
  ASSERT_EQ(::stat(wanted.c_str(), &st), 0);
  // The folder made from the variable is private to the user (rwx for the owner only).
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Paths, DevelopmentRootIgnoresTheCurrentFolder) {
  TempDir tmp;
  ScopedEnv data("QUELLON_DATA_DIR", std::nullopt);
  {
    ScopedEnv dev("QUELLON_DEV_ROOT", std::nullopt);
    const fs::path before = fs::current_path();
    fs::current_path(tmp.path());
    // Starting from another folder does not move the development root away from the compiled-in
    // source tree.
    EXPECT_EQ(project_root(), fs::path(QUELLON_SOURCE_DIR));
    fs::current_path(before);
  }
  ScopedEnv dev("QUELLON_DEV_ROOT", (tmp / "tree").string());
  EXPECT_EQ(project_root(), tmp / "tree");
  // With no data variable set, the data folder follows the development root.
  EXPECT_EQ(data_dir(), tmp / "tree" / "data");
}

// A data folder or development root named relative to where the program
// starts is the same place for the children it starts in other folders.
TEST(Paths, RelativeSettingsAreTakenFromTheStartingFolder) {
  TempDir tmp;
  const fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  {
    ScopedEnv data("QUELLON_DATA_DIR", "rel/data");
    EXPECT_EQ(data_dir(), tmp / "rel" / "data");
  }
  {
    ScopedEnv data("QUELLON_DATA_DIR", std::nullopt);
    ScopedEnv dev("QUELLON_DEV_ROOT", "tree");
    EXPECT_EQ(project_root(), tmp / "tree");
    EXPECT_EQ(data_dir(), tmp / "tree" / "data");
  }
  // Restores the folder the test started in, for the tests that follow.
  fs::current_path(before);
}

TEST(Paths, HomeFallbacks) {
  ScopedEnv home("HOME", std::nullopt);
  {
    ScopedEnv profile("USERPROFILE", "/profiles/me");
    EXPECT_EQ(home_dir(), "/profiles/me");
  }
  ScopedEnv profile("USERPROFILE", std::nullopt);
  // With neither variable set, /tmp is used.
  EXPECT_EQ(home_dir(), "/tmp");
  ScopedEnv bad("HOME", "\xff\xfe");
  EXPECT_EQ(home_dir(), "/tmp");
}

TEST(Paths, DirectoryCommands) {
  TempDir tmp;
  ScopedEnv data("QUELLON_DATA_DIR", (tmp / "data").string());
  EXPECT_EQ(get_data_dir(), (tmp / "data").string());
  EXPECT_EQ(get_output_dir().value(), (tmp / "data" / "output").string());
  fs::remove_all(tmp / "data");
  // Each call creates the output folder again when it is missing, so a caller can delete it
  // between calls.
  EXPECT_EQ(get_output_dir().value(), (tmp / "data" / "output").string());  // made again
  EXPECT_TRUE(fs::is_directory(tmp / "data" / "output"));
}

TEST(Paths, CopySimpleResolvesLinks) {
  TempDir tmp;
  const fs::path src = tmp / "src";
  base::testing::write(src / "real.txt", "real");
  base::testing::write(src / "dir" / "inner.txt", "inner");
  fs::create_directory_symlink("dir", src / "dirlink");
  fs::create_symlink("real.txt", src / "filelink");
  fs::create_symlink("missing.txt", src / "dangling");
  ASSERT_TRUE(copy_dir_recursive_simple(src, tmp / "dst"));
  EXPECT_EQ(base::testing::read(tmp / "dst" / "filelink"), "real");
  EXPECT_FALSE(fs::is_symlink(tmp / "dst" / "filelink"));
  EXPECT_EQ(base::testing::read(tmp / "dst" / "dir" / "inner.txt"), "inner");
  // Only file links are copied, and as their content: the directory link and the dangling link
  // leave nothing at all.
  EXPECT_FALSE(fs::exists(tmp / "dst" / "dirlink"));
  EXPECT_FALSE(fs::exists(tmp / "dst" / "dangling"));
}

TEST(Paths, CopyRecursiveReportsFirstError) {
  TempDir tmp;
  EXPECT_FALSE(copy_dir_recursive(tmp / "absent", tmp / "dst"));
  // The destination is created before the source is listed, so it exists even though the copy
  // failed.
  EXPECT_TRUE(fs::is_directory(tmp / "dst"));  // created before listing
  base::testing::write(tmp / "src" / "a.txt", "a");
  fs::create_symlink("nowhere", tmp / "src" / "broken");
  // A broken link in the source makes the whole copy report failure.
  EXPECT_FALSE(copy_dir_recursive(tmp / "src", tmp / "dst2"));
}

}  // namespace
}  // namespace base::paths
