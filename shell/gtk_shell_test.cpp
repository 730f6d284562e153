// The desktop back end on a private X display: real windows, real web views,
// the app and asset schemes, IPC through the script-message handler.
#include "shell/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.hpp"
#include "base/testing.hpp"
#include "base/text.hpp"
#include "platform/notifications.hpp"
#include "platform/testing/fake_notifications.hpp"
#include "shell/xvfb_session.hpp"

namespace shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::TempDir;
using testing::XvfbSession;

// A page that speaks the same protocol as the UI's native transport.
const char* test_page = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>page</title>
<script src="/assets/page.js"></script>
<script src="/stray.js"></script>
<script>window.inlineRan = true;</script>
</head><body><div id="root">テスト</div></body></html>)";

// The page side of the protocol. Each call gets a fresh id, stores a resolver under it, and posts
// {id, cmd, args} merged with any extra fields to the ipc message handler. __quellon_reply
// resolves the pending call and forgets it, so a second reply for the same id finds nothing.
// Events and replacement notices are only recorded for the test to read. fetchAsset records
// status, Content-Range, length, Content-Type and the first 8 bytes. window.ready is set last, so
// waiting on it means every helper above already exists.
const char* test_script = R"(
window.results = [];
window.events = [];
const pending = new Map();
let next = 1;
window.__quellon_reply = (id, ok, value) => {
  const done = pending.get(id);
  if (done) { pending.delete(id); done({ ok, value }); }
};
window.__quellon_event = (name, payload) => { window.events.push({ name, payload }); };
window.replacedTold = 0;
window.__quellon_replaced = () => { window.replacedTold += 1; };
window.call = (cmd, args, extra) => {
  const id = next++;
  pending.set(id, (r) => window.results.push({ cmd, ok: r.ok, value: r.value }));
  window.webkit.messageHandlers.ipc.postMessage(Object.assign({ id, cmd, args }, extra || {}));
};
window.fetched = {};
window.fetchAsset = (key, url, range) => {
  const headers = range ? { Range: range } : {};
  fetch(url, { headers }).then(async (r) => {
    const bytes = new Uint8Array(await r.arrayBuffer());
    window.fetched[key] = { status: r.status, range: r.headers.get("Content-Range"), length: bytes.length,
                            type: r.headers.get("Content-Type"),
                            head: Array.from(bytes.slice(0, 8)) };
  }).catch((e) => { window.fetched[key] = { error: String(e) }; });
};
window.label = new URLSearchParams(location.search).get("window");
window.ready = true;
)";

// Serves the test page from the app scheme: both "/" and "/index.html" give the page, and
// "/assets/page.js" gives the protocol script.
UiSource test_ui() {
  return [](std::string_view path) -> std::optional<UiFile> {
    if (path == "/" || path == "/index.html") return UiFile{test_page, "text/html; charset=utf-8"};
    if (path == "/assets/page.js") return UiFile{test_script, "text/javascript; charset=utf-8"};
    // A script of the app scheme outside the bundle folder, which the policy
    // must not let run.
    if (path == "/stray.js") return UiFile{"window.strayRan = true;", "text/javascript; charset=utf-8"};
    // Any other path has no file, so the shell gets nothing to serve for it.
    return std::nullopt;
  };
}

// Key order aside: values read back from a page need not keep it.
nlohmann::json plain(const Json& value) { return nlohmann::json::parse(value.dump()); }

// The X session is shared by the whole suite. The asset scope and the web data and cache folders
// are fresh temporary directories for each case.
class GtkShellTest : public ::testing::Test {
 protected:
  // If the X session cannot be started, its message is kept and set-up returns early. The display
  // assertion below then never runs, and each case reports the message in SetUp instead.
  static void SetUpTestSuite() {
    try {
      session_ = new XvfbSession();
    } catch (const std::exception& e) {
      missing_ = e.what();
      return;
    }
    // Reached only after the session started, so a failure here means the session came up but GTK
    // still cannot open its display.
    ASSERT_TRUE(gtk_display_available());
  }
  // Runs after every case, so the session outlives all shells made by the fixture.
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  // Each case fails where the environment is required, rather than GoogleTest
  // skipping them all after a suite set-up that threw.
  void SetUp() override {
    // missing_ is non-empty only when the session's constructor threw in SetUpTestSuite.
    if (!missing_.empty()) QUELLON_MISSING_TEST_ENV(missing_);
  }

  // The caller's UI source and asset scope are kept when given; otherwise the test page and the
  // fixture's scope directory are used. The web data and cache folders are always overwritten, so
  // no case sees another's storage.
  std::unique_ptr<GtkShell> make_shell(GtkShellOptions options = {}) {
    if (!options.ui) options.ui = test_ui();
    // An asset scope of one folder, scope_, which is where the asset test writes its files.
    if (!options.asset_scope) options.asset_scope = AssetScope{{scope_.path()}};
    options.web_data_dir = web_ / "data";
    options.web_cache_dir = web_ / "cache";
    return std::make_unique<GtkShell>(std::move(options));
  }

  // Turns the GTK loop until `done` holds or `timeout` passes.
  static bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
    // The deadline is checked only after done() fails, so a condition already true returns at once
    // without turning the loop.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // The iteration does not block. When nothing was dispatched it returns FALSE, and the 5 ms
      // sleep keeps the wait from spinning a core.
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Turns the loop for `period` regardless of what happens. The extra second on the timeout lets
  // the time condition end the wait before pump_until gives up, so the result can be ignored.
  static void pump_for(std::chrono::milliseconds period) {
    auto until = std::chrono::steady_clock::now() + period;
    pump_until([&] { return std::chrono::steady_clock::now() > until; }, period + 1s);
  }

  // Runs a script in the named window's page and turns the loop until the callback stores a
  // result. A failed or missing answer becomes a string value "error: ..." rather than a throw, so
  // a comparison with the expected value fails and shows the reason.
  static Json eval(GtkShell& shell, const std::string& label, const std::string& script) {
    std::optional<base::Result<Json>> out;
    shell.evaluate_script(label, script, [&](base::Result<Json> r) { out = std::move(r); });
    EXPECT_TRUE(pump_until([&] { return out.has_value(); })) << script;
    // out is empty only when pump_until timed out, which gives "error: no answer".
    if (!out || !*out) return Json("error: " + (out ? out->error() : std::string("no answer")));
    return **out;
  }

  // Wrapping the condition in !!( ) turns any truthy value into true, so a condition such as
  // "window.fetched.remote" can be polled. Each poll is a full eval round trip. The last value
  // read is printed on failure.
  static bool wait_for_js(GtkShell& shell, const std::string& label, const std::string& condition) {
    Json last;
    bool ok = pump_until([&] {
      last = eval(shell, label, "!!(" + condition + ")");
      return last == Json(true);
    });
    if (!ok) ADD_FAILURE() << condition << " -> " << last.dump();
    return ok;
  }

  // The title "quellon-test-" + label is what the xdotool searches below match with ^…$. A label
  // therefore finds only its own window.
  static WindowOptions window_options(const std::string& label) {
    WindowOptions o;
    o.label = label;
    o.title = "quellon-test-" + label;
    o.width = 320;
    o.height = 240;
    return o;
  }

  // Shared by every case and owned by the suite: created in SetUpTestSuite and deleted in
  // TearDownTestSuite.
  static inline XvfbSession* session_ = nullptr;
  static inline std::string missing_;
  // scope_ is the folder assets may be served from; web_ holds the web views' data and cache.
  TempDir scope_;
  TempDir web_;
};

// One handler invocation as the handler saw it, read back under the test's mutex.
struct Received {
  std::string label, command;
  Json args;
};

// Checks that the handler gets the label of the view that sent the message and that replies reach
// the right pending call.
TEST_F(GtkShellTest, CommandsCarryTheViewsOwnLabelAndAnswersComeBack) {
  std::mutex mutex;
  std::vector<Received> received;
  auto shell = make_shell();
  // Replies can come from another thread, as "later" shows, so the received list is guarded by a
  // mutex.
  shell->set_ipc_handler([&](const std::string& label, const std::string&, const std::string& command, Json args, IpcReply reply) {
    {
      std::lock_guard lock(mutex);
      received.push_back({label, command, args});
    }
    // echo returns the label the shell attributes to the caller, which is what the test compares
    // against the page's own window.
    if (command == "echo") reply(true, Json{{"label", label}, {"args", args}});
    if (command == "fail") reply(false, Json("録音を開始できませんでした"));
    // reply is captured by value, so the detached thread can still use it after the handler has
    // returned.
    if (command == "later") std::thread([reply] {
        std::this_thread::sleep_for(50ms);
        // Only the first reply counts. The count of 3 checked later shows the 43 never reached the
        // page.
        reply(true, Json(42));
        reply(true, Json(43));  // a second answer is dropped
      }).detach();
  });
  ASSERT_TRUE(shell->create_window(window_options("main")));
  ASSERT_TRUE(shell->create_window(window_options("other")));
  ASSERT_TRUE(wait_for_js(*shell, "main", "window.ready"));
  ASSERT_TRUE(wait_for_js(*shell, "other", "window.ready"));
  EXPECT_EQ(eval(*shell, "main", "window.label"), Json("main"));
  // The page's label comes from the window query parameter of this app-scheme address.
  EXPECT_EQ(eval(*shell, "main", "location.href"), Json("quellon-app://localhost/index.html?window=main"));

  // Three calls from one script. The trailing 0 makes the script's own result a plain number.
  eval(*shell, "main", "call('echo', {n: 1, text: '議事録'}); call('fail', {}); call('later', {}); 0");
  // A page cannot present itself as another window.
  eval(*shell, "other", "call('echo', {n: 2}, {window: 'main', label: 'main'}); 0");
  ASSERT_TRUE(wait_for_js(*shell, "main", "window.results.length === 3"));
  ASSERT_TRUE(wait_for_js(*shell, "other", "window.results.length === 1"));
  // Gives the late thread's second reply time to arrive, so the length check below would catch it.
  pump_for(200ms);

  Json main_results = eval(*shell, "main", "window.results");
  EXPECT_EQ(plain(main_results[0]), plain(Json{{"cmd", "echo"},
                                   {"ok", true},
                                   {"value", {{"label", "main"}, {"args", {{"n", 1}, {"text", "議事録"}}}}}}));
  EXPECT_EQ(plain(main_results[1]), plain(Json{{"cmd", "fail"}, {"ok", false}, {"value", "録音を開始できませんでした"}}));
  EXPECT_EQ(plain(main_results[2]), plain(Json{{"cmd", "later"}, {"ok", true}, {"value", 42}}));
  EXPECT_EQ(eval(*shell, "main", "window.results.length"), Json(3));
  EXPECT_EQ(eval(*shell, "other", "window.results[0].value.label"), Json("other"));

  std::lock_guard lock(mutex);
  // Three calls from main plus one from other.
  ASSERT_EQ(received.size(), 4u);
  // Only other's echo carries n = 2. The fail and later calls have empty args, so value("n", 0)
  // gives 0 and they must come from main.
  for (const auto& r : received) EXPECT_EQ(r.label, r.args.value("n", 0) == 2 ? "other" : "main") << r.command;
}

// emit goes to every window's page, emit_to only to the named one.
TEST_F(GtkShellTest, EventsReachAllWindowsOrTheNamedOne) {
  auto shell = make_shell();
  ASSERT_TRUE(shell->create_window(window_options("main")));
  ASSERT_TRUE(shell->create_window(window_options("mini-recording")));
  ASSERT_TRUE(wait_for_js(*shell, "main", "window.ready"));
  ASSERT_TRUE(wait_for_js(*shell, "mini-recording", "window.ready"));

  shell->emit("recording-state", Json{{"state", "録音中"}, {"n", 1}});
  shell->emit_to("mini-recording", "only-mini", Json::array({1, 2}));
  // The mini window hears both events and main hears only the broadcast, so the counts are 2 and
  // 1.
  ASSERT_TRUE(wait_for_js(*shell, "mini-recording", "window.events.length === 2"));
  ASSERT_TRUE(wait_for_js(*shell, "main", "window.events.length === 1"));
  // Lets any wrongly routed event arrive before the exact contents are compared.
  pump_for(100ms);
  EXPECT_EQ(plain(eval(*shell, "main", "window.events")),
            nlohmann::json::parse(R"([{"name":"recording-state","payload":{"state":"録音中","n":1}}])"));
  EXPECT_EQ(plain(eval(*shell, "mini-recording", "window.events[1]")),
            nlohmann::json::parse(R"({"name":"only-mini","payload":[1,2]})"));
}

// The view's page is one of its window's pages: a browser tab that takes the
// window replaces it (the page is told, its calls are refused before they
// reach the program, and events no longer reach it) until the view loads its
// page again, which takes the window back from the tab.
TEST_F(GtkShellTest, ABrowserTabTakingTheWindowStopsTheViewsPageUntilItLoadsAgain) {
  // Counts calls that reach the handler, so a call refused by the shell is visible as a missing
  // increment.
  std::atomic<int> carried{0};
  auto shell = make_shell();
  shell->set_ipc_handler([&](const std::string&, const std::string&, const std::string&, Json, IpcReply reply) {
    ++carried;
    reply(true, Json("pong"));
  });
  ASSERT_TRUE(shell->create_window(window_options("main")));
  ASSERT_TRUE(shell->create_window(window_options("mini-recording")));
  ASSERT_TRUE(wait_for_js(*shell, "main", "window.ready"));
  ASSERT_TRUE(wait_for_js(*shell, "mini-recording", "window.ready"));
  eval(*shell, "main", "call('ping', {}); 0");
  // One accepted call first, to show the page works before the tab joins.
  ASSERT_TRUE(wait_for_js(*shell, "main", "window.results.length === 1 && window.results[0].ok"));

  std::atomic<bool> tab_replaced{false};
  // The tab joins window main. Its callback is what the shell calls if the tab is in turn
  // replaced, which happens only after the reload further down.
  auto tab = shell->pages().join("main", "tab:1", true, [&] { tab_replaced = true; });
  ASSERT_TRUE(tab);
  // The view's page learns of the replacement through __quellon_replaced.
  ASSERT_TRUE(wait_for_js(*shell, "main", "window.replacedTold === 1"));
  eval(*shell, "main", "call('ping', {}); 0");
  ASSERT_TRUE(wait_for_js(*shell, "main", "window.results.length === 2"));
  // The refused call is still answered, with page_replaced_text, so the page's pending map does
  // not keep it forever.
  EXPECT_EQ(plain(eval(*shell, "main", "window.results[1]")),
            plain(Json{{"cmd", "ping"}, {"ok", false}, {"value", page_replaced_text}}));
  // Still 1: the second ping was refused before it reached the handler.
  EXPECT_EQ(carried.load(), 1);
  // Events are handed to the pages in order with the scripts evaluated after
  // them: the other window's page hears this one, the replaced page does not.
  shell->emit("tray-action", Json("stop"));
  // The other window is waited on first. Because events and later scripts are handed over in
  // order, main's count read afterwards already reflects this event.
  ASSERT_TRUE(wait_for_js(*shell, "mini-recording", "window.events.length === 1"));
  EXPECT_EQ(eval(*shell, "main", "window.events.length"), Json(0));
  // The tab is not told while the view's page is merely replaced.
  EXPECT_FALSE(tab_replaced.load());

  // Loaded again (the page's button reloads it): the tab is told, and the
  // new page calls and hears events as before.
  eval(*shell, "main", "location.reload(); 0");
  // Reloading makes the view's page take the window back, which fires the tab's callback.
  ASSERT_TRUE(pump_until([&] { return tab_replaced.load(); }));
  // A new document: the protocol script ran again and results start empty.
  ASSERT_TRUE(wait_for_js(*shell, "main", "window.ready && window.results.length === 0"));
  eval(*shell, "main", "call('ping', {}); 0");
  ASSERT_TRUE(wait_for_js(*shell, "main", "window.results.length === 1 && window.results[0].ok"));
  shell->emit("tray-action", Json("start"));
  ASSERT_TRUE(wait_for_js(*shell, "main", "window.events.length === 1"));
  // 0 because this is a fresh document, not because the count was reset.
  EXPECT_EQ(eval(*shell, "main", "window.replacedTold"), Json(0));
  // The tab that was taken over is no longer a live page of main.
  EXPECT_FALSE(shell->pages().live("main", "tab:1"));
}

// The page declares three scripts. Only /assets/page.js may run, which window.ready already shows.
TEST_F(GtkShellTest, ScriptsOnlyFromTheAppSchemeUnderThePolicy) {
  auto shell = make_shell();
  ASSERT_TRUE(shell->create_window(window_options("main")));
  ASSERT_TRUE(wait_for_js(*shell, "main", "window.ready"));
  // The page's own script ran; the inline one and one outside the bundle
  // folder were refused by the policy.
  EXPECT_EQ(eval(*shell, "main", "typeof window.inlineRan"), Json("undefined"));
  // /stray.js was served by the UI source but must not run.
  EXPECT_EQ(eval(*shell, "main", "typeof window.strayRan"), Json("undefined"));
  // A connection to an address the policy does not name is refused before
  // anything is sent.
  eval(*shell, "main", "fetchAsset('remote', 'http://127.0.0.1:65531/x'); 0");
  // fetchAsset records an entry even when fetch rejects, so the wait ends either way.
  ASSERT_TRUE(wait_for_js(*shell, "main", "window.fetched.remote"));
  // A refused connection shows as a rejected fetch with an error entry, not as an HTTP status.
  EXPECT_TRUE(eval(*shell, "main", "window.fetched.remote").contains("error"));
}

// The whole filesystem path is percent-encoded into the part after "localhost/" of the asset
// scheme.
std::string asset_url(const fs::path& path) {
  return "quellon-asset://localhost/" + base::text::percent_encode(path.string());
}

// The WAV sits in a non-ASCII subfolder of scope_, so the encoded path must round-trip through the
// scheme.
TEST_F(GtkShellTest, AssetsInsideTheScopeAreServedWithRanges) {
  const fs::path wav = scope_ / "録音" / "meeting.wav";
  fs::create_directories(wav.parent_path());
  // Half a second of 440 Hz sine at 16 kHz, mono, 16-bit: about 16000 bytes of samples plus the
  // header. This needs sox on the machine and is bounded to 20 s.
  auto made = base::run({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", wav.string(), "synth", "0.5", "sine",
                         "440"},
                        20s);
  ASSERT_TRUE(made && made->status.success());
  const std::string bytes = base::testing::read(wav);
  // A copy of the same bytes outside the scope, reached directly, through a symlink inside the
  // scope and through "..".
  TempDir outside;
  base::testing::write(outside / "secret.wav", bytes);
  fs::create_symlink(outside / "secret.wav", scope_ / "link.wav");

  auto shell = make_shell();
  ASSERT_TRUE(shell->create_window(window_options("main")));
  ASSERT_TRUE(wait_for_js(*shell, "main", "window.ready"));
  auto fetch = [&](const std::string& key, const fs::path& path, const std::string& range) {
    eval(*shell, "main",
         "fetchAsset(" + Json(key).dump() + "," + Json(asset_url(path)).dump() + "," + Json(range).dump() + "); 0");
  };
  // An inclusive range: 10 through 109 is 100 bytes, reported as "bytes 10-109/N" with N the file
  // size.
  fetch("range", wav, "bytes=10-109");
  // A suffix range asks for the last 4 bytes.
  fetch("tail", wav, "bytes=-4");
  // An empty range is falsy in the page's script, so no Range header is sent and the whole file
  // comes back with 200.
  fetch("whole", wav, "");
  // A start past the end of the file must give 416.
  fetch("beyond", wav, "bytes=99999999-");
  fetch("outside", outside / "secret.wav", "");
  fetch("link", scope_ / "link.wav", "");
  // Lexically scope_/../<outside>/secret.wav, a path that leaves the scope.
  fetch("dots", scope_ / ".." / outside.path().filename() / "secret.wav", "");
  // Only passive media: whatever a browser would run is refused.
  const char* active[] = {"page.html", "pic.svg", "code.js", "page.xhtml", "note.txt"};
  for (const char* name : active) {
    base::testing::write(scope_ / name, "<script>document.title='owned'</script>");
    fetch(name, scope_ / name, "");
  }
  // A named pipe with an audio extension, so refusing it cannot rest on the name alone.
  ASSERT_EQ(::mkfifo((scope_ / "pipe.wav").c_str(), 0600), 0);
  fetch("fifo", scope_ / "pipe.wav", "");
  // 13 entries: range, tail, whole, beyond, outside, link and dots, the five active files, and the
  // fifo.
  ASSERT_TRUE(wait_for_js(*shell, "main", "Object.keys(window.fetched).length === 13"));

  // The expected first 8 bytes from `from`, as unsigned numbers to match the page's Uint8Array.
  // Fewer are returned near the end, so head(size - 4) yields 4.
  auto head = [&](std::size_t from) {
    Json a = Json::array();
    for (std::size_t i = from; i < from + 8 && i < bytes.size(); ++i) a.push_back(static_cast<unsigned char>(bytes[i]));
    return a;
  };
  Json got = eval(*shell, "main", "window.fetched");
  EXPECT_EQ(got["range"]["status"], 206);
  EXPECT_EQ(got["range"]["range"], "bytes 10-109/" + std::to_string(bytes.size()));
  EXPECT_EQ(got["range"]["length"], 100);
  EXPECT_EQ(got["range"]["head"], head(10));
  EXPECT_EQ(got["tail"]["status"], 206);
  EXPECT_EQ(got["tail"]["head"], head(bytes.size() - 4));
  EXPECT_EQ(got["whole"]["status"], 200);
  EXPECT_EQ(got["whole"]["length"], bytes.size());
  EXPECT_EQ(got["beyond"]["status"], 416);
  EXPECT_EQ(got["outside"]["status"], 403);
  EXPECT_EQ(got["link"]["status"], 403);
  EXPECT_EQ(got["dots"]["status"], 403);
  EXPECT_EQ(got["whole"]["type"], "audio/wav");
  for (const char* name : active) EXPECT_EQ(got[name]["status"], 403) << name;
  EXPECT_EQ(got["fifo"]["status"], 403);
}

// The opener is a shell script that appends each argument on its own line to opener-calls.txt.
// QUELLON_OPENER points the shell at it for this case.
TEST_F(GtkShellTest, NavigationStaysInsideTheAppSchemeAndWebAddressesGoToTheOpener) {
  TempDir tmp;
  const fs::path calls = tmp / "opener-calls.txt";
  const fs::path opener = tmp / "opener.sh";
  base::testing::write(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + calls.string() + "'\n");
  // Owner read, write and execute, so the script can be run.
  fs::permissions(opener, fs::perms::owner_all);
  base::testing::ScopedEnv env("QUELLON_OPENER", opener.string());

  auto shell = make_shell();
  ASSERT_TRUE(shell->create_window(window_options("main")));
  ASSERT_TRUE(wait_for_js(*shell, "main", "window.ready"));
  eval(*shell, "main", "location.href = 'http://127.0.0.1:65531/outside'; 0");
  // Waits for the first forwarded address before going on, which fixes the order of lines compared
  // below.
  ASSERT_TRUE(pump_until([&] { return fs::exists(calls) && base::testing::read(calls).find('\n') != std::string::npos; }));
  eval(*shell, "main", "window.open('https://example.invalid/help'); 0");
  // A file address and an asset-scheme address must be neither followed nor passed to the opener.
  eval(*shell, "main", "location.href = 'file:///etc/passwd'; 0");
  eval(*shell, "main", "location.href = 'quellon-asset://localhost/%2Ftmp'; 0");
  ASSERT_TRUE(pump_until([&] { return base::testing::read(calls).find("help") != std::string::npos; }));
  // Gives any wrongly forwarded navigation time to show up in the file.
  pump_for(500ms);

  EXPECT_EQ(base::testing::read(calls), "http://127.0.0.1:65531/outside\nhttps://example.invalid/help\n");
  EXPECT_EQ(eval(*shell, "main", "location.href"), Json("quellon-app://localhost/index.html?window=main"));
  // Still true only in the same document; a navigation and return would reload the page.
  EXPECT_EQ(eval(*shell, "main", "window.ready"), Json(true));  // the same document, never left
  // window.open made no new window; the address went to the opener instead.
  EXPECT_EQ(shell->windows().size(), 1u);
}

// Returns xdotool's text for the first window whose title matches exactly, or "" if none is mapped
// yet. The output holds "Position: x,y" and "Geometry: WxH".
std::string xdotool_geometry(const std::string& title) {
  std::string ids = testing::run_tool({"xdotool", "search", "--name", "^" + title + "$"});
  std::string id = ids.substr(0, ids.find('\n'));
  if (id.empty()) return "";
  return testing::run_tool({"xdotool", "getwindowgeometry", id});
}

TEST_F(GtkShellTest, GeometryIsWhatTheXServerSees) {
  auto shell = make_shell();
  auto o = window_options("main");
  o.width = 400;
  o.height = 300;
  o.min_width = 200;
  o.min_height = 150;
  ASSERT_TRUE(shell->create_window(o));
  ASSERT_TRUE(wait_for_js(*shell, "main", "window.ready"));
  // The wait below needs both the X server's view and the shell's recorded geometry to agree on
  // 500x350.
  ASSERT_TRUE(shell->set_geometry("main", {50, 60, 500, 350}));
  std::string seen;
  bool matched = pump_until([&] {
    seen = xdotool_geometry("quellon-test-main");
    auto g = shell->window("main")->geometry;
    return seen.find("Position: 50,60") != std::string::npos && seen.find("Geometry: 500x350") != std::string::npos &&
           g.width == 500 && g.height == 350;
  });
  EXPECT_TRUE(matched) << seen;
  auto info = shell->window("main");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->geometry.x, 50);
  EXPECT_EQ(info->geometry.y, 60);
  EXPECT_EQ(info->geometry.width, 500u);
  EXPECT_EQ(info->geometry.height, 350u);
  EXPECT_TRUE(info->visible);
  EXPECT_EQ(info->title, "quellon-test-main");

  // The minimum size holds against a smaller request.
  ASSERT_TRUE(shell->set_geometry("main", {50, 60, 100, 100}));
  matched = pump_until([&] {
    seen = xdotool_geometry("quellon-test-main");
    return seen.find("Geometry: 200x150") != std::string::npos;
  });
  EXPECT_TRUE(matched) << seen;
}

// A fixed-size window is exactly as large as asked, even where its page
// would ask for more height.
TEST_F(GtkShellTest, AWindowThatCannotBeResizedHasExactlyItsSize) {
  // An undecorated window with resizing off, so the client size is the whole X window.
  auto shell = make_shell();
  auto o = window_options("mini-recording");
  o.width = 432;
  o.height = 104;
  o.resizable = false;
  o.decorations = false;
  ASSERT_TRUE(shell->create_window(o));
  ASSERT_TRUE(wait_for_js(*shell, "mini-recording", "window.ready"));
  std::string seen;
  EXPECT_TRUE(pump_until([&] {
    seen = xdotool_geometry("quellon-test-mini-recording");
    return seen.find("Geometry: 432x104") != std::string::npos;
  })) << seen;
  // It stays so once the page has settled.
  (void)pump_until([] { return false; }, std::chrono::milliseconds(500));
  seen = xdotool_geometry("quellon-test-mini-recording");
  EXPECT_NE(seen.find("Geometry: 432x104"), std::string::npos) << seen;
}

// Monitor details come through WindowExtras, which is null if the shell offers no such interface.
TEST_F(GtkShellTest, SmallWindowsGetTheirStyleAndTheMonitorIsKnown) {
  auto shell = make_shell();
  WindowExtras* extras = window_extras(*shell);
  ASSERT_NE(extras, nullptr);
  auto monitor = extras->primary_monitor();
  ASSERT_TRUE(monitor);
  // The size and scale of the session's screen as this case expects it.
  EXPECT_EQ(monitor->width, 1280u);
  EXPECT_EQ(monitor->height, 1024u);
  EXPECT_EQ(monitor->scale_factor, 1.0);

  auto o = window_options("mini-recording");
  o.visible = false;
  o.decorations = false;
  o.always_on_top = true;
  ASSERT_TRUE(shell->create_window(o));
  ASSERT_TRUE(extras->set_window_style("mini-recording", {.transparent = true, .all_workspaces = true}));
  ASSERT_TRUE(shell->show_window("mini-recording"));
  std::string info;
  EXPECT_TRUE(pump_until([&] {
    // --onlyvisible limits the search to mapped windows, so an id means the window has been shown.
    std::string ids = testing::run_tool({"xdotool", "search", "--onlyvisible", "--name", "^quellon-test-mini-recording$"});
    std::string id = ids.substr(0, ids.find('\n'));
    if (id.empty()) return false;
    info = testing::run_tool({"xwininfo", "-id", id});
    return info.find("Map State: IsViewable") != std::string::npos;
  })) << info;
  // Xvfb composites nothing: an RGBA window would show black where it is
  // transparent, so the window keeps the screen's own depth.
  EXPECT_NE(info.find("Depth: 24"), std::string::npos) << info;
  // Only before the first showing.
  EXPECT_FALSE(extras->set_window_style("mini-recording", {.transparent = true}));
  // An unknown label is refused.
  EXPECT_FALSE(extras->set_window_style("missing", {}));
}

// Xvfb has no compositing manager: a transparent window would be drawn on
// black there. The bar is drawn opaque in its own colour instead, and the
// margin the page leaves around it is cut off, so no black edge shows.
TEST_F(GtkShellTest, WithoutACompositorTheBarIsOpaqueInItsColourWithoutItsMargin) {
  auto shell = make_shell();
  WindowExtras* extras = window_extras(*shell);
  ASSERT_NE(extras, nullptr);
  // The whole case depends on there being no compositing manager, so it stops here if there is
  // one.
  ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()));
  auto o = window_options("mini-recording");
  o.width = 432;
  o.height = 104;
  o.resizable = false;
  o.visible = false;
  o.decorations = false;
  o.always_on_top = true;
  ASSERT_TRUE(shell->create_window(o));
  // A 24 px margin around the card and the bar colour 0x181c1e to draw instead of transparency.
  ASSERT_TRUE(extras->set_window_style("mini-recording", {.transparent = true, .margin = 24, .backdrop = 0x181c1e}));
  // Page geometry 432x104 at 200,300, the values the shell must keep reporting.
  ASSERT_TRUE(shell->set_geometry("mini-recording", {200, 300, 432, 104}));
  ASSERT_TRUE(shell->show_window("mini-recording"));
  ASSERT_TRUE(wait_for_js(*shell, "mini-recording", "window.ready"));
  // The page draws what the bar's page draws: a card 24 px inside a transparent document.
  ASSERT_EQ(eval(*shell, "mini-recording",
                 "document.documentElement.style.background = 'transparent';"
                 "document.body.style.cssText = 'margin:0;background:transparent';"
                 "document.getElementById('root').style.cssText = 'position:fixed;inset:24px;border-radius:16px;"
                 "background:rgba(24,28,30,0.96);color:#fff';"
                 "true"),
            Json(true));
  std::string id, seen;
  // With the 24 px margin cut on every side, the X window is 432 - 48 = 384 wide and 104 - 48 = 56
  // high.
  ASSERT_TRUE(pump_until([&] {
    std::string ids = testing::run_tool({"xdotool", "search", "--onlyvisible", "--name", "^quellon-test-mini-recording$"});
    id = ids.substr(0, ids.find('\n'));
    if (id.empty()) return false;
    seen = testing::run_tool({"xwininfo", "-id", id});
    return seen.find("Width: 384") != std::string::npos && seen.find("Height: 56") != std::string::npos;
  })) << seen;
  // Shifted by the margin: 200 + 24 = 224 and 300 + 24 = 324.
  EXPECT_NE(seen.find("Absolute upper-left X:  224"), std::string::npos) << seen;
  EXPECT_NE(seen.find("Absolute upper-left Y:  324"), std::string::npos) << seen;
  // The shell still counts the window as the page's size and place.
  auto info = shell->window("mini-recording");
  ASSERT_TRUE(info);
  // The page's geometry, not the X window's.
  EXPECT_EQ(info->geometry.width, 432u);
  EXPECT_EQ(info->geometry.height, 104u);
  EXPECT_EQ(info->geometry.x, 200);
  EXPECT_EQ(info->geometry.y, 300);
  // A screenshot of the window: every pixel is the bar's colour or the card
  // on it, none is black. Read as plain text, one "x,y: (r,g,b)" per pixel.
  std::string pixels;
  EXPECT_TRUE(pump_until([&] {
    // ImageMagick's text output gives one pixel per line with a #RRGGBB colour. The wait accepts
    // the bar colour or one step lower in each channel, to allow for rounding when the 0.96-alpha
    // card of the same colour is blended.
    pixels = testing::run_tool({"import", "-window", id, "-depth", "8", "txt:-"});
    return pixels.find("#181C1E") != std::string::npos || pixels.find("#171B1D") != std::string::npos;
  })) << pixels.substr(0, 400);
  std::size_t black = 0, counted = 0;
  // Walks the output line by line; the final line may have no newline, which ends the loop.
  for (std::string_view rest = pixels; !rest.empty();) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    const auto hash = line.find('#');
    // Skips the header line, which starts with '#', and any line without a colour.
    if (line.empty() || line[0] == '#' || hash == std::string_view::npos) continue;
    ++counted;
    if (line.substr(hash, 7) == "#000000") ++black;
  }
  // 384 × 56 = 21504 pixels: the screenshot covers only the cut window.
  EXPECT_EQ(counted, 384u * 56u);
  EXPECT_EQ(black, 0u);
}

TEST_F(GtkShellTest, AClickThroughWindowLeavesThePointerAndTheKeyboardToOthers) {
  auto shell = make_shell();
  WindowExtras* extras = window_extras(*shell);
  ASSERT_NE(extras, nullptr);
  // A window below that counts the clicks it gets.
  auto below = window_options("main");
  below.decorations = false;
  ASSERT_TRUE(shell->create_window(below));
  // The overlay below gets the same rectangle, so both cover the point clicked.
  ASSERT_TRUE(shell->set_geometry("main", {100, 100, 320, 240}));
  auto o = window_options("dictation-overlay");
  o.visible = false;
  o.decorations = false;
  o.always_on_top = true;
  o.focus = false;
  ASSERT_TRUE(shell->create_window(o));
  ASSERT_TRUE(extras->set_window_style("dictation-overlay", {.transparent = true, .shadow = false, .all_workspaces = true,
                                                             .click_through = true, .takes_focus = false}));
  ASSERT_TRUE(shell->set_geometry("dictation-overlay", {100, 100, 320, 240}));
  ASSERT_TRUE(shell->show_window("dictation-overlay"));
  // Counts mousedown events in a page; run in both windows after each page is ready.
  const char* count = "window.clicks = 0; addEventListener('mousedown', () => { window.clicks++; }); true";
  for (const char* label : {"main", "dictation-overlay"}) {
    ASSERT_TRUE(wait_for_js(*shell, label, "window.ready"));
    ASSERT_EQ(eval(*shell, label, count), Json(true));
  }
  std::string id;
  ASSERT_TRUE(pump_until([&] {
    std::string ids =
        testing::run_tool({"xdotool", "search", "--onlyvisible", "--name", "^quellon-test-dictation-overlay$"});
    id = ids.substr(0, ids.find('\n'));
    return !id.empty();
  }));
  std::string hints;
  EXPECT_TRUE(pump_until([&] {
    hints = testing::run_tool({"xprop", "-id", id, "WM_HINTS"});
    // The window's hints must tell the window manager it takes no input focus.
    return hints.find("Client accepts input or input focus: False") != std::string::npos;
  })) << hints;
  (void)testing::run_tool({"xdotool", "mousemove", "200", "200", "click", "1"});
  EXPECT_TRUE(wait_for_js(*shell, "main", "window.clicks === 1"));
  // The overlay on top got nothing, so the click passed through to main.
  EXPECT_EQ(eval(*shell, "dictation-overlay", "window.clicks"), Json(0));
}

TEST_F(GtkShellTest, CloseRequestsGoThroughTheWindowEventHandler) {
  // Declared first: the shell reports its windows' destruction to the handler
  // as it goes, so the list must outlive it.
  std::vector<std::pair<std::string, WindowEvent>> events;
  auto shell = make_shell();
  // Main's close is turned into a hide by setting prevent. Other windows close normally.
  shell->on_window_event([&](const std::string& label, WindowEvent event, bool& prevent) {
    events.emplace_back(label, event);
    if (label == "main" && event == WindowEvent::close_requested) {
      prevent = true;
      (void)shell->hide_window("main");
    }
  });
  ASSERT_TRUE(shell->create_window(window_options("main")));
  ASSERT_TRUE(shell->create_window(window_options("meeting-prompt")));
  ASSERT_TRUE(wait_for_js(*shell, "main", "window.ready"));

  // A close from the page's side (a worker thread, like an async command).
  base::Status<> closed = base::err(std::string("not run"));
  // The request comes from a worker. The main thread keeps the loop turning until main is hidden
  // and joins the worker only afterwards.
  std::thread worker([&] { closed = shell->request_close("main"); });
  ASSERT_TRUE(pump_until([&] { return !shell->window("main")->visible; }));
  worker.join();
  EXPECT_TRUE(closed);
  // Prevented, so the window still exists, only hidden.
  EXPECT_TRUE(shell->window("main").has_value());
  // The X server also stops listing it as visible.
  EXPECT_TRUE(pump_until([] {
    return testing::run_tool({"xdotool", "search", "--onlyvisible", "--name", "^quellon-test-main$"}).empty();
  }));
  ASSERT_TRUE(shell->show_window("main"));
  EXPECT_TRUE(shell->window("main")->visible);

  // Not prevented: the window is destroyed, and showing it again fails.
  ASSERT_TRUE(shell->request_close("meeting-prompt"));
  EXPECT_FALSE(shell->window("meeting-prompt").has_value());
  EXPECT_FALSE(shell->show_window("meeting-prompt"));
  using E = std::pair<std::string, WindowEvent>;
  EXPECT_THAT(events, ::testing::Contains(E{"meeting-prompt", WindowEvent::destroyed}));
  EXPECT_THAT(events, ::testing::Contains(E{"main", WindowEvent::close_requested}));
  // Main was hidden, never destroyed.
  EXPECT_THAT(events, ::testing::Not(::testing::Contains(E{"main", WindowEvent::destroyed})));
}

TEST_F(GtkShellTest, RunDeliversReadyThenExitOnTheMainThread) {
  auto shell = make_shell();
  std::vector<RunEvent> seen;
  int requests_heard = 0;
  // Heard when asked for, before the loop ends: exactly once, before `exit`.
  shell->on_exit_requested([&] { requests_heard += 1 + int(seen.size()) * 10; });
  std::thread::id main_id = std::this_thread::get_id();
  bool all_on_main = true;
  shell->on_run_event([&](RunEvent e) {
    seen.push_back(e);
    // Every run event must come on the thread that called run(), which the shell also reports as
    // its main thread.
    all_on_main = all_on_main && std::this_thread::get_id() == main_id && shell->on_main_thread();
    if (e == RunEvent::ready) {
      // The window is made from inside the ready handler, on the loop's own thread.
      ASSERT_TRUE(shell->create_window(window_options("main")));
      // A worker asks for the exit once the page has loaded.
      std::thread([&] {
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(shell->window("main").has_value());
        // request_exit is posted to the main thread; its 7 becomes run()'s return value.
        shell->post([&] { shell->request_exit(7); });
      }).detach();
    }
  });
  EXPECT_EQ(shell->run(), 7);
  EXPECT_EQ(seen, (std::vector<RunEvent>{RunEvent::ready, RunEvent::exit}));
  EXPECT_EQ(requests_heard, 11) << "once, after ready and before exit";
  EXPECT_TRUE(all_on_main);
  // After the loop has ended a worker gets an answer instead of waiting.
  std::thread([&] { EXPECT_FALSE(shell->show_window("main")); }).join();
}

// The dialogs on the screen, by title.
std::map<std::string, GtkWidget*> visible_dialogs() {
  // Only the list is freed at the end; the windows in it are not owned here. A dialog with no
  // title is stored under "", and a later dialog with the same title replaces an earlier one.
  std::map<std::string, GtkWidget*> out;
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next) {
    if (!GTK_IS_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
    out[title ? title : ""] = GTK_WIDGET(w->data);
  }
  g_list_free(all);
  return out;
}

// The X window of a mapped dialog titled exactly `title`, as xdotool finds it.
std::string dialog_window_id(const std::string& title) {
  // Anchored title match on mapped windows only; the first id, or "".
  std::string ids = testing::run_tool({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
  return ids.substr(0, ids.find('\n'));
}

// message_dialog blocks its caller until answered, so it runs on a worker while the main thread
// turns the loop.
TEST_F(GtkShellTest, MessageDialogShowsAndEscapeAnswersNo) {
  auto shell = make_shell();
  std::optional<base::Result<bool>> answer;
  std::thread worker([&] {
    answer = shell->message_dialog({"削除の確認", "この会議を削除しますか？", MessageKind::warning,
                                    MessageButtons::ok_cancel});
  });
  std::string id;
  ASSERT_TRUE(pump_until([&] {
    id = dialog_window_id("削除の確認");
    return !id.empty();
  }));
  std::atomic<bool> sent = false;
  // xdotool waits for the focus change with --sync, so it runs on its own thread while the main
  // thread keeps dispatching.
  std::thread keys([&] {
    testing::run_tool({"xdotool", "windowfocus", "--sync", id, "key", "--clearmodifiers", "Escape"});
    sent = true;
  });
  ASSERT_TRUE(pump_until([&] { return sent && answer.has_value(); }));
  keys.join();
  worker.join();
  // Escape gives a successful answer whose value is false.
  ASSERT_TRUE(*answer);
  EXPECT_FALSE(**answer);
}

// A question opens on its cancel and a message on its only button, whatever
// the buttons' order: that button holds the focus and is the default, so
// Return, sent by the X server to the dialog, answers with it.
TEST_F(GtkShellTest, ADialogOpensOnTheButtonThatKeepsWhatItAsksAbout) {
  // opens_on is the response id expected to hold focus and be the default. return_answers is the
  // value expected when Return is pressed.
  struct Case {
    std::string title;
    MessageButtons buttons;
    std::optional<std::string> ok_label, cancel_label;
    int opens_on;
    bool return_answers;
  };
  // Questions open on their cancel side and answer false on Return; the OK-only messages answer
  // true. This holds with the built-in and the custom labels alike.
  const std::vector<Case> cases = {
      {"はいかいいえ", MessageButtons::yes_no, {}, {}, GTK_RESPONSE_NO, false},
      {"OKかキャンセル", MessageButtons::ok_cancel, {}, {}, GTK_RESPONSE_CANCEL, false},
      {"録音を破棄", MessageButtons::ok_cancel, "破棄する", "録音を続ける", GTK_RESPONSE_CANCEL, false},
      {"プロジェクトの削除", MessageButtons::yes_no, "削除する", "やめる", GTK_RESPONSE_CANCEL, false},
      {"処理を中止", MessageButtons::ok_cancel, "中止する", "処理を続ける", GTK_RESPONSE_CANCEL, false},
      {"お知らせ", MessageButtons::ok, {}, {}, GTK_RESPONSE_OK, true},
      {"お知らせと自前のボタン", MessageButtons::ok, "閉じる", {}, GTK_RESPONSE_OK, true},
  };
  auto shell = make_shell();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    std::optional<base::Result<bool>> answer;
    // ask returns at once; the answer arrives later through the callback.
    shell->ask({c.title, "続けますか？", MessageKind::warning, c.buttons, c.ok_label, c.cancel_label},
               [&](base::Result<bool> a) { answer = std::move(a); });
    GtkWidget* dialog = nullptr;
    std::string id;
    ASSERT_TRUE(pump_until([&] {
      auto shown = visible_dialogs();
      dialog = shown.count(c.title) ? shown[c.title] : nullptr;
      // The id is looked up only once the dialog is mapped, so xdotool can focus it.
      if (dialog && gtk_widget_get_mapped(dialog)) id = dialog_window_id(c.title);
      return !id.empty();
    }));
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), c.opens_on);
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(dialog)), button);
    EXPECT_EQ(gtk_window_get_default_widget(GTK_WINDOW(dialog)), button);

    std::atomic<bool> sent = false;
    std::thread keys([&] {
      testing::run_tool({"xdotool", "windowfocus", "--sync", id, "key", "--clearmodifiers", "Return"});
      sent = true;
    });
    // keys is joined after the wait, so the loop turns while xdotool runs.
    const bool answered = pump_until([&] { return sent && answer.has_value(); });
    keys.join();
    ASSERT_TRUE(answered);
    ASSERT_TRUE(*answer);
    EXPECT_EQ(**answer, c.return_answers);
  }
}

// The desktop's notification service through the same bounded call the
// program without windows uses, from a worker as the commands call it.
GtkShellOptions with_notifier(GtkShellOptions options = {}) {
  // Uses the platform notification call with the fixed app name and the notification's title and
  // body.
  options.notifier = [](const Notification& n) {
    return platform::notifications::show("Quellon", n.title, n.body);
  };
  return options;
}

base::Status<> notify_from_worker(GtkShell& shell, const Notification& n) {
  // get() blocks the calling thread without turning the GTK loop, so the worker's notify must
  // finish on its own.
  return std::async(std::launch::async, [&] { return shell.notify(n); }).get();
}

TEST_F(GtkShellTest, NotificationsNeedTheDesktopsNotificationService) {
  auto shell = make_shell(with_notifier());
  auto without = notify_from_worker(*shell, {"議事録が完成しました", "定例会議"});
  // No notification service is running on the session's bus yet, so the call fails.
  EXPECT_FALSE(without);
  session_->start_companion({"/usr/lib/notification-daemon/notification-daemon"});
  // Polled for up to 10 s, since the daemon needs time to start and take its bus name.
  bool shown = pump_until([&] { return notify_from_worker(*shell, {"議事録が完成しました", "定例会議"}).ok(); }, 10s);
  EXPECT_TRUE(shown);
}

// A server that takes the call and never answers: a worker's call ends with
// the call's bound, and one made on the main thread leaves at once, so the
// windows go on meanwhile.
TEST_F(GtkShellTest, ASilentNotificationServerHoldsNeitherTheWindowsNorTheCaller) {
  // A fake server on the session's bus that accepts calls and never answers them.
  platform::testing::FakeNotifications server(session_->bus_address(), platform::testing::FakeNotifications::Mode::silent);
  ASSERT_TRUE(server.owns_name());
  auto shell = make_shell(with_notifier());
  ASSERT_TRUE(shell->create_window(window_options("main")));
  ASSERT_TRUE(wait_for_js(*shell, "main", "window.ready"));
  // On the main thread: handed on at once.
  EXPECT_TRUE(shell->notify({"議事録が完成しました", "定例会議"}));
  EXPECT_TRUE(pump_until([&] { return server.calls() >= 1; }, 10s));
  // The page still answers while the server holds that call.
  EXPECT_EQ(eval(*shell, "main", "1 + 1"), Json(2));
  auto worker = std::async(std::launch::async, [&] { return shell->notify({"議事録が完成しました", "定例会議"}); });
  // The worker's call ends on its own bound; 20 s is only the test's ceiling.
  ASSERT_TRUE(pump_until([&] { return worker.wait_for(0s) == std::future_status::ready; }, 20s));
  EXPECT_FALSE(worker.get());
  // A silent server never shows anything.
  EXPECT_TRUE(server.shown().empty());
}

// Questions asked without waiting: the asking thread goes on at once, the
// windows too, and each asker hears the answer given to its own dialog.
TEST_F(GtkShellTest, AskedDialogsHoldNoThreadAndEachAskerHearsItsAnswer) {
  auto shell = make_shell();
  ASSERT_TRUE(shell->create_window(window_options("main")));
  ASSERT_TRUE(wait_for_js(*shell, "main", "window.ready"));
  // More questions than the machine has hardware threads, and at least 4; for example 10 on 8
  // threads.
  const int questions = static_cast<int>(std::max(2u, std::thread::hardware_concurrency())) + 2;
  std::mutex mutex;
  std::map<int, base::Result<bool>> answers;
  auto asking = std::async(std::launch::async, [&] {
    for (int i = 0; i < questions; ++i) {
      shell->ask({"質問 " + std::to_string(i), "続けますか？", MessageKind::info, MessageButtons::ok_cancel},
                 [&, i](base::Result<bool> answer) {
                   std::lock_guard lock(mutex);
                   answers.emplace(i, std::move(answer));
                 });
    }
  });
  // All asks return within the limit without any dialog being answered.
  ASSERT_EQ(asking.wait_for(base::testing::wait_limit), std::future_status::ready);
  // Every dialog is on the screen, and the page still answers.
  std::map<int, GtkWidget*> dialogs;
  ASSERT_TRUE(pump_until([&] {
    dialogs.clear();
    for (const auto& [title, dialog] : visible_dialogs()) {
      // The number after "質問 " in the title is the asker's index i.
      if (title.rfind("質問 ", 0) == 0) dialogs[std::stoi(title.substr(std::string("質問 ").size()))] = dialog;
    }
    return static_cast<int>(dialogs.size()) == questions;
  }));
  EXPECT_EQ(eval(*shell, "main", "1 + 1"), Json(2));
  {
    std::lock_guard lock(mutex);
    // No answer exists before the user acts.
    EXPECT_TRUE(answers.empty());
  }
  // The user's choices: OK for every third, Cancel or closing for the rest.
  for (auto& [i, dialog] : dialogs) {
    // i % 3 is 0 for OK, which answers true; 1 for Cancel and 2 for destroying the dialog, both of
    // which answer false.
    if (i % 3 == 0) {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    } else if (i % 3 == 1) {
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    } else {
      gtk_widget_destroy(dialog);
    }
  }
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(mutex);
    return static_cast<int>(answers.size()) == questions;
  }));
  std::lock_guard lock(mutex);
  for (const auto& [i, answer] : answers) {
    // Even a dialog destroyed without a response yields a successful answer.
    ASSERT_TRUE(answer.ok()) << i;
    EXPECT_EQ(*answer, i % 3 == 0) << i;
  }
}

TEST_F(GtkShellTest, TheBuiltUiStartsUnderThePolicy) {
  GtkShellOptions options;
  // The real built UI instead of the test page. Every command is refused, so only the startup
  // under the policy is checked.
  options.ui = embedded_ui_source();
  std::vector<std::string> commands;
  options.ipc = [&](const std::string&, const std::string&, const std::string& command, Json, IpcReply reply) {
    commands.push_back(command);
    reply(false, Json("not in this test"));
  };
  auto shell = make_shell(std::move(options));
  ASSERT_TRUE(shell->create_window(window_options("main")));
  // The root element gaining children means the UI's scripts ran and rendered.
  EXPECT_TRUE(wait_for_js(*shell, "main", "document.getElementById('root') && "
                                          "document.getElementById('root').childElementCount > 0"));
  EXPECT_EQ(eval(*shell, "main", "document.title"), Json("Quellon"));
}


TEST_F(GtkShellTest, TheBuiltUisMainWindowShowsTheFrame) {
  GtkShellOptions options;
  options.ui = embedded_ui_source();
  options.ipc = [](const std::string&, const std::string&, const std::string& command, Json, IpcReply reply) {
    // Enough data for the frame to render a folder name; any other command is refused.
    if (command == "load_meetings") return reply(true, Json::parse(R"([{"id":"1","folderId":"f1","date":"2026-12-01"}])"));
    if (command == "load_folders") return reply(true, Json::parse(R"([{"id":"f1","name":"営業チーム定例"}])"));
    if (command == "load_settings") return reply(true, Json::object());
    if (command == "get_data_dir") return reply(true, Json("/tmp"));
    reply(false, Json("not in this test"));
  };
  auto shell = make_shell(std::move(options));
  WindowOptions main = window_options("main");
  main.width = 960;
  main.height = 680;
  ASSERT_TRUE(shell->create_window(main));
  ASSERT_TRUE(wait_for_js(*shell, "main", "document.querySelector('[data-testid=\"app-frame\"] nav')"));
  ASSERT_TRUE(wait_for_js(*shell, "main", "document.querySelector('nav').textContent.includes('営業チーム定例')"));
  EXPECT_EQ(eval(*shell, "main", "document.querySelector('.app-titlebar__name').textContent"), Json("Quellon"));
  // Laid out and styled: the sidebar has its width and the frame fills the window.
  EXPECT_EQ(eval(*shell, "main", "Math.round(document.querySelector('nav').getBoundingClientRect().width)"), Json(240));
  // Compared with the page's own innerHeight, so the frame fills the window's height.
  EXPECT_EQ(eval(*shell, "main", "Math.round(document.querySelector('[data-testid=\"app-frame\"]').getBoundingClientRect().height)"),
            eval(*shell, "main", "window.innerHeight"));
}

TEST_F(GtkShellTest, ControlQInTheMainWindowReachesTheMenuHandler) {
  auto shell = make_shell();
  ASSERT_TRUE(shell->create_window(window_options("main")));
  ASSERT_TRUE(wait_for_js(*shell, "main", "window.ready"));
  std::vector<std::string> chosen;
  AppMenu menu;
  // <Primary> is Control on X11, so ctrl+q should trigger this item.
  menu.submenus.push_back({"Quellon", {MenuItem{MenuRole::custom, "app_quit", "Quellon を終了", "<Primary>q"}}});
  ASSERT_TRUE(shell->set_app_menu(menu, [&](const std::string& id) { chosen.push_back(id); }));

  const std::string id = testing::run_tool({"xdotool", "search", "--onlyvisible", "--name", "^quellon-test-main$"});
  ASSERT_FALSE(id.empty());
  const std::string window = id.substr(0, id.find('\n'));
  // Focus is moved and synced first, so the key lands in the main window.
  testing::run_tool({"xdotool", "windowfocus", "--sync", window});
  testing::run_tool({"xdotool", "key", "--window", window, "--clearmodifiers", "ctrl+q"});
  EXPECT_TRUE(pump_until([&] { return !chosen.empty(); }));
  EXPECT_EQ(chosen, std::vector<std::string>{"app_quit"});
}

// The web processes (by their program's name) among this process's
// descendants, a sandbox's launcher in between or not.
std::set<int> own_web_processes() {
  std::map<int, int> parent;
  std::map<int, std::string> program;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Skips entries such as "self" that are not process ids.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const int pid = std::stoi(name);
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process that exited between listing and reading is skipped.
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    int ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
    std::ifstream cmdline(entry.path() / "cmdline");
    // The first NUL-separated field of cmdline is the program path. It is empty for kernel
    // threads.
    std::getline(cmdline, program[pid], '\0');
  }
  std::set<int> out;
  const int self = ::getpid();
  for (const auto& [pid, exe] : program) {
    if (fs::path(exe).filename() != "WebKitWebProcess") continue;
    // Walks up at most 16 parents. An unknown pid reads as 0 and ends the walk, as does reaching
    // pid 1. For example, a web process started by a launcher that this process started is found
    // on the second hop.
    for (int p = parent[pid], hops = 0; p > 1 && hops < 16; p = parent[p], ++hops) {
      if (p == self) {
        out.insert(pid);
        break;
      }
    }
  }
  return out;
}

TEST_F(GtkShellTest, AllWindowsShareOneWebProcess) {
  // Web processes left over from earlier cases in this process are excluded.
  const std::set<int> before = own_web_processes();
  auto shell = make_shell();
  for (const char* label : {"main", "mini-recording", "meeting-prompt"}) {
    ASSERT_TRUE(shell->create_window(window_options(label)));
  }
  for (const char* label : {"main", "mini-recording", "meeting-prompt"}) {
    ASSERT_TRUE(wait_for_js(*shell, label, "window.ready"));
  }
  std::set<int> started;
  for (int pid : own_web_processes())
    if (!before.count(pid)) started.insert(pid);
  // Three windows, one new web process.
  EXPECT_EQ(started.size(), 1u);
  // A window made after the first one is gone still finds its process.
  ASSERT_TRUE(shell->destroy_window("main"));
  ASSERT_TRUE(shell->create_window(window_options("main")));
  ASSERT_TRUE(wait_for_js(*shell, "main", "window.ready"));
  started.clear();
  for (int pid : own_web_processes())
    if (!before.count(pid)) started.insert(pid);
  EXPECT_EQ(started.size(), 1u);
}

TEST_F(GtkShellTest, AnswersWrittenAsTextArriveAsValues) {
  auto shell = make_shell();
  // A large answer (text of its own) with the separators at its ends too.
  constexpr int large_items = 20000;
  std::string large = "[\"\xE2\x80\xA9\"";
  for (int i = 1; i < large_items; ++i) large += fmt::format(",\"議事録{}\xE2\x80\xA8\"", i);
  large += "]";
  // Well over four times the heap limit, so the answer is a large text rather than a small one.
  ASSERT_GT(large.size(), base::LargeText::heap_limit * 4);
  shell->set_ipc_handler([&](const std::string&, const std::string&, const std::string& command, Json, IpcReply reply) {
    // The line separators inside a string must not end the script early.
    if (command == "listed")
      reply.text(true, base::LargeText(std::string("[{\"title\":\"定例\xE2\x80\xA8会議\",\"n\":1},{\"n\":2}]")));
    if (command == "refused") reply.text(false, base::LargeText(std::string("\"読み込めませんでした\"")));
    if (command == "large") {
      base::LargeText text;
      text += large;
      reply.text(true, std::move(text));
    }
  });
  ASSERT_TRUE(shell->create_window(window_options("main")));
  ASSERT_TRUE(wait_for_js(*shell, "main", "window.ready"));
  eval(*shell, "main", "call('listed', {}); call('refused', {}); call('large', {}); 0");
  ASSERT_TRUE(wait_for_js(*shell, "main", "window.results.length === 3"));
  EXPECT_EQ(plain(eval(*shell, "main", "window.results.slice(0, 2)")), nlohmann::json::parse(R"([
    {"cmd":"listed","ok":true,"value":[{"title":"定例\u2028会議","n":1},{"n":2}]},
    {"cmd":"refused","ok":false,"value":"読み込めませんでした"}])"));
  // Compared as serialized text after both sides are parsed, so key order does not matter.
  EXPECT_SAME_TEXT(plain(eval(*shell, "main", "window.results[2].value")).dump(), nlohmann::json::parse(large).dump());
}

// Arguments are read with the bridge's nesting limit: a deep but sane call
// reaches its command, a pathological one is answered with the reason.
TEST_F(GtkShellTest, OverDeepArgumentsAreRefusedWithAnAnswer) {
  std::atomic<int> handled{0};
  auto shell = make_shell();
  shell->set_ipc_handler([&](const std::string&, const std::string&, const std::string&, Json, IpcReply reply) {
    ++handled;
    reply(true, Json("ok"));
  });
  ASSERT_TRUE(shell->create_window(window_options("main")));
  ASSERT_TRUE(wait_for_js(*shell, "main", "window.ready"));
  // nest(n) wraps 0 in n arrays. A depth of 400 passes; 5000 exceeds the nesting limit.
  eval(*shell, "main",
       "const nest = (n) => { let v = 0; for (let i = 0; i < n; i++) v = [v]; return v; };"
       "call('deep', {v: nest(400)}); call('deeper', {v: nest(5000)}); 0");
  ASSERT_TRUE(wait_for_js(*shell, "main", "window.results.length === 2")) << eval(*shell, "main", "window.results");
  Json results = eval(*shell, "main", "window.results");
  EXPECT_EQ(results[0]["ok"], Json(true));
  EXPECT_EQ(results[1]["ok"], Json(false));
  // The refusal's value starts with "invalid arguments: ", followed by the reason.
  EXPECT_EQ(results[1]["value"].get<std::string>().rfind("invalid arguments: ", 0), 0u) << results[1];
  // Only the deep call reached the handler; the deeper one was answered by the shell.
  EXPECT_EQ(handled.load(), 1);
}

}  // namespace
}  // namespace shell
