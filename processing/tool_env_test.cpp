/*
 * Checks both scripts_dir overloads against a temporary folder set as QUELLON_DEV_ROOT. The plain
 * call answers the root's scripts folder even when that folder is absent. The executable overload
 * switches to the bundled folder once it exists.
 */
#include "processing/tool_env.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace {

using base::testing::ScopedEnv;
using base::testing::TempDir;

TEST(ScriptsDir, DevelopmentRunUsesTheProjectRootUnchecked) {
  TempDir root;
  ScopedEnv dev("QUELLON_DEV_ROOT", root.path().string());
  EXPECT_EQ(processing::scripts_dir(), root.path() / "scripts");
  EXPECT_FALSE(std::filesystem::exists(root.path() / "scripts"));
}

TEST(ScriptsDir, InstalledApplicationUsesTheBundledScriptsWhenPresent) {
  TempDir dir;
  ScopedEnv dev("QUELLON_DEV_ROOT", (dir.path() / "dev").string());
  const auto executable = dir.path() / "Quellon.app" / "Contents" / "MacOS" / "quellon";
  const auto bundled = dir.path() / "Quellon.app" / "Contents" / "Resources" / "_up_" / "_up_" / "scripts";
  // Without the bundled folder the project root's folder is the answer.
  EXPECT_EQ(processing::scripts_dir(executable), dir.path() / "dev" / "scripts");
  // Creating the bundled folder is the only change between the two checks, so it alone flips the
  // answer.
  std::filesystem::create_directories(bundled);
  EXPECT_EQ(processing::scripts_dir(executable), bundled);
}

}  // namespace
