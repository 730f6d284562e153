// The shell's windows step aside for a still and come back to where they were.
#include "recording/screen_capture_shell.hpp"

#include <gtest/gtest.h>

#include "shell/headless.hpp"

namespace recording {
namespace {

TEST(ShellCaptureWindows, VisibleWindowsMoveAwayAndBack) {
  shell::HeadlessShell shell;
  ASSERT_TRUE(shell.create_window({.label = "main"}));
  ASSERT_TRUE(shell.set_geometry("main", {120, 80, 800, 600}));
  ASSERT_TRUE(shell.create_window({.label = "mini-recording", .visible = false}));
  ASSERT_TRUE(shell.set_geometry("mini-recording", {5, 6, 432, 104}));
  auto windows = shell_capture_windows(shell);
  {
    auto guard = hide_own_windows_for_capture(*windows);
    EXPECT_EQ(shell.window("main")->geometry.x, -30000);
    EXPECT_EQ(shell.window("main")->geometry.y, -30000);
    EXPECT_EQ(shell.window("mini-recording")->geometry.x, 5);  // hidden: left alone
  }
  const auto g = shell.window("main")->geometry;
  EXPECT_EQ(g.x, 120);
  EXPECT_EQ(g.y, 80);
  EXPECT_EQ(g.width, 800u);
  EXPECT_EQ(g.height, 600u);
}

}  // namespace
}  // namespace recording
