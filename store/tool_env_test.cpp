/*
 * Checks that with the development root set to a fresh temporary folder, the scripts path is that
 * folder's scripts entry, even though it does not exist.
 */
#include "store/tool_env.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace {

using base::testing::ScopedEnv;
using base::testing::TempDir;

TEST(ScriptsDir, DevelopmentRunUsesTheProjectRootUnchecked) {
  TempDir root;
  ScopedEnv dev("QUELLON_DEV_ROOT", root.path().string());
  EXPECT_EQ(store::scripts_dir(), root.path() / "scripts");
  EXPECT_FALSE(std::filesystem::exists(root.path() / "scripts"));
}

}  // namespace
