/*
 * Tests the tray and application menus against RecordingShell, whose emitted events, exits, shown
 * dialogs, queued dialog answers and windows the tests read back. TrayFixture points the data
 * directory at a temporary folder, taps the tray-action event and installs the tray with a source
 * that returns the fixture's quit_inputs member, so a test can change the quit conditions between
 * clicks. Clicks go through activate_tray_item and activate_menu_item, whose result tells whether
 * the shell accepted the id. The last test checks that the icon loader uses a valid file and
 * otherwise the embedded image.
 */
#include "app/tray_menu.hpp"

#include <gtest/gtest.h>

#include "app/desktop_test_support.hpp"
#include "base/testing.hpp"
#include "store/settings.hpp"

namespace app {
namespace {

using testing::app_events;
using testing::EventTap;
using testing::Events;
using testing::RecordingShell;

// One expected tray entry; separators have an empty id and label and count as enabled.
struct Entry {
  const char* id;
  const char* label;
  bool enabled;
  bool separator;
};

// The expected ten entries in order; only the Slack label varies between cases.
std::vector<Entry> expected_entries(const char* slack) {
  return {
      {"show", "Quellonを開く", true, false},
      {"", "", true, true},
      {"new_meeting_system", "🖥 オンライン会議を録音", true, false},
      {"new_meeting_mic", "🎤 対面の打ち合わせを録音", true, false},
      {"stop_recording", "⏹ 録音を停止", false, false},
      {"", "", true, true},
      {"status_slack", slack, false, false},
      {"", "", true, true},
      {"settings", "設定...", true, false},
      {"quit", "終了", true, false},
  };
}

TEST(TrayMenu, HasTheTenEntriesWithTheSlackLineFromTheStartUpSettings) {
  // Empty, a real URL, and blanks: blanks count as set because the label only checks for
  // emptiness.
  const std::pair<const char*, const char*> cases[] = {
      {"", "Slack: 未設定"},
      {"https://hooks.example/x", "Slack: 設定済み"},
      {"   ", "Slack: 設定済み"},  // not trimmed
  };
  for (const auto& [url, line] : cases) {
    // The icon bytes "png" are not a real image; build_tray_menu does not validate them.
    auto menu = build_tray_menu(url, "png");
    auto want = expected_entries(line);
    ASSERT_EQ(menu.items.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(menu.items[i].id, want[i].id);
      EXPECT_EQ(menu.items[i].label, want[i].label);
      EXPECT_EQ(menu.items[i].enabled, want[i].enabled);
      EXPECT_EQ(menu.items[i].separator, want[i].separator);
    }
    EXPECT_EQ(menu.tooltip, "Quellon");
    EXPECT_TRUE(menu.icon_is_template);
  }
}

TEST(TrayMenu, SlackLineFollowsTheStoredSettingOrUnsetWhenUnreadable) {
  base::testing::TempDir dir;
  base::testing::ScopedEnv data("QUELLON_DATA_DIR", dir.path().string());
  // The temporary data directory holds no settings yet, so the load fails and the URL is empty.
  EXPECT_EQ(slack_webhook_url_at_startup(), "");
  store::AppSettings s = store::first_run_settings();
  s.slack_webhook_url = "https://hooks.example/x";
  ASSERT_TRUE(store::write_settings(s).ok());
  EXPECT_EQ(slack_status_label(slack_webhook_url_at_startup()), "Slack: 設定済み");
  // Overwriting the stored file with invalid JSON makes the load fail again, and the label drops
  // back to unset.
  base::testing::write(dir / "settings.json", "[broken");
  EXPECT_EQ(slack_status_label(slack_webhook_url_at_startup()), "Slack: 未設定");
}

struct TrayFixture : ::testing::Test {
  base::testing::TempDir dir;
  base::testing::ScopedEnv data{"QUELLON_DATA_DIR", dir.path().string()};
  RecordingShell shell;
  EventTap actions{shell, "tray-action"};
  QuitInputs quit_inputs;

  void SetUp() override {
    // The source captures this, so each click reads quit_inputs as the test last set it.
    ASSERT_TRUE(install_tray(shell, build_tray_menu("", "png"), [this] { return quit_inputs; }).ok());
  }
};

TEST_F(TrayFixture, ActionEntriesEmitTrayActionAndShowNoWindow) {
  // The main window starts hidden, so the test can see that the recording entries leave it hidden.
  shell.add_main(false);
  const std::pair<const char*, const char*> cases[] = {
      {"new_meeting_system", R"("start_system")"},
      {"new_meeting_mic", R"("start_mic")"},
  };
  for (const auto& [id, payload] : cases) {
    EXPECT_TRUE(shell.activate_tray_item(id)) << id;
    // Payloads are recorded JSON-encoded, hence the quoted strings.
    EXPECT_EQ(actions.all().back(), payload);
  }
  EXPECT_FALSE(shell.window("main")->visible);
  EXPECT_EQ(actions.all().size(), 2u);
}

TEST_F(TrayFixture, DisabledEntriesSeparatorsAndUnknownIdsCannotBeChosen) {
  // Disabled entries, the separators' empty id and an unknown id are all refused, so nothing is
  // emitted.
  for (const char* id : {"stop_recording", "status_slack", "", "nope"}) EXPECT_FALSE(shell.activate_tray_item(id)) << id;
  EXPECT_TRUE(actions.all().empty());
  // The stop entry's action, should it ever be enabled, is "stop".
  handle_tray_item(shell, "stop_recording", {});
  EXPECT_EQ(actions.all(), std::vector<std::string>{R"("stop")"});
}

TEST_F(TrayFixture, SettingsEmitsFirstThenShowsAndFocusesMain) {
  shell.add_main(false);
  std::vector<bool> visible_at_event;
  // The listener samples main's visibility during the emit, which shows the event goes out before
  // the window is shown.
  shell.listen("tray-action", [&](const std::string&, const base::json::Ordered&) {
    visible_at_event.push_back(shell.window("main")->visible);
  });
  EXPECT_TRUE(shell.activate_tray_item("settings"));
  EXPECT_EQ(actions.all(), std::vector<std::string>{R"("settings")"});
  EXPECT_EQ(visible_at_event, std::vector<bool>{false});
  EXPECT_TRUE(shell.window("main")->visible);
  EXPECT_TRUE(shell.window("main")->focused);
}

TEST_F(TrayFixture, ShowBringsMainForwardAndIsHarmlessWithoutIt) {
  // Without a main window the click is still accepted but changes nothing.
  EXPECT_TRUE(shell.activate_tray_item("show"));  // no window "main": nothing
  shell.add_main(false);
  EXPECT_TRUE(shell.activate_tray_item("show"));
  EXPECT_TRUE(shell.window("main")->visible);
  EXPECT_TRUE(shell.window("main")->focused);
  EXPECT_TRUE(actions.all().empty());
}

TEST_F(TrayFixture, QuitRunsTheQuitFlowFromTheTray) {
  shell.add_main();
  // With these inputs the flow exits at once with code 0 and shows no dialog.
  quit_inputs = {false, 0, false, false};
  EXPECT_TRUE(shell.activate_tray_item("quit"));
  EXPECT_EQ(shell.exits(), std::vector<int>{0});
  EXPECT_TRUE(shell.shown().empty());

  // With these inputs a dialog is shown; the queued false answer cancels the quit.
  quit_inputs = {false, 0, true, true};
  shell.queue_dialog_answer(false);
  EXPECT_TRUE(shell.activate_tray_item("quit"));
  // The quit flow's events can arrive after the click returns, so the test waits until two are
  // recorded.
  base::testing::eventually([&] { return app_events().size() >= 2; });
  EXPECT_EQ(app_events(), (Events{{"quit_requested", R"({"from":"tray"})"}, {"quit_cancelled", "{}"}}));
  EXPECT_EQ(shell.shown().at(0).title, "終了しますか？");
}

TEST(AppMenu, HasTheQuitItemWithCtrlQAndTheStandardItemsThatApplyHere) {
  auto menu = build_app_menu("Quellon");
  std::vector<std::string> titles;
  for (const auto& s : menu.submenus) titles.push_back(s.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Quellon", "File", "Edit", "View", "Window", "Help"}));
  const auto& quit = menu.submenus[0].items.back();
  EXPECT_EQ(quit.id, "app_quit");
  EXPECT_EQ(quit.label, "Quellon を終了");
  using R = shell::MenuRole;
  std::vector<R> edit;
  for (const auto& item : menu.submenus[2].items) edit.push_back(item.role);
  EXPECT_EQ(edit, (std::vector<R>{R::undo, R::redo, R::separator, R::cut, R::copy, R::paste, R::select_all}));
  EXPECT_TRUE(menu.submenus[5].items.empty());

  // The shortcuts of the main window: Ctrl+Q reaches the program, the editing
  // keys stay with the page.
  auto keys = shell::accelerators(menu);
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front().keys, "<Primary>q");
  EXPECT_EQ(keys.front().id, "app_quit");
  std::vector<std::string> edit_keys;
  // Only bindings whose role the view handles are collected, so the quit binding stays with the
  // program.
  for (const auto& k : keys)
    if (shell::handled_by_view(k.role)) edit_keys.push_back(k.keys);
  EXPECT_EQ(edit_keys, (std::vector<std::string>{"<Primary>z", "<Primary><Shift>z", "<Primary>x", "<Primary>c",
                                                 "<Primary>v", "<Primary>a"}));
}

TEST(AppMenu, QuitItemRunsTheQuitFlowFromTheMenuAndOtherIdsNothing) {
  base::testing::TempDir dir;
  base::testing::ScopedEnv data("QUELLON_DATA_DIR", dir.path().string());
  RecordingShell shell;
  shell.add_main();
  // The source returns fixed inputs; with the queued true answer the flow confirms and exits with
  // code 0.
  ASSERT_TRUE(install_app_menu(shell, "Quellon", [] { return QuitInputs{true, 0, false, false}; }).ok());
  // The about item returns false from activate_menu_item and starts no quit flow.
  EXPECT_FALSE(shell.activate_menu_item("about"));
  shell.queue_dialog_answer(true);
  EXPECT_TRUE(shell.activate_menu_item("app_quit"));
  base::testing::eventually([&] { return !shell.exits().empty(); });
  EXPECT_EQ(shell.exits(), std::vector<int>{0});
  EXPECT_EQ(app_events(), (Events{{"quit_requested", R"({"from":"menu"})"}, {"quit_confirmed", "{}"}}));
}

TEST(TrayIcon, ReadsTheFileOrFallsBackToTheEmbeddedImage) {
  base::testing::TempDir dir;
  auto embedded = std::string(embedded_tray_icon());
  ASSERT_TRUE(looks_like_png(embedded));
  // 44 x 44, 8-bit RGBA.
  EXPECT_EQ(embedded.substr(16, 10), std::string("\0\0\0\x2c\0\0\0\x2c\x08\x06", 10));

  auto missing = load_tray_icon(dir / "icons/tray-icon.png");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(*missing, embedded);

  std::string other_png = embedded;
  // Flipping one bit of the last byte keeps the header valid but makes the bytes differ, showing
  // that a valid file wins over the embedded image.
  other_png.back() ^= 1;
  base::testing::write(dir / "icons/tray-icon.png", other_png);
  EXPECT_EQ(*load_tray_icon(dir / "icons/tray-icon.png"), other_png);

  // Text fails the signature check, so the embedded image is returned.
  base::testing::write(dir / "icons/tray-icon.png", "not a png at all, surely not");
  EXPECT_EQ(*load_tray_icon(dir / "icons/tray-icon.png"), embedded);
}

}  // namespace
}  // namespace app
