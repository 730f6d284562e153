// The application in-process (headless shell, loopback bridge) with a
// private Xvfb as the desktop: the pages' dictation calls over the bridge
// switch dictation on, the hotkey held through XTest dictates into a window
// of our own, against quellon-standin with a file as the microphone. And the
// real program switched on against an X server started just before it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "app/test_http.hpp"
#include "app/test_program.hpp"
#include "app/test_running.hpp"
#include "base/fs.hpp"
#include "base/testing.hpp"
#include "dictation/activation.hpp"
#include "dictation/activation_test_support.hpp"
#include "dictation/sounds_test_support.hpp"
#include "platform/testing/paste_target.hpp"
#include "platform/testing/xvfb_harness.hpp"
#include "tests/standins/standin_harness.hpp"

// Xlib last: its macros (Status, None) clash with our names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace app {
namespace {

using namespace std::chrono_literals;
using base::testing::ScopedEnv;
using Clock = std::chrono::steady_clock;

using base::testing::eventually;

TEST(DictationApp, ThePagesSwitchDictationOnAndTheHeldHotkeyDictates) {
  std::string why;
  auto x = platform::testing::Xvfb::start(640, 480, why);
  if (!x) QUELLON_MISSING_TEST_ENV(why);
  ScopedEnv display("DISPLAY", x->name());
  base::testing::TempDir dir;
  standins::Standin standin(standins::StandinOptions{
      .scenario = R"({"speech":[{"steps":[{"on":"audio","tokens":[{"text":"議事録を送ります。","is_final":true}]},)"
                  R"({"on":"finalize","tokens":[{"text":"<fin>","is_final":true}]}]}]})",
      .tls = true});
  std::string pcm;
  for (int i = 0; i < 100 * 640; ++i) {
    const auto sample = static_cast<std::int16_t>((i % 40 < 20) ? 8000 : -8000);
    pcm.append(reinterpret_cast<const char*>(&sample), 2);
  }
  base::testing::write(dir / "mic.pcm", pcm);
  ScopedEnv trust("SSL_CERT_FILE", standin.ca_file().string());
  ScopedEnv backend("QUELLON_BACKEND_URL", standin.base_url());
  ScopedEnv app_token("QUELLON_APP_TOKEN", "app-token-0123456789");
  ScopedEnv mic("QUELLON_TEST_DICTATION_MIC_FILE", (dir / "mic.pcm").string());
  ScopedEnv scale("QUELLON_TEST_DICTATION_TIME_SCALE", "0.2");
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().string());
  auto sounds = std::make_shared<dictation::sounds::RecordingSink>();
  dictation::use_engine_parts([sounds] {
    dictation::EngineParts parts;
    parts.sounds = sounds;
    return parts;
  });

  testing::Running r;
  ASSERT_TRUE(r.start());
  auto ipc = [&](const std::string& command, const std::string& body) {
    return testing::http_request(r.port, "POST", "/ipc/" + command, testing::ipc_headers(r.port, r.secret), body);
  };

  EXPECT_EQ(ipc("dictation_set_enabled", R"({"enabled":true})").body, "null");
  EXPECT_EQ(ipc("dictation_set_token", R"({"token":"user-token"})").body, "null");
  auto on = ipc("dictation_set_active", R"({"active":true,"serverFlag":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.body.find(R"("active":true)") != std::string::npos, true) << on.body;
  ASSERT_TRUE(eventually([&] { return ipc("dictation_status", "{}").body.find(R"("listeningForKey":true)") != std::string::npos; }));
  EXPECT_TRUE(r.app.shell().window("dictation-overlay"));

  platform::testing::PasteTarget target("メモ", ::getpid());
  target.activate();
  Display* dpy = x->display();
  const auto pressed = Clock::now();
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Control_R), True, 0);
  XSync(dpy, False);
  ASSERT_TRUE(eventually([&] { return !sounds->names().empty(); }));  // "start": listening
  std::this_thread::sleep_for(600ms - (Clock::now() - pressed));
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, XK_Control_R), False, 0);
  XSync(dpy, False);
  ASSERT_TRUE(target.wait_pasted(1, base::testing::wait_limit));
  EXPECT_EQ(target.pasted(), std::vector<std::string>{"議事録を送ります。"});

  // The bridge's journal of calls never holds the token.
  auto journal = testing::http_request(r.port, "GET", "/test/journal", testing::ipc_headers(r.port, r.secret));
  EXPECT_EQ(journal.status, 200);
  EXPECT_NE(journal.body.find("dictation_set_token"), std::string::npos);
  EXPECT_EQ(journal.body.find("user-token"), std::string::npos) << journal.body;

  EXPECT_EQ(ipc("dictation_set_enabled", R"({"enabled":false})").body, "null");
  EXPECT_EQ(ipc("dictation_status", "{}").body,
            R"({"supported":true,"active":false,"accessibility":"unknown","listeningForKey":false,"globeKeyBusy":false})");
  EXPECT_TRUE(eventually([&] { return !r.app.shell().window("dictation-overlay"); }));
  EXPECT_EQ(r.stop(), 0);
  dictation::use_engine_parts(nullptr);
}

// On a fresh X server the program is the only client: when the last client
// leaves, the server resets and drops the connections still being set up, so
// the program's own short connections (the trust check, the status) closing
// while the key tap connects must neither keep the tap from listening nor
// cost it an attempt.
TEST(DictationProgram, SwitchedOnRightAfterItsXServerStartedItListensWithinSeconds) {
  if (!base::find_in_path("Xvfb")) QUELLON_MISSING_TEST_ENV("Xvfb is not installed");
  auto x = base::testing::start_xvfb({"-screen", "0", "640x480x24"}, SIGKILL, base::testing::program_start_limit);
  if (!x) QUELLON_MISSING_TEST_ENV("Xvfb did not start");
  testing::Program program;
  auto options = testing::program_options(program.dir.path());
  options.env["DISPLAY"] = x->display;
  // Nothing leaves the machine.
  options.env["QUELLON_BACKEND_URL"] = "http://127.0.0.1:9";
  const char* bin = std::getenv("QUELLON_BIN_DIR");
  program.start(std::string(bin ? bin : QUELLON_BIN_DIR) + "/quellon", options);
  EXPECT_EQ(program.call("dictation_set_enabled", {{"enabled", true}}).body, "null");
  auto on = program.call("dictation_set_active", {{"active", true}, {"serverFlag", true}});
  ASSERT_EQ(on.status, 200) << on.body;
  // A tap that failed is tried again 2 s later, then 4 s after that.
  EXPECT_TRUE(program.eventually(
      [&] { return program.call("dictation_status").body.find(R"("listeningForKey":true)") != std::string::npos; },
      10s))
      << program.call("dictation_status").body;
  auto log = base::fs::read_file(program.data() / "logs" / "quellon.log");
  ASSERT_TRUE(log);
  EXPECT_EQ(log->find(dictation::tap_creation_failed), std::string::npos) << *log;
  EXPECT_TRUE(program.stop());
}

}  // namespace
}  // namespace app
