// The dictation commands as the pages call them: their names, arguments and
// answers, without a desktop.
#include <gtest/gtest.h>

#include <future>

#include "app/commands.hpp"
#include "base/testing.hpp"
#include "shell/headless.hpp"

namespace app {
namespace {

using base::testing::ScopedEnv;

// Each test gets a fresh temporary directory with the data, home and dev root variables pointed
// inside it, so settings written by one test never reach the next; members are built in
// declaration order, so these variables are set before the shell, runtime and dispatcher exist.
struct DictationCommands : ::testing::Test {
  base::testing::TempDir dir;
  ScopedEnv data{"QUELLON_DATA_DIR", (dir / "data").string()};
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv root{"QUELLON_DEV_ROOT", (dir / "root").string()};
  shell::HeadlessShell shell;
  base::Runtime runtime{{.task_threads = 2, .blocking_threads = 1}};
  Dispatcher d{shell, runtime};

  void SetUp() override { register_dictation_commands(d); }

  // The one answer, as "ok <json>" or "rejected <text>".
  std::string call(const std::string& name, const std::string& args) {
    // The future makes each call block until the resolver runs, whether the command answers at
    // once or later on a runtime thread; the flag reports a second answer as a test failure.
    std::promise<Answer> answered;
    auto answer = answered.get_future();
    bool once = false;
    EXPECT_TRUE(d.dispatch({name, Json::parse(args), "main"}, [&](Answer a) {
      EXPECT_FALSE(once);
      once = true;
      answered.set_value(std::move(a));
    }));
    auto a = answer.get();
    // A rejected answer carries its reason as a JSON string, while an accepted one is dumped
    // compactly, for example "ok null".
    return (a.ok ? "ok " : "rejected ") + (a.ok ? a.value.dump() : a.value.get<std::string>());
  }
};

TEST_F(DictationCommands, SettingsAndStatusAnswerTheirRecords) {
  // The defaults before anything is set: off, hotkey "fn", sound on.
  EXPECT_EQ(call("dictation_get_settings", "{}"), R"(ok {"enabled":false,"hotkey":"fn","sound":true})");
  EXPECT_EQ(call("dictation_set_enabled", R"({"enabled":true})"), "ok null");
  EXPECT_EQ(call("dictation_set_hotkey", R"({"hotkey":"right_option"})"), "ok null");
  EXPECT_EQ(call("dictation_set_sound", R"({"enabled":false})"), "ok null");
  EXPECT_EQ(call("dictation_get_settings", "{}"), R"(ok {"enabled":true,"hotkey":"right_option","sound":false})");
  // This spelling differs from "right_option" only in case; it is still answered "ok null", yet
  // the next read shows the hotkey as "fn".
  EXPECT_EQ(call("dictation_set_hotkey", R"({"hotkey":"Right_Option"})"), "ok null");
  EXPECT_EQ(call("dictation_get_settings", "{}"), R"(ok {"enabled":true,"hotkey":"fn","sound":false})");
  EXPECT_EQ(call("dictation_status", "{}"),
            R"(ok {"supported":true,"active":false,"accessibility":"unknown","listeningForKey":false,"globeKeyBusy":false})");
  EXPECT_EQ(call("dictation_accessibility_granted", "{}"), "ok false");
  // Without a screen the overlay's window does not follow its card.
  EXPECT_EQ(call("dictation_overlay_card", R"({"shown":true,"width":156,"height":44})"), "ok false");
}

// Even with dictation enabled, a request without the server flag is answered with a status whose
// "active" is false.
TEST_F(DictationCommands, SwitchingOnWithoutTheServerFlagAnswersTheStatusOff) {
  EXPECT_EQ(call("dictation_set_enabled", R"({"enabled":true})"), "ok null");
  EXPECT_EQ(call("dictation_set_active", R"({"active":true,"serverFlag":false})"),
            R"(ok {"supported":true,"active":false,"accessibility":"unknown","listeningForKey":false,"globeKeyBusy":false})");
}

TEST_F(DictationCommands, MissingOrMistypedArgumentsAreRejected) {
  struct Case {
    const char* name;
    const char* args;
  };
  const Case cases[] = {
      {"dictation_set_token", "{}"},
      {"dictation_set_token", R"({"token":5})"},
      {"dictation_set_hotkey", "{}"},
      {"dictation_set_hotkey", R"({"hotkey":true})"},
      {"dictation_set_sound", R"({"enabled":"yes"})"},
      {"dictation_set_enabled", "{}"},
      {"dictation_set_active", R"({"active":true})"},
      {"dictation_overlay_card", R"({"shown":true,"width":156})"},
      {"dictation_overlay_card", R"({"shown":"yes","width":156,"height":44})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    // Only the "rejected " prefix is checked, because rfind from position 0 can match only at the
    // start.
    EXPECT_EQ(call(c.name, c.args).rfind("rejected ", 0), 0u);
  }
  // Null is accepted both before and after a string token.
  EXPECT_EQ(call("dictation_set_token", R"({"token":null})"), "ok null");
  EXPECT_EQ(call("dictation_set_token", R"({"token":"a-token"})"), "ok null");
  EXPECT_EQ(call("dictation_set_token", R"({"token":null})"), "ok null");
}

}  // namespace
}  // namespace app
