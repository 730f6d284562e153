// The dictation surface without a desktop: the settings and how they read,
// the status while off, the overlay's place and window, the settings
// program, and switching off.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "base/paths.hpp"
#include "base/testing.hpp"
#include "dictation/activation.hpp"
#include "dictation/activation_test_support.hpp"
#include "dictation/api.hpp"
#include "shell/headless.hpp"
#include "store/settings.hpp"

namespace dictation_api {
namespace {

using base::testing::ScopedEnv;
namespace fs = std::filesystem;

// Each test gets its own temporary folder, with the data dir, HOME and dev root pointed inside it,
// so every settings read and write touches a private settings.json.
class DictationApi : public ::testing::Test {
 protected:
  // The trust probe is process-wide state, so a counting probe installed by one test is removed
  // before the next test runs.
  void TearDown() override { dictation::use_trust_probe(nullptr); }

  void settings_file(const std::string& text) {
    fs::create_directories(dir_ / "data");
    base::testing::write(dir_ / "data" / "settings.json", text);
  }
  std::string stored() { return base::testing::read(dir_ / "data" / "settings.json"); }

  base::testing::TempDir dir_;
  // Members initialise in declaration order, so dir_ exists before these environment values are
  // built from it.
  ScopedEnv data_{"QUELLON_DATA_DIR", (dir_ / "data").string()};
  ScopedEnv home_{"HOME", (dir_ / "home").string()};
  ScopedEnv root_{"QUELLON_DEV_ROOT", (dir_ / "root").string()};
};

TEST_F(DictationApi, SettingsReadAsTheirValuesOrTheDefaults) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    const char* expected;
  };
  // Absent, unrelated, empty, miscased and corrupt inputs must all read as the defaults; only the
  // fully set file changes anything.
  const Case cases[] = {
      {"no file", std::nullopt, R"({"enabled":false,"hotkey":"fn","sound":true})"},
      {"no dictation keys", R"({"audio_source":"mic"})", R"({"enabled":false,"hotkey":"fn","sound":true})"},
      {"all set", R"({"dictation_enabled":true,"dictation_hotkey":"right_option","dictation_sound":false})",
       R"({"enabled":true,"hotkey":"right_option","sound":false})"},
      {"empty hotkey", R"({"dictation_hotkey":""})", R"({"enabled":false,"hotkey":"fn","sound":true})"},
      {"other hotkey", R"({"dictation_hotkey":"Right_Option"})", R"({"enabled":false,"hotkey":"fn","sound":true})"},
      {"corrupt file", R"({"dictation_enabled":tru)", R"({"enabled":false,"hotkey":"fn","sound":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from no data folder so one case's file cannot leak into the next.
    fs::remove_all(dir_ / "data");
    if (c.file) settings_file(*c.file);
    // Conversion goes through to_json on the ordered Json, so keys appear in insertion order:
    // enabled, hotkey, sound.
    EXPECT_EQ(Json(settings_now()).dump(), c.expected);
  }
}

TEST_F(DictationApi, TheHotkeyIsStoredAsOneOfTheTwoNames) {
  struct Case {
    const char* given;
    const char* stored;
  };
  // A case change, a trailing space, an empty name and an unknown name all end up stored as "fn".
  const Case cases[] = {
      {"right_option", "right_option"}, {"fn", "fn"}, {"RIGHT_OPTION", "fn"}, {"right_option ", "fn"}, {"", "fn"},
      {"ctrl", "fn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    ASSERT_TRUE(set_hotkey(c.given));
    EXPECT_EQ(settings_now().hotkey, c.stored);
    // The raw file is checked too, so the stored text itself holds the normalised name, not just
    // the value read back.
    EXPECT_NE(stored().find(std::string(R"("dictation_hotkey": ")") + c.stored + "\""), std::string::npos) << stored();
  }
}

TEST_F(DictationApi, SettingCommandsWriteTheirKeyAndKeepTheOthers) {
  // The unrelated audio_source key and the existing hotkey must survive two separate writes.
  settings_file(R"({"audio_source":"mic","dictation_hotkey":"right_option"})");
  shell::HeadlessShell shell;
  ASSERT_TRUE(set_sound(false));
  ASSERT_TRUE(set_enabled(shell, true));
  EXPECT_EQ(Json(settings_now()).dump(), R"({"enabled":true,"hotkey":"right_option","sound":false})");
  EXPECT_EQ(store::load_settings()->audio_source, "mic");
}

TEST_F(DictationApi, ASettingsFileThatCannotBeReadFailsTheWritersAndChangesNothing) {
  // A folder where the file should be cannot be read as settings.
  fs::create_directories(dir_ / "data" / "settings.json");
  shell::HeadlessShell shell;
  auto sound = set_sound(false);
  ASSERT_FALSE(sound);
  EXPECT_EQ(sound.error(), store::settings_read_failed);
  EXPECT_FALSE(set_hotkey("right_option"));
  EXPECT_FALSE(set_enabled(shell, true));
  // The failed writers leave the folder in place rather than replacing it with a file.
  EXPECT_TRUE(fs::is_directory(dir_ / "data" / "settings.json"));
  EXPECT_EQ(Json(settings_now()).dump(), R"({"enabled":false,"hotkey":"fn","sound":true})");
}

TEST_F(DictationApi, WhileOffTheStatusAsksNothingAndAccessibilityIsNotGranted) {
  std::atomic<int> asked{0};
  // The counter proves whether the trust check is called at all, not just what it answers.
  dictation::use_trust_probe([&] {
    ++asked;
    return true;
  });
  ASSERT_FALSE(dictation::is_active());
  EXPECT_EQ(Json(status_now()).dump(),
            R"({"supported":true,"active":false,"accessibility":"unknown","listeningForKey":false,"globeKeyBusy":false})");
  EXPECT_FALSE(accessibility_granted());
  EXPECT_EQ(asked.load(), 0);
}

TEST_F(DictationApi, AskingForAccessibilityWithDictationDisabledAnswersFalseWithoutAsking) {
  std::atomic<int> asked{0};
  dictation::use_trust_probe([&] {
    ++asked;
    return true;
  });
  // Disabled: false with no probe call. Once the file enables dictation, exactly one probe call
  // answers.
  EXPECT_FALSE(request_accessibility());
  EXPECT_EQ(asked.load(), 0);
  settings_file(R"({"dictation_enabled":true})");
  EXPECT_TRUE(request_accessibility());
  EXPECT_EQ(asked.load(), 1);
}

TEST_F(DictationApi, TheOverlaySitsCentredAboveTheBottomOfThePrimaryMonitor) {
  struct Case {
    const char* name;
    std::optional<shell::Monitor> monitor;
    Point expected;
  };
  // Worked values: the left monitor gives −1920 + 740 = −1180. Above and scaled: (2560/2 − 440)/2
  // = 420 and y = −1080 + 1080 − 184 = −184. Odd width: (1366 − 440)/2 = 463 and 768 − 184 = 584.
  const Case cases[] = {
      {"full HD", shell::Monitor{0, 0, 1920, 1080, 1.0}, {740, 896}},
      {"scale 2", shell::Monitor{0, 0, 3840, 2160, 2.0}, {740, 896}},
      {"left of the main one", shell::Monitor{-1920, 0, 1920, 1080, 1.0}, {-1180, 896}},
      {"above, scaled", shell::Monitor{0, -2160, 2560, 2160, 2.0}, {420, -184}},
      {"odd width", shell::Monitor{0, 0, 1366, 768, 1.0}, {463, 584}},
      {"no monitor", std::nullopt, {200, 600}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto p = overlay_position(c.monitor);
    EXPECT_DOUBLE_EQ(p.x, c.expected.x);
    EXPECT_DOUBLE_EQ(p.y, c.expected.y);
  }
}

TEST_F(DictationApi, TheOverlayWindowIsBuiltOnceAndReusedAsItIs) {
  shell::HeadlessShell shell;
  // The headless shell has no window extras, so the window is unstyled, placed at the fallback
  // (200, 600) and shown.
  ASSERT_TRUE(ensure_overlay(shell));
  auto w = shell.window(overlay_label);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "音声入力");
  EXPECT_EQ(w->url, "index.html");
  EXPECT_TRUE(w->visible);
  EXPECT_FALSE(w->focused);
  // The headless shell knows no monitor.
  EXPECT_EQ(w->geometry.x, 200);
  EXPECT_EQ(w->geometry.y, 600);
  EXPECT_EQ(w->geometry.width, 440u);
  EXPECT_EQ(w->geometry.height, 120u);

  // Moving the window and calling ensure_overlay again shows that reuse neither re-places it nor
  // adds a second window.
  ASSERT_TRUE(shell.set_geometry(overlay_label, {10, 20, 440, 120}));
  ASSERT_TRUE(ensure_overlay(shell));
  EXPECT_EQ(shell.windows().size(), 1u);
  EXPECT_EQ(shell.window(overlay_label)->geometry.x, 10);
}

// A screen with a monitor, composited or not.
class ScreenShell : public shell::HeadlessShell, public shell::WindowExtras {
 public:
  explicit ScreenShell(bool composited) : composited_(composited) {}
  std::optional<shell::Monitor> primary_monitor() const override { return shell::Monitor{0, 0, 1920, 1080, 1.0}; }
  base::Status<> set_window_style(const std::string&, const shell::WindowStyle&) override { return base::ok_status(); }
  bool composited() const override { return composited_; }

 private:
  bool composited_;
};

TEST_F(DictationApi, WithoutACompositorTheOverlayWindowIsTheCardAndComesAndGoesWithIt) {
  ScreenShell shell(false);
  ASSERT_TRUE(ensure_overlay(shell));
  // Nothing shows before the page has a card.
  EXPECT_FALSE(shell.window(overlay_label)->visible);

  // For the narrowest card, x = 740 + (440 − 150) / 2 = 885 and y = 896 + (120 − 14) − 44 = 958.
  // The oversized card is capped at 440×106, so it sits at the window's own corner.
  struct Case {
    const char* name;
    OverlayCard card;
    shell::Geometry expected;
  };
  // The window is 440 × 120 at (740, 896); the card 14 above its bottom.
  const Case cases[] = {
      {"narrowest", {true, 150, 44}, {885, 958, 150, 44}},
      {"odd width", {true, 183.4, 44}, {868, 958, 183, 44}},
      {"widest", {true, 410, 44}, {755, 958, 410, 44}},
      {"larger than the window", {true, 900, 300}, {740, 896, 440, 106}},
      {"nothing", {true, -5, 0}, {959, 1001, 1, 1}},
  };
  // In the "nothing" case, −5 and 0 both clamp to 1, giving x = 740 + 439/2 = 959 and y = 896 +
  // 105 = 1001.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fit_overlay(shell, c.card));
    const auto w = shell.window(overlay_label);
    EXPECT_TRUE(w->visible);
    EXPECT_FALSE(w->focused);
    EXPECT_EQ(w->geometry.x, c.expected.x);
    EXPECT_EQ(w->geometry.y, c.expected.y);
    EXPECT_EQ(w->geometry.width, c.expected.width);
    EXPECT_EQ(w->geometry.height, c.expected.height);
  }
  // A card that is not shown hides the window, and fit_overlay still reports true.
  EXPECT_TRUE(fit_overlay(shell, {false, 150, 44}));
  EXPECT_FALSE(shell.window(overlay_label)->visible);

  // Switched off meanwhile: the report finds no window and makes none.
  ASSERT_TRUE(shell.request_close(overlay_label));
  // Once the window is closed, fit_overlay reports true without creating a window again.
  EXPECT_TRUE(fit_overlay(shell, {true, 150, 44}));
  EXPECT_FALSE(shell.window(overlay_label));
}

TEST_F(DictationApi, WhereTheScreenCompositesTheOverlayWindowStaysAsItIs) {
  // A composited screen and a shell without extras must both answer false and leave the window
  // visible and unmoved.
  for (const bool screen : {true, false}) {
    SCOPED_TRACE(screen ? "composited screen" : "no screen");
    ScreenShell composited(true);
    shell::HeadlessShell headless;
    // The cast gives both branches the common Shell type, since ScreenShell derives from two
    // bases.
    shell::Shell& s = screen ? static_cast<shell::Shell&>(composited) : headless;
    ASSERT_TRUE(ensure_overlay(s));
    const auto before = s.window(overlay_label);
    EXPECT_TRUE(before->visible);
    EXPECT_FALSE(fit_overlay(s, {true, 150, 44}));
    EXPECT_FALSE(fit_overlay(s, {false, 150, 44}));
    const auto after = s.window(overlay_label);
    EXPECT_TRUE(after->visible);
    EXPECT_EQ(after->geometry.x, before->geometry.x);
    EXPECT_EQ(after->geometry.y, before->geometry.y);
    EXPECT_EQ(after->geometry.width, 440u);
    EXPECT_EQ(after->geometry.height, 120u);
  }
}

TEST_F(DictationApi, SwitchingOnWithoutTheServerFlagOrTheSettingStopsAndClosesTheOverlay) {
  struct Case {
    const char* name;
    const char* settings;
    bool active;
    bool server_flag;
  };
  // Every case must take the stop path, including an unreadable settings file; none may report an
  // error.
  const Case cases[] = {
      {"server flag off", R"({"dictation_enabled":true})", true, false},
      {"setting off", R"({"dictation_enabled":false})", true, true},
      {"setting unset", R"({})", true, true},
      {"switched off", R"({"dictation_enabled":true})", false, false},
      {"settings unreadable", R"({"dictation_enabled":tr)", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "data");
    settings_file(c.settings);
    shell::HeadlessShell shell;
    // The overlay is built first so the test can see set_active close it.
    ASSERT_TRUE(ensure_overlay(shell));
    auto status = set_active(shell, c.active, c.server_flag);
    ASSERT_TRUE(status) << status.error();
    EXPECT_FALSE(status->active);
    // Still "unknown" because status_now returns before consulting accessibility while inactive.
    EXPECT_EQ(status->accessibility, "unknown");
    EXPECT_FALSE(shell.window(overlay_label));
  }
}

TEST(DictationGlobeKey, OnlyAZeroPrintedByASuccessfulQueryLeavesTheKeyFree) {
  struct Case {
    const char* name;
    bool started;
    std::optional<int> code;
    const char* output;
    bool busy;
  };
  // Only exit code 0 with a trimmed "0" leaves the key free. A killed query is busy even when it
  // printed "0".
  const Case cases[] = {
      {"zero and a line end", true, 0, "0\n", false},
      {"zero with blanks", true, 0, "  0 \t\n", false},
      {"another action", true, 0, "2\n", true},
      {"empty output", true, 0, "", true},
      {"key not set", true, 1, "", true},
      {"killed", true, std::nullopt, "0\n", true},
      {"not started", false, std::nullopt, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(globe_key_busy_from(c.started, c.code, c.output), c.busy);
  }
  // Independent of any query, the plain check always reports the key as free.
  EXPECT_FALSE(globe_key_busy());
}

}  // namespace
}  // namespace dictation_api
