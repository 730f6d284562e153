// Where the processing programs are found and what a processing child gets.
#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "base/testing.hpp"
#include "store/child_env.hpp"
#include "store/settings.hpp"

namespace store {
namespace {

using base::testing::ScopedEnv;
using base::testing::TempDir;

// A development run in temporary folders. The CLI override is unset so that the real lookup runs.
struct DevRun {
  TempDir root;
  TempDir data;
  ScopedEnv root_env{"QUELLON_DEV_ROOT", root.path().string()};
  ScopedEnv data_env{"QUELLON_DATA_DIR", (data / "data").string()};
  ScopedEnv no_override{"QUELLON_TEST_CLI_BINARY", std::nullopt};
};

// Builds the layout hf_cache_is_complete checks; without config.yaml the snapshot folder exists
// but the cache is incomplete.
void make_model(const fs::path& cache, bool with_config = true) {
  const fs::path model = cache / "hub" / "models--pyannote--speaker-diarization-3.1";
  base::testing::write(model / "refs" / "main", "abc");
  fs::create_directories(model / "snapshots" / "abc");
  if (with_config) base::testing::write(model / "snapshots" / "abc" / "config.yaml", "x");
}

// Neither the venv nor the script copy exists at first, so the fallbacks are returned. Once both
// files are written, both are found.
TEST(ChildEnv, InterpreterAndScriptCopyOfTheProcessingProgram) {
  DevRun run;
  EXPECT_EQ(python_path(), fs::path("/usr/bin/false"));
  EXPECT_EQ(cli_binary_path(), std::nullopt);
  base::testing::write(run.root / "venv" / "bin" / "python3", "");
  base::testing::write(run.root / "scripts" / "dist" / "quellon-cli" / "quellon-cli", "");
  EXPECT_EQ(python_path(), run.root / "venv" / "bin" / "python3");
  EXPECT_EQ(cli_binary_path(), run.root / "scripts" / "dist" / "quellon-cli" / "quellon-cli");
}

TEST(ChildEnv, ProcessingProgramByLayout) {
  DevRun run;
  TempDir dir;
  const fs::path dist = run.root / "scripts" / "dist" / "quellon-cli" / "quellon-cli";
  const fs::path dev_bin = dir / "build" / "bin";
  const fs::path installed = dir / "lib" / "quellon";
  base::testing::write(dev_bin / "quellon-cli", "");
  // The installed marker makes this folder count as an installed application for the lookups.
  base::testing::write(installed / base::paths::installed_marker, "");
  base::testing::write(installed / "quellon-cli", "");
  base::testing::write(dist, "");

  struct Case {
    const char* what;
    fs::path executable;
    std::optional<fs::path> expected;
  } cases[] = {
      {"development: the build's own folder first", dev_bin / "quellon", dev_bin / "quellon-cli"},
      {"development elsewhere: the script copy", dir / "other" / "quellon", dist},
      {"installed: beside the application", installed / "quellon", installed / "quellon-cli"},
  };
  // A file beside the executable comes first whether or not the folder is an installed one;
  // otherwise the project's script copy is used.
  for (const auto& c : cases) EXPECT_EQ(cli_binary_path(c.executable), c.expected) << c.what;

  fs::remove(dist);
  // With the script copy removed, an executable with nothing beside it finds no program.
  EXPECT_EQ(cli_binary_path(dir / "other" / "quellon"), std::nullopt);

  // The tests' override decides alone, also against a program beside us.
  const fs::path standin = dir / "fake-quellon-cli";
  base::testing::write(standin, "");
  {
    ScopedEnv pick("QUELLON_TEST_CLI_BINARY", standin.string());
    // The override wins even though a program lies beside the given executable.
    EXPECT_EQ(cli_binary_path(installed / "quellon"), standin);
  }
  {
    ScopedEnv pick("QUELLON_TEST_CLI_BINARY", (dir / "missing").string());
    // A missing override path gives none, not the program beside the executable.
    EXPECT_EQ(cli_binary_path(installed / "quellon"), std::nullopt);
  }
  {
    ScopedEnv empty("QUELLON_TEST_CLI_BINARY", "");
    // An empty override is not taken, so the layout lookup applies again.
    EXPECT_EQ(cli_binary_path(installed / "quellon"), installed / "quellon-cli");
  }
}

TEST(ChildEnv, ToolsComeFromBesideAnInstalledApplicationOrFromSystemFolders) {
  TempDir dir;
  const fs::path installed = dir / "lib" / "quellon";
  const fs::path dev = dir / "build" / "bin";
  base::testing::write(installed / base::paths::installed_marker, "");
  base::testing::write(installed / "ffmpeg", "");
  base::testing::write(dev / "ffmpeg", "");
  // The system folder fallback below needs a real ffmpeg in /usr/bin.
  ASSERT_TRUE(fs::exists("/usr/bin/ffmpeg"));  // a dependency of the build
  EXPECT_EQ(bundled_or_system_tool("ffmpeg", installed / "quellon"), (installed / "ffmpeg").string());
  // A development run never takes a tool from its own (user-owned) folder.
  EXPECT_EQ(bundled_or_system_tool("ffmpeg", dev / "quellon"), "/usr/bin/ffmpeg");
  // Found nowhere, so the bare name is returned for the PATH search.
  EXPECT_EQ(bundled_or_system_tool("quellon-no-such-tool", installed / "quellon"), "quellon-no-such-tool");

  EXPECT_EQ(child_path_prefix(dev / "quellon"), "/usr/local/bin:/usr/bin");
  // Only the installed application's folder goes in front of the system folders.
  EXPECT_EQ(child_path_prefix(installed / "quellon"), installed.string() + ":/usr/local/bin:/usr/bin");
}

TEST(ChildEnv, ModelCacheCountsOnlyWhenComplete) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool complete;
  } cases[] = {
      {"empty folder", [](const fs::path&) {}, false},
      {"snapshot without config.yaml", [](const fs::path& c) { make_model(c, false); }, false},
      {"refs/main is a folder",
       [](const fs::path& c) {
         const fs::path model = c / "hub" / "models--pyannote--speaker-diarization-3.1";
         fs::create_directories(model / "refs" / "main");
         base::testing::write(model / "snapshots" / "abc" / "config.yaml", "x");
       },
       false},
      {"config.yaml is a folder",
       [](const fs::path& c) {
         make_model(c, false);
         fs::create_directories(c / "hub" / "models--pyannote--speaker-diarization-3.1" / "snapshots" / "abc" /
                                "config.yaml");
       },
       false},
      {"complete", [](const fs::path& c) { make_model(c); }, true},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so one case's files cannot complete another's cache.
    TempDir cache;
    c.make(cache.path());
    EXPECT_EQ(hf_cache_is_complete(cache.path()), c.complete) << c.what;
  }
  // A path that does not exist counts as incomplete instead of raising an error.
  EXPECT_FALSE(hf_cache_is_complete("/nonexistent/quellon-cache"));
}

TEST(ChildEnv, ModelCacheIsSeededOnceFromTheInstalledCopy) {
  TempDir root;
  const fs::path data = root / "data";
  const fs::path cache = root / "pyannote_cache";
  TempDir installed;
  const fs::path bundled = installed / "_internal" / "pyannote_cache";

  // The cache checked is root/pyannote_cache, the parent of the data folder plus the cache name.
  EXPECT_EQ(hf_cache_dir(data, std::nullopt), std::nullopt);
  make_model(cache, false);  // a partial copy under the data root is never handed out
  EXPECT_EQ(hf_cache_dir(data, std::nullopt), std::nullopt);
  make_model(bundled, false);
  // An incomplete installed copy is neither copied nor handed out.
  EXPECT_EQ(hf_cache_dir(data, bundled), std::nullopt);

  make_model(bundled);
  // A complete installed copy is copied next to the data folder, and the copy is returned.
  EXPECT_EQ(hf_cache_dir(data, bundled), cache);
  EXPECT_TRUE(hf_cache_is_complete(cache));
  // Seeded: the installed copy is no longer needed.
  fs::remove_all(installed / "_internal");
  // The local copy is now complete, so it is returned even after the installed copy is gone.
  EXPECT_EQ(hf_cache_dir(data, bundled), cache);
}

// Keeps only the variables that carry a value; entries without one are dropped from the
// comparison.
std::map<std::string, std::string> injected(const base::SpawnOptions& options) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : options.env)
    if (value) out[name] = *value;
  return out;
}

TEST(ChildEnv, InjectedVariables) {
  DevRun run;
  ScopedEnv backend("QUELLON_BACKEND_URL", "http://127.0.0.1:9");
  ScopedEnv token("QUELLON_APP_TOKEN", "tok-0123");
  // With PATH set to "/bin", the child's PATH is the non-installed prefix followed by ":/bin".
  ScopedEnv path("PATH", "/bin");
  const fs::path data = run.data / "data";

  base::SpawnOptions options;
  inject_env_from_settings(options);
  EXPECT_TRUE(options.pass_secrets);
  auto env = injected(options);
  const std::map<std::string, std::string> rows{
      {"QUELLON_BACKEND_URL", "http://127.0.0.1:9"},
      {"QUELLON_APP_TOKEN", "tok-0123"},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"QUELLON_FFMPEG", "/usr/bin/ffmpeg"},
      {"QUELLON_FFPROBE", "/usr/bin/ffprobe"},
      {"MPLCONFIGDIR", (data / "cache" / "matplotlib").string()},
      {"MPLBACKEND", "Agg"},
      {"HF_HUB_OFFLINE", "1"},
      {"HF_DATASETS_OFFLINE", "1"},
      {"TRANSFORMERS_OFFLINE", "1"},
      {"HF_HUB_DISABLE_TELEMETRY", "1"},
  };
  for (const auto& [name, value] : rows) EXPECT_EQ(env[name], value) << name;
  EXPECT_TRUE(fs::is_directory(data / "cache" / "matplotlib"));
  // No webhook in the settings and no model cache: those rows are left out.
  for (const char* absent : {"SLACK_WEBHOOK_URL", "HF_HOME", "HUGGINGFACE_HUB_CACHE", "HF_HUB_CACHE", "PYANNOTE_CACHE"})
    EXPECT_FALSE(env.count(absent)) << absent;

  store::AppSettings settings = store::first_run_settings();
  settings.slack_webhook_url = "http://127.0.0.1:9/slack/webhook";
  ASSERT_TRUE(store::write_settings(settings));
  // The data folder is run.data/data, so the cache the child gets is run.data/pyannote_cache.
  make_model(run.data / "pyannote_cache");
  base::SpawnOptions later;
  inject_env_from_settings(later);
  env = injected(later);
  EXPECT_EQ(env["SLACK_WEBHOOK_URL"], "http://127.0.0.1:9/slack/webhook");
  const fs::path cache = run.data / "pyannote_cache";
  EXPECT_EQ(env["HF_HOME"], cache.string());
  for (const char* hub : {"HUGGINGFACE_HUB_CACHE", "HF_HUB_CACHE", "PYANNOTE_CACHE"})
    EXPECT_EQ(env[hub], (cache / "hub").string()) << hub;

  // Settings that do not load only leave the webhook out.
  base::testing::write(data / "settings.json", "{");
  base::SpawnOptions broken;
  inject_env_from_settings(broken);
  env = injected(broken);
  EXPECT_FALSE(env.count("SLACK_WEBHOOK_URL"));
  EXPECT_EQ(env["QUELLON_APP_TOKEN"], "tok-0123");
}

// The child starts in the output folder: a data folder or development root
// named relative to where the program started reaches it made absolute.
TEST(ChildEnv, RelativeDataFolderAndRootReachTheChildAbsolute) {
  TempDir tmp;
  const fs::path before = fs::current_path();
  // Relative values in the cases below are resolved against this temporary folder.
  fs::current_path(tmp.path());
  {
    ScopedEnv root("QUELLON_DEV_ROOT", "tree");
    ScopedEnv data("QUELLON_DATA_DIR", "rel/data");
    base::SpawnOptions options;
    inject_env_from_settings(options);
    auto env = injected(options);
    EXPECT_EQ(env["QUELLON_DATA_DIR"], (tmp / "rel" / "data").string());
    EXPECT_EQ(env["QUELLON_DEV_ROOT"], (tmp / "tree").string());
  }
  {
    // Unset, the data folder stays unset: the child follows the same rule.
    ScopedEnv root("QUELLON_DEV_ROOT", (tmp / "abs").string());
    // Checked directly in options.env: the variable is not added at all, not even as an entry
    // without a value.
    ScopedEnv data("QUELLON_DATA_DIR", std::nullopt);
    base::SpawnOptions options;
    inject_env_from_settings(options);
    EXPECT_FALSE(options.env.count("QUELLON_DATA_DIR"));
    EXPECT_EQ(injected(options)["QUELLON_DEV_ROOT"], (tmp / "abs").string());
  }
  // Restores the starting folder for the tests that follow.
  fs::current_path(before);
}

}  // namespace
}  // namespace store
