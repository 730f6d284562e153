// Where the processing programs are found and what a processing child gets.
#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "processing/child_env.hpp"

namespace processing {
namespace {

using base::testing::ScopedEnv;
using base::testing::TempDir;

// A development run: the two scoped variables point the project-root and data-folder lookups at
// fresh, empty temporary folders.
struct DevRun {
  TempDir root;
  TempDir data;
  ScopedEnv root_env{"QUELLON_DEV_ROOT", root.path().string()};
  // The data folder is the "data" subfolder of the second temporary folder, which is why the paths
  // below are built as run.data / "data".
  ScopedEnv data_env{"QUELLON_DATA_DIR", (data / "data").string()};
};

TEST(ChildEnv, InterpreterAndProcessingProgramOfADevelopmentRun) {
  DevRun run;
  // With the root empty, the interpreter falls back to /usr/bin/false and no processing program is
  // found. Writing the two files then makes both lookups answer the development paths.
  EXPECT_EQ(python_path(), fs::path("/usr/bin/false"));
  EXPECT_EQ(cli_binary_path(), std::nullopt);
  base::testing::write(run.root / "venv" / "bin" / "python3", "");
  base::testing::write(run.root / "scripts" / "dist" / "quellon-cli" / "quellon-cli", "");
  EXPECT_EQ(python_path(), run.root / "venv" / "bin" / "python3");
  EXPECT_EQ(cli_binary_path(), run.root / "scripts" / "dist" / "quellon-cli" / "quellon-cli");
}

TEST(ChildEnv, ModelCacheCountsOnlyWhenComplete) {
  TempDir cache;
  // Here refs/main holds "abc" and snapshots/abc is at first empty. The cache counts as complete
  // only once config.yaml appears in that snapshot.
  const fs::path model = cache / "hub" / "models--pyannote--speaker-diarization-3.1";
  base::testing::write(model / "refs" / "main", "abc");
  fs::create_directories(model / "snapshots" / "abc");
  EXPECT_FALSE(hf_cache_is_complete(cache.path()));
  base::testing::write(model / "snapshots" / "abc" / "config.yaml", "x");
  EXPECT_TRUE(hf_cache_is_complete(cache.path()));
}

TEST(ChildEnv, InjectedVariables) {
  DevRun run;
  // PATH is set to /bin so the expected search path shows exactly the two folders put in front of
  // it.
  ScopedEnv backend("QUELLON_BACKEND_URL", "http://127.0.0.1:9");
  ScopedEnv path("PATH", "/bin");
  base::SpawnOptions options;
  inject_env_from_settings(options);
  auto& env = options.env;
  EXPECT_EQ(env["QUELLON_BACKEND_URL"], "http://127.0.0.1:9");
  EXPECT_TRUE(env.count("QUELLON_APP_TOKEN"));
  // No settings file was written in this run, so no webhook is added.
  EXPECT_FALSE(env.count("SLACK_WEBHOOK_URL"));
  EXPECT_EQ(env["PATH"], "/opt/homebrew/bin:/usr/local/bin:/bin");
  EXPECT_EQ(env["MPLCONFIGDIR"], (run.data / "data" / "cache" / "matplotlib").string());
  EXPECT_TRUE(fs::is_directory(run.data / "data" / "cache" / "matplotlib"));
  for (const char* name : {"HF_HUB_OFFLINE", "HF_DATASETS_OFFLINE", "TRANSFORMERS_OFFLINE", "HF_HUB_DISABLE_TELEMETRY"})
    EXPECT_EQ(env[name], "1") << name;
  EXPECT_EQ(env["MPLBACKEND"], "Agg");
  EXPECT_FALSE(env.count("HF_HOME"));  // no model cache here

  // A complete model written under <data root>/pyannote_cache makes the second injection set
  // HF_HOME to that folder and PYANNOTE_CACHE to its hub subfolder.
  const fs::path cache = run.data / "pyannote_cache";
  const fs::path model = cache / "hub" / "models--pyannote--speaker-diarization-3.1";
  base::testing::write(model / "refs" / "main", "abc");
  base::testing::write(model / "snapshots" / "abc" / "config.yaml", "x");
  base::SpawnOptions with_cache;
  inject_env_from_settings(with_cache);
  EXPECT_EQ(with_cache.env["HF_HOME"], cache.string());
  EXPECT_EQ(with_cache.env["PYANNOTE_CACHE"], (cache / "hub").string());
}

}  // namespace
}  // namespace processing
