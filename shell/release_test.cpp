// The headless shell and the loopback bridge compiled as a release build
// compiles them (QUELLON_TEST_HOOKS=0, whatever this build's setting): no
// answer is given for the user, nothing of the calls is kept, and the /test/
// controls do not exist. Beside them the capture helper's command line, whose
// microphone permission has no double there.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/test_http.hpp"
#include "base/test_hooks.hpp"
#include "base/testing.hpp"
#include "capture_helper/cli.hpp"
#include "shell/bridge.hpp"
#include "shell/headless.hpp"

#if QUELLON_TEST_HOOKS
#error "this program checks the release build of the shell"
#endif

namespace shell {
namespace {

using app::testing::http_request;
using app::testing::ipc_headers;

TEST(ReleaseShell, AnswersNothingForTheUserAndKeepsNoRecordOfTheCalls) {
  HeadlessShell shell;
  shell.queue_dialog_answer(true);
  shell.queue_dialog_answer("/tmp/chosen.wav");
  const std::string long_text(64 * 1024, 'x');
  for (int i = 0; i < 50; ++i) {
    // Without a page to ask a dialog is cancelled; the queue answers nothing.
    EXPECT_FALSE(*shell.message_dialog({long_text, long_text, MessageKind::info, MessageButtons::yes_no}));
    EXPECT_FALSE(shell.open_dialog({long_text})->has_value());
    EXPECT_FALSE(shell.save_dialog({long_text})->has_value());
    EXPECT_FALSE(shell.notify({long_text, long_text}).ok());
    EXPECT_TRUE(shell.open_url("https://example.invalid/" + long_text).ok());
    EXPECT_FALSE(shell.reveal_item("/tmp/" + long_text).ok());
  }
  EXPECT_TRUE(shell.dialogs().empty());
  EXPECT_TRUE(shell.notifications().empty());
  EXPECT_TRUE(shell.opener_calls().empty());
}

TEST(ReleaseShell, TheBridgeKeepsNoJournalAndServesNoTestControls) {
  HeadlessShell shell;
  BridgeHooks hooks;
  hooks.invoke = [](IpcRequest, IpcResponder respond) { respond({IpcOutcome::ok, Json("pong")}); };
  hooks.may_connect = [](const std::string& label) { return label == "main"; };
  hooks.may_emit = [](const std::string&, const std::string&, bool) { return true; };
  hooks.may_listen = [](const std::string&, const std::string&) { return true; };
  BridgeOptions options;
  options.test_shell = &shell;
  options.test_state = [] { return Json{{"transcriptions", {{"running", 0}, {"waiting", 0}}}}; };
  Bridge bridge(shell, std::move(hooks), std::move(options));
  ASSERT_TRUE(bridge.start());
  const auto headers = ipc_headers(bridge.port(), bridge.secret());
  for (int i = 0; i < 20; ++i) {
    auto reply = http_request(bridge.port(), "POST", "/ipc/ping", headers, R"({"n":)" + std::to_string(i) + "}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"("pong")");
  }
  EXPECT_TRUE(bridge.journal().empty());
  EXPECT_TRUE(bridge.unanswered().empty());
  for (const char* route : {"/test/journal", "/test/unanswered", "/test/windows", "/test/state"})
    EXPECT_EQ(http_request(bridge.port(), "GET", route, headers).status, 404) << route;
  for (const char* route : {"/test/dialog-answers", "/test/emit", "/test/interrupt-events"})
    EXPECT_EQ(http_request(bridge.port(), "POST", route, headers, "true").status, 404) << route;
}

// In the suite's build this program reads the switches, so only the release
// compile of the capture helper keeps them from choosing the double: the
// permission answers as the system does, and nothing is remembered.
TEST(ReleaseCaptureHelper, AnswersMicrophonePermissionAsTheSystemWhateverTheSwitches) {
  base::testing::TempDir data;
  base::testing::ScopedEnv folder("QUELLON_DATA_DIR", data.path().string());
  base::testing::ScopedEnv auth(base::test_hooks::mic_auth_env, "denied");
  base::testing::ScopedEnv grant(base::test_hooks::mic_grant_env, "denied");
  auto permission = audiotap::makeMicPermission();
  EXPECT_EQ(audiotap::micAuthStatusString(permission->authorizationStatus()), "authorized");
  EXPECT_TRUE(permission->requestAccess());
  EXPECT_EQ(audiotap::micAuthStatusString(permission->authorizationStatus()), "authorized");
  EXPECT_TRUE(std::filesystem::is_empty(data.path()));
}

}  // namespace
}  // namespace shell
