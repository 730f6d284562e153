// The loopback bridge over real sockets on 127.0.0.1, with the application
// running in-process.
#include <sys/stat.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/test_events.hpp"
#include "app/test_http.hpp"
#include "app/test_running.hpp"
#include "base/log.hpp"
#include "shell/bridge.hpp"
#include "shell/headless.hpp"

namespace app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::EventClient;
using testing::Headers;
using testing::hello;
using testing::http_request;
using testing::ipc_headers;
using testing::post_head;
using testing::Raw;

struct Bridge : ::testing::Test {
  base::testing::TempDir ui;
  std::unique_ptr<testing::Running> r;

  void SetUp() override {
    base::testing::write(ui / "dist" / "index.html", "<!doctype html><title>Quellon</title>");
    base::testing::write(ui / "dist" / "assets" / "app.js", "console.log(1)");
    base::testing::write(ui / "private.txt", "not served");
    r = std::make_unique<testing::Running>(ui / "dist");
    ASSERT_TRUE(r->start());
  }
  void TearDown() override {
    if (r) {
      EXPECT_EQ(r->stop(), 0);
    }
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(r->port); }
  testing::HttpReply ipc(const std::string& command, const std::string& body, const std::string& window = "main") {
    return http_request(r->port, "POST", "/ipc/" + command, ipc_headers(r->port, r->secret, window), body);
  }
  void open_window(const std::string& label) {
    ASSERT_TRUE(r->app.shell().create_window({.label = label}).ok());
  }
  // Whether the hello of a page of `label` was taken: it receives events.
  bool joined(const std::string& label) {
    return base::testing::eventually([&] { return r->app.shell().has_sink(label); });
  }
};

TEST_F(Bridge, RefusesCallsWithoutTheRightSecretHostOrOrigin) {
  const std::string port = std::to_string(r->port);
  const std::string ok_host = "127.0.0.1:" + port;
  struct Case {
    Headers headers;
    int status;
  };
  const Case cases[] = {
      {{{"Host", ok_host}, {"X-Quellon-Secret", r->secret}, {"X-Quellon-Window", "main"}}, 200},
      {{{"Host", "localhost:" + port}, {"X-Quellon-Secret", r->secret}, {"X-Quellon-Window", "main"}}, 200},
      {{{"Host", ok_host}, {"Origin", "http://localhost:" + port}, {"X-Quellon-Secret", r->secret}, {"X-Quellon-Window", "main"}}, 200},
      {{{"Host", ok_host}, {"X-Quellon-Window", "main"}}, 403},
      {{{"Host", ok_host}, {"X-Quellon-Secret", std::string(64, '0')}, {"X-Quellon-Window", "main"}}, 403},
      {{{"Host", ok_host}, {"X-Quellon-Secret", r->secret.substr(1)}, {"X-Quellon-Window", "main"}}, 403},
      {{{"Host", ok_host}, {"Origin", "http://evil.example"}, {"X-Quellon-Secret", r->secret}, {"X-Quellon-Window", "main"}}, 403},
      {{{"Host", ok_host}, {"Origin", "null"}, {"X-Quellon-Secret", r->secret}, {"X-Quellon-Window", "main"}}, 403},
      {{{"Host", "evil.example:" + port}, {"X-Quellon-Secret", r->secret}, {"X-Quellon-Window", "main"}}, 403},
      {{{"X-Quellon-Secret", r->secret}, {"X-Quellon-Window", "main"}}, 403},
      {{{"Host", ok_host}, {"X-Quellon-Secret", r->secret}}, 403},
      {{{"Host", ok_host}, {"X-Quellon-Secret", r->secret}, {"X-Quellon-Window", "intruder"}}, 403},
      // A label of ours whose window does not exist cannot be claimed either.
      {{{"Host", ok_host}, {"X-Quellon-Secret", r->secret}, {"X-Quellon-Window", "mini-recording"}}, 403},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto reply = http_request(r->port, "POST", "/ipc/get_data_dir", cases[i].headers, "");
    EXPECT_EQ(reply.status, cases[i].status) << "case " << i;
    for (const auto& [name, value] : reply.headers) EXPECT_EQ(name.rfind("access-control-", 0), std::string::npos);
  }
}

TEST_F(Bridge, AnswersWithTheStatusOfEachOutcome) {
  auto ok = ipc("get_data_dir", "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.headers["content-type"], "application/json");
  EXPECT_EQ(ok.body, base::json::dump_compact(base::json::Ordered((r->dir / "data").string())));

  auto bad = ipc("set_processing_count", R"({"count":1.5})");
  EXPECT_EQ(bad.status, 400);
  auto text = base::json::parse(bad.body);
  ASSERT_TRUE(text && text->is_string()) << bad.body;
  EXPECT_NE(text->get<std::string>().find("`count`"), std::string::npos);
  EXPECT_NE(text->get<std::string>().find("`set_processing_count`"), std::string::npos);

  auto missing = ipc("Get_data_dir", "{}");
  EXPECT_EQ(missing.status, 404);
  auto message = base::json::parse(missing.body);
  ASSERT_TRUE(message && message->is_string());
  EXPECT_NE(message->get<std::string>().find("Get_data_dir"), std::string::npos);

  // A body's own failure: its message text as a JSON string.
  auto failed = ipc("record_app_event", R"({"kind":"not a kind!"})");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, R"("invalid kind")");

  EXPECT_EQ(ipc("get_data_dir", "[1]").status, 400);
  EXPECT_EQ(ipc("get_data_dir", "{").status, 400);
  EXPECT_EQ(ipc("set_processing_count", R"({"count":2,"extra":true})").body, "null");
  EXPECT_EQ(r->app.app_state()->processing_count.load(), 2u);
}

TEST_F(Bridge, AWindowsForbiddenShellCommandIsRefused) {
  open_window("dictation-overlay");
  open_window("mini-recording");
  auto overlay = ipc("plugin%3Adialog%7Cask", R"({"message":"q"})", "dictation-overlay");
  EXPECT_EQ(overlay.status, 403);
  EXPECT_EQ(ipc("plugin%3Awindow%7Chide", "{}", "main").status, 403);
  EXPECT_TRUE(r->app.shell().window("main")->visible);
  // Program commands stay open to every window.
  EXPECT_EQ(ipc("get_data_dir", "{}", "dictation-overlay").status, 200);
  // The recording bar may hide itself.
  EXPECT_EQ(ipc("plugin%3Awindow%7Chide", "{}", "mini-recording").status, 200);
  EXPECT_FALSE(r->app.shell().window("mini-recording")->visible);
  EXPECT_TRUE(r->app.shell().window("main")->visible);
}

TEST_F(Bridge, TestControlsDriveDialogsAndShowWindowsAndTheJournal) {
  auto queued = http_request(r->port, "POST", "/test/dialog-answers", ipc_headers(r->port, r->secret),
                             R"([true, ["/tmp/a.wav"]])");
  EXPECT_EQ(queued.status, 200);
  EXPECT_EQ(ipc("plugin:dialog|ask", R"({"message":"削除しますか？"})").body, "true");
  EXPECT_EQ(ipc("plugin:dialog|open", R"({"filters":[{"name":"audio","extensions":["wav"]}]})").body,
            R"("/tmp/a.wav")");
  EXPECT_EQ(ipc("plugin:dialog|confirm", R"({"message":"empty queue"})").body, "false");
  ipc("get_data_dir", R"({"token":"abc","nested":{"password":"pw"},"plain":"v"})");

  auto windows = http_request(r->port, "GET", "/test/windows", ipc_headers(r->port, r->secret));
  EXPECT_EQ(windows.status, 200);
  auto list = base::json::parse(windows.body);
  ASSERT_TRUE(list && list->is_array() && list->size() == 1) << windows.body;
  EXPECT_EQ((*list)[0]["label"], "main");
  EXPECT_EQ((*list)[0]["width"], 960);
  EXPECT_EQ((*list)[0]["visible"], true);

  auto journal = http_request(r->port, "GET", "/test/journal", ipc_headers(r->port, r->secret));
  EXPECT_EQ(journal.status, 200);
  EXPECT_EQ(journal.body.find("abc"), std::string::npos);
  EXPECT_EQ(journal.body.find("\"pw\""), std::string::npos);
  auto entries = base::json::parse(journal.body);
  ASSERT_TRUE(entries && entries->size() == 4) << journal.body;
  EXPECT_EQ((*entries)[3]["args"]["token"], "[redacted]");
  EXPECT_EQ((*entries)[3]["args"]["plain"], "v");
  EXPECT_EQ((*entries)[0]["command"], "plugin:dialog|ask");

  Headers no_secret = {{"Host", host()}};
  EXPECT_EQ(http_request(r->port, "GET", "/test/journal", no_secret).status, 403);
}

TEST_F(Bridge, ServesTheUiFolderOnlyWithAStrictPolicyOnTheDocument) {
  Headers plain = {{"Host", host()}};
  auto index = http_request(r->port, "GET", "/?window=main", plain);
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(index.headers["content-security-policy"], shell::content_security_policy(r->port));
  auto script = http_request(r->port, "GET", "/assets/app.js", plain);
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, "console.log(1)");
  EXPECT_EQ(script.headers.count("content-security-policy"), 0u);
  for (const char* path : {"/../private.txt", "/%2e%2e/private.txt", "/assets/../../private.txt", "/nope.js"})
    EXPECT_EQ(http_request(r->port, "GET", path, plain).status, 404) << path;
  EXPECT_EQ(http_request(r->port, "GET", "/", {{"Host", "evil.example"}}).status, 403);
}

// The bridge's own end of the connection `client` (in this process): the
// socket whose address is the client's peer and whose peer is the client;
// -1 when there is none.
int accepted_end(int client) {
  sockaddr_in mine{}, theirs{};
  socklen_t length = sizeof mine;
  if (::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &length) != 0) return -1;
  length = sizeof theirs;
  if (::getpeername(client, reinterpret_cast<sockaddr*>(&theirs), &length) != 0) return -1;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) continue;
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    if (local.sin_port == theirs.sin_port && local.sin_addr.s_addr == theirs.sin_addr.s_addr &&
        peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr)
      return fd;
  }
  return -1;
}

// Whether the socket `fd` sends what it is given at once (TCP_NODELAY),
// rather than holding a small piece until the last is acknowledged.
bool sends_at_once(int fd) {
  int on = 0;
  socklen_t length = sizeof on;
  return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &length) == 0 && on != 0;
}

// An answer written in pieces (a file's headers, then its body) on a kept
// connection would otherwise wait for the client's delayed acknowledgement.
TEST_F(Bridge, EveryAcceptedSocketSendsAtOnce) {
  Raw kept(r->port);
  kept.send("GET /assets/app.js HTTP/1.1\r\nHost: " + host() + "\r\n\r\n");
  std::string reply;
  ASSERT_TRUE(base::testing::eventually([&] {
    reply += kept.read_for(10ms);
    return reply.find("console.log(1)") != std::string::npos;
  })) << reply;
  const int http_end = accepted_end(kept.fd);
  ASSERT_GE(http_end, 0);
  EXPECT_TRUE(sends_at_once(http_end)) << "a page's HTTP connection";

  EventClient page;
  ASSERT_TRUE(page.join(r->port, r->secret, "main"));
  const int event_end = accepted_end(page.ws.next_layer().native_handle());
  ASSERT_GE(event_end, 0);
  EXPECT_TRUE(sends_at_once(event_end)) << "a page's event socket";
}

// A WebSocket client on /events.


TEST_F(Bridge, EventsFlowBothWaysWithinEachWindowsPermissions) {
  open_window("mini-recording");
  open_window("dictation-overlay");
  EventClient main, mini, overlay;
  ASSERT_FALSE(main.connect(r->port));
  ASSERT_FALSE(mini.connect(r->port));
  ASSERT_FALSE(overlay.connect(r->port, "http://127.0.0.1:" + std::to_string(r->port)));
  main.send(hello(r->secret, "main"));
  mini.send(hello(r->secret, "mini-recording"));
  overlay.send(hello(r->secret, "dictation-overlay"));
  // Each hello taken is answered before anything else reaches the page.
  for (auto* page : {&main, &mini, &overlay}) ASSERT_EQ(page->next(), testing::welcome);
  ASSERT_TRUE(testing::subscribed(r->port, r->secret, {"main", "mini-recording", "dictation-overlay"}));

  // Backend to every window, then to one window.
  EXPECT_EQ(http_request(r->port, "POST", "/test/emit", ipc_headers(r->port, r->secret),
                         R"({"event":"recording-state","payload":{"recording":true}})").status, 200);
  EXPECT_EQ(main.next(), R"({"event":"recording-state","payload":{"recording":true}})");
  EXPECT_EQ(mini.next(), R"({"event":"recording-state","payload":{"recording":true}})");
  EXPECT_EQ(overlay.next(), R"({"event":"recording-state","payload":{"recording":true}})");
  http_request(r->port, "POST", "/test/emit", ipc_headers(r->port, r->secret),
               R"({"event":"dictation-overlay","payload":"listening","to":"dictation-overlay"})");
  EXPECT_EQ(overlay.next(), R"({"event":"dictation-overlay","payload":"listening"})");

  // Window to window: the overlay may not emit; the recording bar may.
  overlay.send(R"({"emit":"tray-action","payload":"quit","to":"main"})");
  mini.send(R"({"emit":"mini-stop-clicked","payload":null,"to":"main"})");
  EXPECT_EQ(main.next(), R"({"event":"mini-stop-clicked","payload":null})");
  // A marker from the backend shows what else arrived before it: nothing.
  http_request(r->port, "POST", "/test/emit", ipc_headers(r->port, r->secret), R"({"event":"marker"})");
  EXPECT_EQ(main.next(), R"({"event":"marker","payload":null})");
  EXPECT_EQ(mini.next(), R"({"event":"marker","payload":null})");  // the click went to main only

  // Backend listeners hear window events too.
  base::Channel<std::string> heard;
  r->app.shell().listen("mini-num-speakers-changed",
                        [&](const std::string&, const shell::Json& p) { heard.send(p.dump()); });
  mini.send(R"({"emit":"mini-num-speakers-changed","payload":3})");
  EXPECT_EQ(heard.recv_for(base::testing::wait_limit), "3");
}

// The shell's own events (its dialogs and notices shown in the page) come
// from the backend only; the names the pages send each other still go through.
TEST_F(Bridge, PagesCannotForgeTheShellsOwnEvents) {
  open_window("mini-recording");
  open_window("meeting-prompt");
  EventClient main, mini;
  ASSERT_TRUE(main.join(r->port, r->secret, "main"));
  ASSERT_TRUE(mini.join(r->port, r->secret, "mini-recording"));
  auto marker = [&] {
    http_request(r->port, "POST", "/test/emit", ipc_headers(r->port, r->secret), R"({"event":"marker"})");
  };
  ASSERT_TRUE(joined("main"));
  ASSERT_TRUE(joined("mini-recording"));

  struct Case {
    const char* window;
    const char* command;
    const char* event;
    int status;
  };
  const Case cases[] = {
      {"main", "plugin%3Aevent%7Cemit_to", "shell-dialog", 403},
      {"main", "plugin%3Aevent%7Cemit", "shell-dialog", 403},
      {"main", "plugin%3Aevent%7Cemit_to", "shell-notification", 403},
      {"meeting-prompt", "plugin%3Aevent%7Cemit_to", "shell-dialog-closed", 403},
      {"mini-recording", "plugin%3Aevent%7Cemit", "shell-anything-else", 403},
      {"meeting-prompt", "plugin%3Aevent%7Cemit_to", "tray-action", 200},
      {"mini-recording", "plugin%3Aevent%7Cemit_to", "mini-stop-clicked", 200},
      {"mini-recording", "plugin%3Aevent%7Cemit_to", "mini-capture-taken", 200},
      {"mini-recording", "plugin%3Aevent%7Cemit_to", "mini-num-speakers-changed", 200},
  };
  std::vector<std::string> delivered;
  for (const auto& c : cases) {
    const std::string body = fmt::format(
        R"({{"target":"main","event":"{}","payload":{{"id":1,"kind":"message","message":"偽の確認"}}}})", c.event);
    auto reply = ipc(c.command, body, c.window);
    EXPECT_EQ(reply.status, c.status) << c.window << " " << c.event << " " << reply.body;
    if (c.status == 200) delivered.push_back(c.event);
  }
  // The event socket drops them the same way.
  mini.send(R"({"emit":"shell-notification","payload":{"title":"偽"},"to":"main"})");
  mini.send(R"({"emit":"shell-dialog","payload":{"id":2}})");
  mini.send(R"({"emit":"mini-stop-clicked","payload":null,"to":"main"})");
  delivered.push_back("mini-stop-clicked");
  // As many events as were let through, then a marker from the backend: a
  // forged one among them shows as one out of place.
  std::vector<std::string> seen;
  auto read_one = [&] {
    auto text = main.next();
    auto message = base::json::parse(text);
    if (text.empty() || !message) return false;
    seen.push_back((*message)["event"].get<std::string>());
    return true;
  };
  while (seen.size() < delivered.size() && read_one()) {
  }
  marker();
  while ((seen.empty() || seen.back() != "marker") && read_one()) {
  }
  delivered.push_back("marker");
  EXPECT_EQ(seen, delivered);
}

// The close names the refusal as a call's 403 would, so a page can tell a
// secret that is no longer taken from a window that is not open.
TEST_F(Bridge, EventSocketRefusesAWrongSecretAnUnknownLabelAndAForeignOrigin) {
  struct Case {
    std::string hello;
    const char* reason;
  };
  const Case cases[] = {
      {hello(std::string(64, 'f'), "main"), "missing or wrong secret"},
      {R"({"window":"main"})", "missing or wrong secret"},
      {"not json", "missing or wrong secret"},
      {hello(r->secret, "intruder"), "unknown window"},
      {hello(r->secret, "meeting-prompt"), "unknown window"},
      {R"({"secret":")" + r->secret + R"("})", "unknown window"},
      {R"({"secret":")" + r->secret + R"(","window":"main"})", "the hello names no page"},
      {R"({"secret":")" + r->secret + R"(","window":"main","page":""})", "the hello names no page"},
      {R"({"secret":")" + r->secret + R"(","window":"main","page":7,"take":true})", "the hello names no page"},
      {hello(r->secret, "main", std::string(129, 'p')), "the hello names no page"},
  };
  for (const auto& c : cases) {
    EventClient client;
    ASSERT_FALSE(client.connect(r->port));
    client.send(c.hello);
    // Closed with no welcome: the page knows to send nothing more.
    EXPECT_EQ(client.next(), "");
    EXPECT_EQ(client.ws.reason().code, websocket::close_code::policy_error) << c.hello;
    EXPECT_EQ(client.ws.reason().reason, c.reason) << c.hello;
  }
  EventClient foreign;
  EXPECT_TRUE(foreign.connect(r->port, "http://evil.example"));
}

// A page's call over its event socket is answered by its id with the status
// and the text POST /ipc/ gives the same call, whichever window asks, and the
// journal keeps it as it keeps a posted one.
TEST_F(Bridge, CallsOnTheEventSocketAnswerAsPostedCallsDo) {
  open_window("dictation-overlay");
  std::string over_deep = "{}";
  for (int i = 0; i < 600; ++i) over_deep = R"({"x":)" + over_deep + "}";
  struct Case {
    std::string window, command, args;
    bool carried;  // reaches the application (the journal keeps it)
  };
  const Case cases[] = {
      {"main", "get_data_dir", "{}", true},
      {"main", "get_data_dir", "", true},
      {"main", "set_processing_count", R"({"count":1.5})", true},
      {"main", "record_app_event", R"({"kind":"not a kind!"})", true},
      {"main", "Get_data_dir", "{}", true},
      {"main", "plugin:window|hide", "{}", true},
      {"dictation-overlay", "plugin:dialog|ask", R"({"message":"q"})", true},
      {"dictation-overlay", "get_data_dir", "{}", true},
      {"main", "get_data_dir", "[1]", false},
      {"main", "get_data_dir", "{", false},
      {"main", "get_data_dir", over_deep, false},
  };
  std::map<std::string, EventClient> pages;
  for (const char* window : {"main", "dictation-overlay"}) ASSERT_TRUE(pages[window].join(r->port, r->secret, window));
  std::map<std::string, std::size_t> asked;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    pages[cases[i].window].send(testing::call_message(i + 1, cases[i].command, cases[i].args));
    ++asked[cases[i].window];
  }
  std::map<std::uint64_t, testing::SocketReply> answers;
  for (auto& [window, page] : pages) answers.merge(page.replies(asked[window]));
  ASSERT_EQ(answers.size(), std::size(cases));

  std::map<std::pair<std::string, int>, int> carried;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.window + " " + c.command + " " + c.args.substr(0, 40));
    auto posted = ipc(c.command, c.args, c.window);
    EXPECT_EQ(answers[i + 1].status, posted.status);
    EXPECT_EQ(base::json::dump_compact(answers[i + 1].value), posted.body);
    if (c.carried) carried[{c.command, posted.status}] += 2;
  }
  EXPECT_EQ(answers[1].value, (r->dir / "data").string());
  EXPECT_EQ(answers[6].status, 403);
  EXPECT_EQ(answers[11].value.get<std::string>().rfind("invalid arguments: ", 0), 0u) << answers[11].value;

  auto journal = base::json::parse(http_request(r->port, "GET", "/test/journal", ipc_headers(r->port, r->secret)).body);
  ASSERT_TRUE(journal && journal->is_array());
  std::map<std::pair<std::string, int>, int> journaled;
  for (const auto& entry : *journal)
    ++journaled[{entry["command"].get<std::string>(), entry["status"].get<int>()}];
  EXPECT_EQ(journaled, carried);
}

// Only a call with an id of its own can be answered: one without is dropped,
// one with a command that is not text is answered as an unknown name is,
// and the socket carries on either way.
TEST_F(Bridge, AMalformedCallOnTheEventSocketLeavesItOpen) {
  EventClient page;
  ASSERT_TRUE(page.join(r->port, r->secret, "main"));
  for (const char* unanswerable : {R"({"call":"one","cmd":"get_data_dir"})", R"({"call":-1,"cmd":"get_data_dir"})",
                                   R"({"call":1.5,"cmd":"get_data_dir"})", R"({"call":null,"cmd":"get_data_dir"})",
                                   "not json"})
    page.send(std::string(unanswerable) + "\n{}");
  page.send("{\"call\":2}\n{}");
  page.send("{\"call\":3,\"cmd\":[\"get_data_dir\"]}\n{}");
  page.send(testing::call_message(4, "get_data_dir"));
  auto answers = page.replies(3);
  ASSERT_EQ(answers.size(), 3u);
  for (std::uint64_t id : {2, 3}) {
    EXPECT_EQ(answers[id].status, 404) << id;
    EXPECT_EQ(answers[id].value, "malformed command name") << id;
  }
  EXPECT_EQ(answers[4].status, 200);
}

// A socket for calls only (the search worker's) hears no event, not even
// one sent to every window.
TEST_F(Bridge, ACallsOnlySocketHearsNoEvents) {
  EventClient page, worker;
  ASSERT_TRUE(page.join(r->port, r->secret, "main"));
  ASSERT_FALSE(worker.connect(r->port));
  worker.send(testing::calls_only_hello(r->secret, "main", page.page));
  ASSERT_TRUE(joined("main"));
  worker.send(testing::call_message(1, "get_data_dir"));
  ASSERT_EQ(worker.replies(1)[1].status, 200);

  auto emitted = http_request(r->port, "POST", "/test/emit", ipc_headers(r->port, r->secret), R"({"event":"marker"})");
  EXPECT_EQ(emitted.status, 200);
  EXPECT_EQ(page.next(), R"({"event":"marker","payload":null})");
  worker.send(testing::call_message(2, "get_data_dir"));
  auto next = base::json::parse(worker.next());
  ASSERT_TRUE(next) << "the worker's socket closed";
  EXPECT_EQ((*next)["reply"], 2) << *next;
}

// Reads until the bridge closes the socket, at the latest until `until`: its
// close code and reason, or {0, ""} when it was still open then.
std::pair<int, std::string> closed(EventClient& client, std::chrono::steady_clock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms || client.next(left).empty()) break;
  }
  const auto& reason = client.ws.reason().reason;
  return {static_cast<int>(client.ws.reason().code), std::string(reason.data(), reason.size())};
}

const std::pair<int, std::string> replaced{4001, "replaced by another page"};

// A window has one live page: the newest that takes it. The page it replaces
// loses its socket and its worker's, and may not come back on its own; pages
// of other windows and posted calls (scripts, no page) carry on.
TEST_F(Bridge, TheNewestPageThatTakesAWindowIsItsOnlyLivePage) {
  open_window("mini-recording");
  EventClient a, a_worker, mini;
  ASSERT_TRUE(a.join(r->port, r->secret, "main"));
  ASSERT_FALSE(a_worker.connect(r->port));
  a_worker.send(testing::calls_only_hello(r->secret, "main", a.page));
  ASSERT_TRUE(mini.join(r->port, r->secret, "mini-recording"));
  const auto began = std::chrono::steady_clock::now();
  for (auto* socket : {&a, &a_worker, &mini}) {
    socket->send(testing::call_message(1, "get_data_dir"));
    ASSERT_EQ(socket->replies(1)[1].status, 200);
  }
  // A replaced page's sockets close as the new page's hello is taken: as soon
  // as calls are answered here, not after a time-out.
  // Under the bridge's 10 s for a silent connection, which a socket left open
  // would be closed by instead.
  const auto at_once = base::testing::prompt_limit(std::chrono::steady_clock::now() - began, 8s);

  EventClient b;
  ASSERT_TRUE(b.join(r->port, r->secret, "main"));
  auto by = std::chrono::steady_clock::now() + at_once;
  EXPECT_EQ(closed(a, by), replaced);
  EXPECT_EQ(closed(a_worker, by), replaced);
  b.send(testing::call_message(1, "get_data_dir"));
  EXPECT_EQ(b.replies(1)[1].status, 200);
  mini.send(testing::call_message(2, "get_data_dir"));
  EXPECT_EQ(mini.replies(1)[2].status, 200);
  // What the program sends the window (the tray's choice) reaches the live page.
  EXPECT_EQ(http_request(r->port, "POST", "/test/emit", ipc_headers(r->port, r->secret),
                         R"({"event":"tray-action","payload":"stop","to":"main"})").status, 200);
  EXPECT_EQ(b.wait_for("tray-action"), "stop");

  // The replaced page coming back after a drop, and a worker of it, are
  // refused as replaced: only a page that takes the window gets it back.
  const std::string comebacks[] = {hello(r->secret, "main", a.page, false),
                                   testing::calls_only_hello(r->secret, "main", a.page)};
  for (const auto& comeback : comebacks) {
    SCOPED_TRACE(comeback);
    EventClient again;
    ASSERT_FALSE(again.connect(r->port));
    again.send(comeback);
    EXPECT_EQ(closed(again, std::chrono::steady_clock::now() + at_once), replaced);
  }
  // The live page coming back after a drop is let in, beside its socket.
  EventClient b_again;
  ASSERT_TRUE(b_again.join_as(r->port, r->secret, "main", b.page, false));
  b_again.send(testing::call_message(1, "get_data_dir"));
  EXPECT_EQ(b_again.replies(1)[1].status, 200);
  EXPECT_EQ(ipc("get_data_dir", "{}").status, 200);

  // A loaded again (its button) is a new page, which takes the window back.
  EventClient a_reloaded;
  ASSERT_TRUE(a_reloaded.join(r->port, r->secret, "main"));
  by = std::chrono::steady_clock::now() + at_once;
  EXPECT_EQ(closed(b, by), replaced);
  EXPECT_EQ(closed(b_again, by), replaced);
  a_reloaded.send(testing::call_message(1, "get_data_dir"));
  EXPECT_EQ(a_reloaded.replies(1)[1].status, 200);
  EXPECT_EQ(ipc("get_data_dir", "{}").status, 200);

  // The journal names the page of each call on a socket; a posted call has none.
  auto journal = base::json::parse(http_request(r->port, "GET", "/test/journal", ipc_headers(r->port, r->secret)).body);
  ASSERT_TRUE(journal && journal->is_array());
  std::vector<std::string> pages;
  for (const auto& entry : *journal)
    if (entry["command"] == "get_data_dir") pages.push_back(entry.value("page", std::string("(posted)")));
  const std::vector<std::string> expected{a.page, a.page, mini.page, b.page, mini.page,
                                          b.page, "(posted)", a_reloaded.page, "(posted)"};
  EXPECT_EQ(pages, expected);
}

// A page whose first hello (the one that takes) was lost with its first
// connection comes back without "take": while no page has taken the window it
// is let in as its live page, and a page that takes the window later
// replaces it as any other.
TEST_F(Bridge, AFirstPageWithoutTakeIsLetInUntilAPageTakesTheWindow) {
  EventClient first;
  ASSERT_TRUE(first.join_as(r->port, r->secret, "main", testing::new_page_id(), false));
  first.send(testing::call_message(1, "get_data_dir"));
  auto answered = first.replies(1);
  ASSERT_EQ(answered[1].status, 200) << "a first page without take was refused";
  EXPECT_EQ(http_request(r->port, "POST", "/test/emit", ipc_headers(r->port, r->secret),
                         R"({"event":"tray-action","payload":"stop","to":"main"})").status, 200);
  EXPECT_EQ(first.wait_for("tray-action"), "stop");

  EventClient taker;
  ASSERT_TRUE(taker.join(r->port, r->secret, "main"));
  EXPECT_EQ(closed(first, std::chrono::steady_clock::now() + base::testing::wait_limit), replaced);
  taker.send(testing::call_message(1, "get_data_dir"));
  EXPECT_EQ(taker.replies(1)[1].status, 200);
}

// A socket for calls only (a worker's) follows its page: a "take" in its
// hello takes nothing, whether it names a page never seen, one already
// replaced or the live page itself, so the live page keeps its socket, its
// events and its questions.
TEST_F(Bridge, ACallsOnlySocketNeverTakesTheWindow) {
  EventClient a, b;
  ASSERT_TRUE(a.join(r->port, r->secret, "main"));
  ASSERT_TRUE(b.join(r->port, r->secret, "main"));
  EXPECT_EQ(closed(a, std::chrono::steady_clock::now() + base::testing::wait_limit), replaced);
  const auto taking_worker = [&](const std::string& page) {
    return base::json::dump_compact(base::json::Ordered{
        {"secret", r->secret}, {"window", "main"}, {"page", page}, {"events", false}, {"take", true}});
  };
  struct Case {
    const char* what;
    std::string page;
    bool let_in;
  };
  const Case cases[] = {{"a page never seen", testing::new_page_id(), false},
                        {"the page already replaced", a.page, false},
                        {"the live page's own worker", b.page, true}};
  std::uint64_t call = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EventClient worker;
    ASSERT_FALSE(worker.connect(r->port));
    worker.send(taking_worker(c.page));
    worker.send(testing::call_message(1, "get_data_dir"));
    // A worker let in answers; one refused is closed before its call is taken.
    auto answered = worker.replies(1);
    if (c.let_in) {
      EXPECT_EQ(answered[1].status, 200);
    } else {
      ASSERT_TRUE(answered.empty()) << "a worker of another page was let in";
      EXPECT_EQ(closed(worker, std::chrono::steady_clock::now() + base::testing::wait_limit), replaced);
    }
    // The live page carries on: its calls are answered, the window's events reach it.
    b.send(testing::call_message(++call, "get_data_dir"));
    auto reply = b.replies(1);
    ASSERT_EQ(reply[call].status, 200) << "the live page lost its socket";
    EXPECT_EQ(http_request(r->port, "POST", "/test/emit", ipc_headers(r->port, r->secret),
                           R"({"event":"tray-action","payload":"stop","to":"main"})").status, 200);
    EXPECT_EQ(b.wait_for("tray-action"), "stop");
  }
}

// A question the program asks of the window waits through a takeover: the
// new page finds it and answers it, and the asker hears that answer.
TEST_F(Bridge, AQuestionForTheWindowWaitsForThePageThatTakesItOver) {
  EventClient a;
  ASSERT_TRUE(a.join(r->port, r->secret, "main"));
  ASSERT_TRUE(joined("main"));
  const auto began = std::chrono::steady_clock::now();
  auto asked = std::async(std::launch::async, [&] {
    return http_request(r->port, "POST", "/ipc/plugin%3Adialog%7Cask", ipc_headers(r->port, r->secret, "main"),
                        R"({"message":"この会議を削除しますか？"})");
  });
  auto shown = a.wait_for("shell-dialog");
  ASSERT_TRUE(shown.is_object());
  // The replaced page's socket closes as the new hello is taken, as promptly
  // as the question reached the page.
  // Under the bridge's 10 s for a silent connection, which a socket left open
  // would be closed by instead.
  const auto at_once = base::testing::prompt_limit(std::chrono::steady_clock::now() - began, 8s);
  EventClient b;
  ASSERT_TRUE(b.join(r->port, r->secret, "main"));
  EXPECT_EQ(closed(a, std::chrono::steady_clock::now() + at_once), replaced);
  b.send(testing::call_message(1, "pending_shell_dialogs"));
  auto waiting = b.replies(1)[1];
  ASSERT_EQ(waiting.status, 200);
  ASSERT_EQ(waiting.value.size(), 1u) << waiting.value;
  EXPECT_EQ(waiting.value[0]["id"], shown["id"]);
  const auto answer_args = base::json::Ordered{{"id", shown["id"]}, {"confirmed", true}};
  b.send(testing::call_message(2, "answer_shell_dialog", base::json::dump_compact(answer_args)));
  EXPECT_EQ(b.replies(1)[2].status, 200);
  auto answer = asked.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "true");
}

// A window that closes after its page said hello takes its calls with it.
TEST_F(Bridge, ACallFromAWindowThatClosedIsRefused) {
  open_window("mini-recording");
  EventClient bar;
  ASSERT_TRUE(bar.join(r->port, r->secret, "mini-recording"));
  bar.send(testing::call_message(1, "get_data_dir"));
  ASSERT_EQ(bar.replies(1)[1].status, 200);
  r->on_main([&] { ASSERT_TRUE(r->app.shell().destroy_window("mini-recording").ok()); });
  bar.send(testing::call_message(2, "get_data_dir"));
  auto refused = bar.replies(1);
  EXPECT_EQ(refused[2].status, 403);
  EXPECT_EQ(refused[2].value, "unknown window");
}

// The page's whole list of meetings goes over its socket and comes back
// whole, and the journal keeps only the argument's names.
TEST_F(Bridge, TwentyThousandMeetingsGoAndComeBackWholeOverTheEventSocket) {
  constexpr std::size_t count = 20000;
  base::json::Ordered meetings = base::json::Ordered::array();
  for (std::size_t i = 0; i < count; ++i) {
    meetings.push_back({{"id", std::to_string(i)}, {"title", fmt::format("定例会議 {}", i)},
                        {"date", "2026-01-01T10:00:00Z"}, {"duration", "30:00"}, {"status", "done"},
                        {"audioPath", ""}, {"participants", base::json::Ordered::array()},
                        {"summaryMarkdown", "## 要約\n\n" + std::string(400, 'x')}});
  }
  const std::string args = base::json::dump_compact(base::json::Ordered{{"meetings", meetings}});
  EventClient page;
  page.ws.read_message_max(0);
  ASSERT_TRUE(page.join(r->port, r->secret, "main"));
  page.send(testing::call_message(1, "save_meetings", args));
  auto saved = page.replies(1);
  ASSERT_EQ(saved[1].status, 200) << saved[1].value;
  page.send(testing::call_message(2, "load_meetings"));
  auto loaded = page.replies(1);
  ASSERT_EQ(loaded[2].status, 200);
  ASSERT_TRUE(loaded[2].value.is_array());
  ASSERT_EQ(loaded[2].value.size(), count);
  for (std::size_t i : {std::size_t(0), count / 2, count - 1}) {
    EXPECT_EQ(loaded[2].value[i]["id"], meetings[i]["id"]);
    EXPECT_EQ(loaded[2].value[i]["summaryMarkdown"], meetings[i]["summaryMarkdown"]);
  }
  auto journal = base::json::parse(http_request(r->port, "GET", "/test/journal", ipc_headers(r->port, r->secret)).body);
  ASSERT_TRUE(journal && journal->size() >= 2);
  const auto& save = (*journal)[journal->size() - 2];
  EXPECT_EQ(save["command"], "save_meetings");
  EXPECT_EQ(save["args"], (base::json::Ordered{{"meetings", "[omitted]"}}));
  EXPECT_EQ(save["bytes"], args.size());
}

// Who may ask is settled on the headers: a caller without the secret is
// answered at once, without the bridge waiting for (or taking in) its body;
// an authorised body may be as large as the largest argument, and no larger.
TEST_F(Bridge, HeadersDecideBeforeAnyBodyIsRead) {
  Raw refused(r->port);
  refused.send(post_head(r->port, "get_data_dir", std::string(64, 'f'), 100'000'000));
  bool closed = false;
  std::string reply = refused.read_for(base::testing::wait_limit, &closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 403", 0), 0u) << reply;
  EXPECT_TRUE(closed) << "a connection with an unread body stays open";

  Raw too_large(r->port);
  too_large.send(post_head(r->port, "get_data_dir", r->secret, shell::max_ipc_body + 1));
  reply = too_large.read_for(base::testing::wait_limit);
  EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;
  EXPECT_NE(reply.find("invalid arguments"), std::string::npos) << reply;

  // A chunked body is held to the same limit as it arrives.
  Raw chunked(r->port);
  chunked.send("POST /ipc/get_data_dir HTTP/1.1\r\nHost: " + host() + "\r\nX-Quellon-Secret: " + r->secret +
               "\r\nX-Quellon-Window: main\r\nTransfer-Encoding: chunked\r\n\r\n4000001\r\n");
  reply = chunked.read_for(base::testing::wait_limit);
  EXPECT_EQ(reply.rfind("HTTP/1.1 400", 0), 0u) << reply;

  // A body of the largest size is read and reaches the command.
  std::string big = R"({"pad":")" + std::string(shell::max_ipc_body - 10, 'x') + R"("})";
  ASSERT_EQ(big.size(), shell::max_ipc_body);
  EXPECT_EQ(ipc("get_data_dir", big).status, 200);
}

std::string upload_head(std::uint16_t port, const std::string& secret, std::uint64_t length) {
  return "POST /upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Quellon-Secret: " + secret +
         "\r\nX-Quellon-Window: main\r\nX-Quellon-File-Name: a.wav\r\nContent-Length: " + std::to_string(length) +
         "\r\n\r\n";
}

std::size_t partial_uploads_in(const std::filesystem::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    n += it->path().filename().string().ends_with(".partial");
  return n;
}

// The answer's status and its body (a JSON string: the page's reason).
std::pair<int, std::string> status_and_reason(const std::string& reply) {
  if (reply.rfind("HTTP/1.1 ", 0) != 0 || reply.size() < 12) return {0, reply};
  const auto body = reply.find("\r\n\r\n");
  auto text = base::json::parse(body == std::string::npos ? "" : reply.substr(body + 4));
  return {std::stoi(reply.substr(9, 3)), text && text->is_string() ? text->get<std::string>() : ""};
}

// Stalled uploads fill no more than their window's cap: one more is refused
// with its reason at once, and calls and the event socket still get through.
TEST_F(Bridge, StalledUploadsStopAtTheirWindowsCapAndLeaveRoomForCalls) {
  const auto output = r->dir / "data" / "output";
  const std::size_t cap = shell::BridgeOptions{}.max_uploads_per_window;
  std::vector<Raw> stalled;
  for (std::size_t i = 0; i < cap; ++i) {
    stalled.emplace_back(r->port);
    stalled.back().send(upload_head(r->port, r->secret, 1'000'000) + "R");
  }
  ASSERT_TRUE(base::testing::eventually([&] { return partial_uploads_in(output) == cap; }))
      << partial_uploads_in(output);

  Raw one_more(r->port);
  one_more.send(upload_head(r->port, r->secret, 1'000'000) + "R");
  const auto [status, reason] = status_and_reason(one_more.read_for(base::testing::wait_limit));
  EXPECT_EQ(status, 429);
  EXPECT_EQ(reason, shell::upload_busy_reason);

  EXPECT_EQ(ipc("get_data_dir", "{}").status, 200);
  EventClient main;
  ASSERT_TRUE(main.join(r->port, r->secret, "main"));
  EXPECT_TRUE(joined("main"));
  auto emitted = http_request(r->port, "POST", "/test/emit", ipc_headers(r->port, r->secret), R"({"event":"marker"})");
  EXPECT_EQ(emitted.status, 200) << emitted.body;
  EXPECT_EQ(main.next(), R"({"event":"marker","payload":null})");
  EXPECT_EQ(partial_uploads_in(output), cap);

  // Stalled uploads that go away free their places and leave nothing.
  stalled.clear();
  EXPECT_TRUE(base::testing::eventually([&] { return partial_uploads_in(output) == 0; }));
  auto taken = http_request(r->port, "POST", "/upload", ipc_headers(r->port, r->secret), "RIFF");
  EXPECT_EQ(taken.status, 200) << taken.body;
}

// Every open question holds its asker's connection until the page answers:
// past the bound of one window a question is answered "no" at once and a
// message is refused and logged, so the page's other calls still get through.
TEST_F(Bridge, QuestionsPastAWindowsBoundAreAnsweredAtOnce) {
  base::testing::LogLines warnings(base::log::Level::warn, "[shell]");
  EventClient page;
  ASSERT_TRUE(page.join(r->port, r->secret, "main"));
  ASSERT_TRUE(joined("main"));
  auto& headless = dynamic_cast<shell::HeadlessShell&>(r->app.shell());
  auto waiting = [&] { return headless.page_dialogs_waiting("main").size(); };

  const std::string question = R"({"message":"この録音を破棄しますか？","title":"録音を破棄"})";
  std::vector<Raw> open;
  for (std::size_t i = 0; i < max_open_dialogs_per_window; ++i) {
    open.emplace_back(r->port);
    open.back().send(post_head(r->port, "plugin:dialog|ask", r->secret, question.size()) + question);
  }
  ASSERT_TRUE(base::testing::eventually([&] { return waiting() == max_open_dialogs_per_window; })) << waiting();

  for (const char* command : {"plugin:dialog|ask", "plugin:dialog|confirm"}) {
    auto declined = ipc(command, question);
    EXPECT_EQ(declined.status, 200) << command;
    EXPECT_EQ(declined.body, "false") << command;
  }
  auto message = ipc("plugin:dialog|message", R"({"message":"保存しました"})");
  EXPECT_EQ(message.status, 400);
  EXPECT_EQ(message.body, base::json::dump_compact(base::json::Ordered(dialogs_crowded)));
  // The page's own socket brings the refusal in the words its user reads.
  page.send(testing::call_message(1, "plugin:dialog|message", R"({"message":"保存しました"})"));
  auto refused = page.replies(1);
  ASSERT_EQ(refused.count(1), 1u);
  EXPECT_EQ(refused[1].status, 400);
  EXPECT_EQ(refused[1].value,
            base::json::Ordered("この画面で応答を待っている確認が多すぎます。開いている確認に答えてからもう一度お試しください。"));
  EXPECT_EQ(warnings.lines(),
            std::vector<std::string>(2, "[shell] a message for window `main` was refused: 8 dialogs already wait for it"));
  EXPECT_EQ(ipc("get_data_dir", "{}").status, 200);
  EXPECT_EQ(waiting(), max_open_dialogs_per_window);

  // An answer frees its place: the asker hears it, and the next question
  // waits for the page again.
  const auto first = headless.page_dialogs_waiting("main")[0]["id"].get<std::uint64_t>();
  EXPECT_EQ(ipc("answer_shell_dialog", fmt::format(R"({{"id":{},"confirmed":true}})", first)).status, 200);
  std::vector<std::string> heard(open.size());
  ASSERT_TRUE(base::testing::eventually([&] {
    for (std::size_t i = 0; i < open.size(); ++i) heard[i] += open[i].read_for(20ms);
    return std::any_of(heard.begin(), heard.end(), [](const auto& h) { return h.ends_with("\r\n\r\ntrue"); });
  }));
  EXPECT_EQ(std::count_if(heard.begin(), heard.end(), [](const auto& h) { return !h.empty(); }), 1);
  for (const auto& h : heard) {
    if (!h.empty()) {
      EXPECT_EQ(h.rfind("HTTP/1.1 200", 0), 0u) << h;
    }
  }
  EXPECT_EQ(waiting(), max_open_dialogs_per_window - 1);
  Raw next(r->port);
  next.send(post_head(r->port, "plugin:dialog|ask", r->secret, question.size()) + question);
  EXPECT_TRUE(base::testing::eventually([&] { return waiting() == max_open_dialogs_per_window; })) << waiting();
}

// An upload that sends less than its minimum in a window is ended with a
// reason the page shows, and its file goes.
TEST_F(Bridge, AnUploadBelowTheMinimumRateIsEndedWithItsReason) {
  // 20 s scaled to 200 ms.
  base::testing::ScopedEnv scale{"QUELLON_TEST_BRIDGE_TIME_SCALE", "0.01"};
  const auto output = r->dir / "data" / "output";
  Raw trickle(r->port);
  trickle.send(upload_head(r->port, r->secret, 1'000'000) + "R");
  const auto [status, reason] = status_and_reason(trickle.read_for(base::testing::wait_limit));
  EXPECT_EQ(status, 408);
  EXPECT_EQ(reason, shell::upload_too_slow_reason);
  EXPECT_TRUE(base::testing::eventually([&] { return partial_uploads_in(output) == 0; }));
}

// An argument nested deeper than a command takes is that command's failure,
// told in its own words, not the bridge's.
TEST_F(Bridge, OverDeepArgumentGetsTheCommandsOwnFailure) {
  std::string nested = "{}";
  for (int i = 0; i < 200; ++i) nested = R"({"x":)" + nested + "}";
  const std::string meeting = R"({"id":"1","title":"t","date":"d","duration":"","status":"done","audioPath":"",)"
                              R"("participants":[],"previousVersion":)" + nested + "}";
  auto reply = ipc("save_meetings", R"({"meetings":[)" + meeting + "]}");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"("データの保存に失敗しました。")");
}

// The journal hides what the pages pass that is secret, also where the key
// does not say so.
TEST_F(Bridge, JournalRedactsSecretValues) {
  const std::string webhook = "https://hooks.slack.com/services/T0/B0/abc";
  ipc("save_settings", R"({"settings":{"slack_webhook_url":")" + webhook +
                           R"(","default_participants":"","audio_source":"system","audio_retention_days":0}})");
  ipc("record_app_event", R"({"kind":"k","detail":{"u":")" + webhook + R"("}})");
  auto journal = http_request(r->port, "GET", "/test/journal", ipc_headers(r->port, r->secret));
  EXPECT_EQ(journal.body.find("hooks.slack.com"), std::string::npos) << journal.body;
  EXPECT_NE(journal.body.find(R"("detail":{"u":"[redacted]"})"), std::string::npos) << journal.body;
  const std::string logged = base::testing::read(r->dir / "data" / "app_events.jsonl");
  EXPECT_EQ(logged.find("hooks.slack.com"), std::string::npos) << logged;
}

// The bridge alone, with a short header time-out and a small cap. Calls of
// `hold` wait until the test answers them (as a long job would); every other
// call is answered at once.
struct BareBridge : ::testing::Test {
  shell::HeadlessShell shell;
  std::unique_ptr<shell::Bridge> bridge;
  std::mutex held_mutex;
  std::vector<shell::IpcResponder> held;
  void SetUp() override {
    shell::BridgeHooks hooks;
    hooks.invoke = [this](shell::IpcRequest request, shell::IpcResponder respond) {
      if (request.command == "large") return respond({shell::IpcOutcome::ok, Json(), large_answer()});
      if (request.command != "hold") return respond({shell::IpcOutcome::ok, Json("pong")});
      std::lock_guard lock(held_mutex);
      held.push_back(std::move(respond));
    };
    hooks.may_connect = [](const std::string& label) { return label == "main" || label == "mini-recording"; };
    hooks.may_emit = [](const std::string&, const std::string&, bool) { return false; };
    hooks.may_listen = [](const std::string&, const std::string&) { return true; };
    shell::BridgeOptions options;
    options.header_timeout = 300ms;
    options.max_connections = 8;
    // The journal, for what it keeps of calls whose callers went away.
    options.test_shell = &shell;
    bridge = std::make_unique<shell::Bridge>(shell, std::move(hooks), std::move(options));
    ASSERT_TRUE(bridge->start());
  }
  // The answer of `large`: a JSON string of `large_size` bytes, in memory of
  // its own as a long list's answer is.
  static constexpr std::size_t large_size = 24u << 20;
  static base::LargeText large_answer() {
    base::LargeText text;
    text.reserve(large_size);
    text += "\"";
    const std::string chunk(4096, 'x');
    while (text.size() + chunk.size() < large_size - 2) text += chunk;
    text += std::string(large_size - 2 - text.size(), 'x');
    text += "y\"";
    return text;
  }
  testing::HttpReply ping() {
    return http_request(bridge->port(), "POST", "/ipc/ping", ipc_headers(bridge->port(), bridge->secret()), "{}",
                        base::testing::wait_limit);
  }
  std::size_t held_calls() {
    std::lock_guard lock(held_mutex);
    return held.size();
  }
  // Answers `count` held calls from the `first` on, each with its index.
  void answer_held(std::size_t first, std::size_t count) {
    std::vector<shell::IpcResponder> answering;
    {
      std::lock_guard lock(held_mutex);
      answering.assign(held.begin() + first, held.begin() + first + count);
    }
    for (std::size_t i = 0; i < count; ++i) answering[i]({shell::IpcOutcome::ok, Json(first + i)});
  }
  // Opens `count` calls of `hold` and waits until the bridge has handed
  // all of them on.
  void hold(std::vector<Raw>& callers, std::size_t count) {
    const std::size_t before = held_calls();
    for (std::size_t i = 0; i < count; ++i) {
      callers.emplace_back(bridge->port());
      callers.back().send(post_head(bridge->port(), "hold", bridge->secret(), 2) + "{}");
    }
    ASSERT_TRUE(base::testing::eventually([&] { return held_calls() == before + count; })) << held_calls();
  }
};

// Local files for <img> and <audio>: only with the secret in the query, only
// passive media inside the asset scope (links resolved), with byte ranges for
// seeking, and never anything the browser would run.
TEST(BridgeAssets, ServesMediaInTheScopeToTheSecretHolderOnly) {
  base::testing::TempDir dir;
  base::testing::write(dir / "scope" / "録音 1.wav", "0123456789");
  base::testing::write(dir / "outside" / "secret.txt", "private");
  base::testing::write(dir / "outside" / "secret.wav", "private");
  std::filesystem::create_symlink(dir / "outside" / "secret.txt", dir / "scope" / "link.txt");
  std::filesystem::create_symlink(dir / "outside" / "secret.wav", dir / "scope" / "link.wav");
  for (const char* active : {"page.html", "page.htm", "pic.svg", "code.js", "code.mjs", "page.xhtml", "note.txt",
                             "data.json", "no-extension", "PAGE.HTML"})
    base::testing::write(dir / "scope" / active, "<script>document.title='owned'</script>");
  ASSERT_EQ(::mkfifo((dir / "scope" / "pipe.wav").c_str(), 0600), 0);
  shell::HeadlessShell shell;
  shell::BridgeHooks hooks;
  hooks.invoke = [](shell::IpcRequest, shell::IpcResponder respond) { respond({shell::IpcOutcome::ok, Json()}); };
  hooks.may_connect = [](const std::string&) { return true; };
  hooks.may_emit = [](const std::string&, const std::string&, bool) { return false; };
  hooks.may_listen = [](const std::string&, const std::string&) { return true; };
  shell::BridgeOptions options;
  options.asset_scope.folders = {dir / "scope"};
  shell::Bridge bridge(shell, std::move(hooks), std::move(options));
  ASSERT_TRUE(bridge.start());
  const auto port = bridge.port();
  auto encode = [](const std::filesystem::path& p) {
    std::string out;
    for (unsigned char c : p.string())
      out += std::isalnum(c) || c == '.' || c == '_' || c == '-' ? std::string(1, char(c)) : fmt::format("%{:02X}", c);
    return out;
  };
  const std::string key = "?k=" + bridge.secret();
  const std::string wav = "/asset/" + encode(dir / "scope" / "録音 1.wav");
  struct Case {
    std::string method, target, range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"GET", wav + key, "", 200, "0123456789", ""},
      {"GET", wav + key, "bytes=2-5", 206, "2345", "bytes 2-5/10"},
      {"GET", wav + key, "bytes=7-", 206, "789", "bytes 7-9/10"},
      {"GET", wav + key, "bytes=20-", 416, "", "bytes */10"},
      {"HEAD", wav + key, "", 200, "", ""},
      {"GET", wav, "", 403, "", ""},
      {"GET", wav + "?k=" + std::string(64, '0'), "", 403, "", ""},
      {"GET", "/asset/" + encode(dir / "outside" / "secret.txt") + key, "", 403, "", ""},
      {"GET", "/asset/" + encode(dir / "scope" / "link.txt") + key, "", 403, "", ""},
      {"GET", "/asset/" + encode(dir / "scope" / ".." / "outside" / "secret.txt") + key, "", 403, "", ""},
      {"GET", "/asset/" + encode(dir / "scope" / "missing.wav") + key, "", 403, "", ""},
      {"GET", "/asset/" + encode(dir / "scope" / "link.wav") + key, "", 403, "", ""},
      {"GET", "/asset/" + encode(dir / "scope" / "pipe.wav") + key, "", 403, "", ""},
  };
  for (const auto& c : cases) {
    testing::Headers headers = {{"Host", "127.0.0.1:" + std::to_string(port)}};
    if (!c.range.empty()) headers.push_back({"Range", c.range});
    auto reply = http_request(port, c.method, c.target, headers);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << " " << c.range;
    EXPECT_EQ(reply.headers["content-security-policy"], "default-src 'none'; sandbox") << c.target << " " << c.range;
    EXPECT_EQ(reply.headers["x-content-type-options"], "nosniff");
    if (c.status >= 400 && c.status != 416) continue;
    if (c.method == "GET") {
      EXPECT_EQ(reply.body, c.body) << c.range;
    }
    EXPECT_EQ(reply.headers["content-range"], c.content_range) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(reply.headers["content-type"], "audio/wav");
    }
  }
  for (const char* active : {"page.html", "page.htm", "pic.svg", "code.js", "code.mjs", "page.xhtml", "note.txt",
                             "data.json", "no-extension", "PAGE.HTML"}) {
    auto reply = http_request(port, "GET", "/asset/" + encode(dir / "scope" / active) + key,
                              {{"Host", "127.0.0.1:" + std::to_string(port)}});
    EXPECT_EQ(reply.status, 403) << active;
    EXPECT_EQ(reply.body.find("owned"), std::string::npos) << active;
  }
  EXPECT_EQ(http_request(port, "HEAD", wav + key, {{"Host", "127.0.0.1:" + std::to_string(port)}}).headers["content-length"],
            "10");
}

// The program's asset route takes the data folder's roots at each request:
// a recording on the disk the output folder was moved to is served through
// its link; with the link pointed at the home folder while the program runs
// a picture of the home is not, through the link or by its own name; and
// pointed back, the recording is served again.
TEST(BridgeAssets, TheOutputFolderLinkIsJudgedAtEachRequest) {
  // The program's folders beyond the system's temporary folder, which the
  // scope holds as a whole.
  base::testing::ScopedEnv tmpdir{"TMPDIR", "/var/tmp"};
  testing::Running r;
  const std::filesystem::path home = r.dir / "home";
  const std::filesystem::path output = r.dir / "data" / "output";
  base::testing::write(home / "Pictures" / "p.png", "PNG");
  base::testing::write(r.dir / "disk" / "meeting_1.wav", "RIFF");
  std::filesystem::create_directories(r.dir / "data");
  std::filesystem::create_directory_symlink(r.dir / "disk", output);
  ASSERT_TRUE(r.start());
  auto get = [&](const std::filesystem::path& p) {
    std::string target = "/asset/";
    for (unsigned char c : p.string())
      target += std::isalnum(c) || c == '.' || c == '_' || c == '-' ? std::string(1, char(c))
                                                                    : fmt::format("%{:02X}", c);
    return http_request(r.port, "GET", target + "?k=" + r.secret, {{"Host", "127.0.0.1:" + std::to_string(r.port)}});
  };
  auto served = get(output / "meeting_1.wav");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "RIFF");
  EXPECT_EQ(get(home / "Pictures" / "p.png").status, 403);

  std::filesystem::remove(output);
  std::filesystem::create_directory_symlink(home, output);
  auto picture = get(output / "Pictures" / "p.png");
  EXPECT_EQ(picture.status, 403);
  EXPECT_EQ(picture.body.find("PNG"), std::string::npos);
  EXPECT_EQ(get(home / "Pictures" / "p.png").status, 403);

  std::filesystem::remove(output);
  std::filesystem::create_directory_symlink(r.dir / "disk", output);
  EXPECT_EQ(get(output / "meeting_1.wav").status, 200);
  EXPECT_EQ(r.stop(), 0);
}

TEST_F(BareBridge, SilentConnectionsAreClosedAfterTheHeaderTimeout) {
  bool closed = false;
  Raw silent(bridge->port());
  silent.read_for(base::testing::wait_limit, &closed);
  EXPECT_TRUE(closed) << "a silent connection stays open";

  Raw half(bridge->port());
  half.send("POST /ipc/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge->port()) + "\r\n");
  half.read_for(base::testing::wait_limit, &closed);
  EXPECT_TRUE(closed) << "half a request holds the connection";

  // An event socket that never says who it is goes the same way.
  Raw upgraded(bridge->port());
  upgraded.send("GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge->port()) +
                "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                "Sec-WebSocket-Version: 13\r\n\r\n");
  std::string reply = upgraded.read_for(base::testing::wait_limit, &closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 101", 0), 0u) << reply;
  EXPECT_TRUE(closed) << "an event socket without its first message stays open";
}

TEST_F(BareBridge, IdleConnectionsNeverLockOutARealRequest) {
  std::vector<Raw> idle;
  for (int i = 0; i < 40; ++i) idle.emplace_back(bridge->port());
  auto reply = ping();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"("pong")");
  // Only the newest few of the idle ones are still open.
  int open = 0;
  for (auto& c : idle) {
    bool closed = false;
    c.read_for(20ms, &closed);
    if (!closed) ++open;
  }
  EXPECT_LE(open, 8);
}

// A call that waits for a job keeps its connection only while its client
// stays: the clients of a full house of held calls going away frees every
// connection at once, and the late answers of their jobs go nowhere.
TEST_F(BareBridge, ACallWhoseClientHungUpFreesItsConnection) {
  std::vector<Raw> first;
  hold(first, 8);
  // Every connection is taken by a call that waits: a newcomer is turned away.
  EXPECT_EQ(ping().status, 0);

  first.clear();
  EXPECT_TRUE(base::testing::eventually([&] { return ping().status == 200; }))
      << "the connections of calls whose clients went away stay taken";
  // Not one connection but all of them came free.
  std::vector<Raw> second;
  hold(second, 8);

  // The first jobs end now: their answers go nowhere, and the connections
  // taken since are not touched.
  answer_held(0, 8);
  for (auto& caller : second) {
    bool closed = false;
    EXPECT_EQ(caller.read_for(50ms, &closed), "");
    EXPECT_FALSE(closed);
  }
  answer_held(8, 8);
  for (std::size_t i = 0; i < second.size(); ++i) {
    std::string reply;
    EXPECT_TRUE(base::testing::eventually([&] {
      reply += second[i].read_for(20ms);
      return reply.ends_with("\r\n\r\n" + std::to_string(8 + i));
    })) << reply;
    EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  }
}


// More calls held on one page's socket than the bridge has connections: the
// next call on the same socket, and another window's page's, still answer at
// once, and the held ones answer by their ids as their jobs end, in any order.
TEST_F(BareBridge, CallsHeldOnAPagesSocketNeverHoldBackItsNextCall) {
  EventClient page, other;
  ASSERT_TRUE(page.join(bridge->port(), bridge->secret(), "main"));
  ASSERT_TRUE(other.join(bridge->port(), bridge->secret(), "mini-recording"));
  const std::size_t count = 3 * 8;
  for (std::size_t i = 0; i < count; ++i) page.send(testing::call_message(i, "hold"));
  ASSERT_TRUE(base::testing::eventually([&] { return held_calls() == count; })) << held_calls();
  page.send(testing::call_message(1000, "ping"));
  other.send(testing::call_message(1, "ping"));
  EXPECT_EQ(page.replies(1)[1000].value, "pong");
  EXPECT_EQ(other.replies(1)[1].value, "pong");

  // The last jobs end first.
  answer_held(count / 2, count - count / 2);
  answer_held(0, count / 2);
  auto answers = page.replies(count);
  ASSERT_EQ(answers.size(), count);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(answers[i].status, 200);
    EXPECT_EQ(answers[i].value, i);
  }
}

// A page's sockets (its own, its workers', the ones it left behind on a
// drop) that go away with calls running free their connections at once; the
// jobs run on, and when they end the journal has their calls with the status
// they ended with, while the answers go nowhere.
TEST_F(BareBridge, ASocketClosedMidCallLeavesItsJobsRunning) {
  // Sockets of one page: the first takes the window, the others follow it.
  const auto sockets_of_a_page = [&](std::vector<EventClient>& sockets) {
    const std::string page = testing::new_page_id();
    for (std::size_t i = 0; i < sockets.size(); ++i)
      if (!sockets[i].join_as(bridge->port(), bridge->secret(), "main", page, i == 0)) return false;
    return true;
  };
  {
    std::vector<EventClient> pages(8);
    ASSERT_TRUE(sockets_of_a_page(pages));
    for (std::size_t i = 0; i < pages.size(); ++i) pages[i].send(testing::call_message(i, "hold"));
    ASSERT_TRUE(base::testing::eventually([&] { return held_calls() == pages.size(); })) << held_calls();
  }
  EXPECT_TRUE(base::testing::eventually([&] { return ping().status == 200; }))
      << "the connections of pages that went away stay taken";
  std::vector<EventClient> next(8);
  ASSERT_TRUE(sockets_of_a_page(next));
  for (auto& page : next) page.send(testing::call_message(1, "ping"));
  for (auto& page : next) EXPECT_EQ(page.replies(1)[1].value, "pong");
  auto held_in_journal = [&] {
    auto journal = bridge->journal();
    return std::count_if(journal.begin(), journal.end(), [](const auto& e) { return e.command == "hold"; });
  };
  EXPECT_EQ(held_in_journal(), 0);

  answer_held(0, 8);
  auto journal = bridge->journal();
  std::erase_if(journal, [](const auto& e) { return e.command != "hold"; });
  ASSERT_EQ(journal.size(), 8u);
  for (const auto& entry : journal) {
    EXPECT_EQ(entry.window, "main");
    EXPECT_EQ(entry.status, 200);
  }
  // Nothing of theirs reaches the pages that came after.
  for (auto& page : next) EXPECT_EQ(page.next(50ms), "");
}

// A test's read that waited in vain leaves its page's socket as it was: what
// comes after is read by the next call.
TEST_F(BareBridge, APageReadThatTimesOutLeavesItsSocketUsable) {
  EventClient page;
  ASSERT_TRUE(page.join(bridge->port(), bridge->secret(), "main"));
  EXPECT_EQ(page.next(1ms), "");  // nothing was asked
  EXPECT_TRUE(page.replies(1, 1ms).empty());
  page.send(testing::call_message(1, "ping"));
  EXPECT_EQ(page.replies(1)[1].value, "pong");
}

// A call is listed as unanswered from when it is handed on until its answer
// moves it to the journal, so that a reader of both, that list first, sees
// every call the bridge took; one whose answer will never come leaves it.
TEST_F(BareBridge, ACallIsUnansweredUntilItsAnswerMovesItToTheJournal) {
  const auto holds = [](const std::vector<shell::JournalEntry>& entries) {
    std::vector<int> statuses;
    for (const auto& e : entries)
      if (e.command == "hold") statuses.push_back(e.status);
    return statuses;
  };
  std::vector<Raw> callers;
  hold(callers, 2);
  const auto taken = bridge->unanswered();
  EXPECT_EQ(holds(taken), (std::vector<int>{0, 0}));
  EXPECT_EQ(holds(bridge->journal()), std::vector<int>{});

  answer_held(0, 1);
  EXPECT_EQ(holds(bridge->unanswered()), std::vector<int>{0});
  const auto journal = bridge->journal();
  EXPECT_EQ(holds(journal), std::vector<int>{200});
  // Known by the number it was taken with.
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_LT(taken[0].call, taken[1].call);
  EXPECT_EQ(journal.back().call, taken[0].call);

  {
    std::lock_guard lock(held_mutex);
    held.clear();  // the second's answer will never come
  }
  EXPECT_EQ(holds(bridge->unanswered()), std::vector<int>{});
  EXPECT_EQ(holds(bridge->journal()), std::vector<int>{200});
}

// What malloc has handed out, the large blocks it maps included.
std::size_t heap_in_use() {
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A large answer waits to be written in the memory it was made in, never in
// a copy on the heap, and arrives whole.
TEST_F(BareBridge, ALargeAnswerIsWrittenFromItsOwnMemory) {
  EventClient page;
  page.ws.read_message_max(0);
  ASSERT_TRUE(page.join(bridge->port(), bridge->secret(), "main"));
  page.send(testing::call_message(1, "ping"));
  ASSERT_EQ(page.replies(1)[1].value, "pong");

  const std::size_t before = heap_in_use();
  page.send(testing::call_message(2, "large"));
  // The page reads nothing yet: the answer is more than the socket holds, so
  // once its first bytes arrive the rest waits in the bridge.
  const auto waiting = [&] {
    int available = 0;
    return ::ioctl(page.ws.next_layer().native_handle(), FIONREAD, &available) == 0 && available > 0;
  };
  ASSERT_TRUE(base::testing::eventually(waiting));
  const std::size_t during = heap_in_use();
  EXPECT_LT(during, before + large_size / 4) << "the answer was copied to the heap: " << before << " -> " << during;

  auto answer = base::json::parse(page.next(), {.max_depth = 0});
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["reply"], 2);
  const auto& value = (*answer)["value"].get_ref<const std::string&>();
  EXPECT_EQ(value.size(), large_size - 2);
  EXPECT_EQ(value.find_first_not_of('x'), value.size() - 1);
  EXPECT_EQ(value.back(), 'y');
}

}  // namespace
}  // namespace app
