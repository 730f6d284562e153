// quellon-standin as its users see it: a real program on 127.0.0.1, scripted
// by a scenario, answering real HTTP (and TLS, and WebSocket) clients, with
// its request log read back while it runs.
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <algorithm>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "base/testing.hpp"
#include "tests/standins/standin_harness.hpp"

namespace {

using nlohmann::json;
using standins::Standin;
using standins::StandinOptions;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const httplib::Headers kToken{{"X-App-Token", "token-value-123"}};

// Builds a plain-HTTP client for the Standin's main port. The 10-second read timeout makes a
// server that never answers fail the test instead of blocking it. Tests that want hangs to surface
// sooner shorten the timeout on the returned client.
httplib::Client client(const Standin& s) {
  httplib::Client c("127.0.0.1", s.port());
  c.set_read_timeout(10, 0);
  return c;
}

// Parses the response body as JSON, so `r` must hold a response; a non-JSON body makes nlohmann
// throw.
json body_json(const httplib::Result& r) { return json::parse(r->body); }

// The transcript string from the built-in meeting fixture, which the routes answer when no
// scenario overrides them.
std::string fixture_transcript() { return standins::meeting_fixture()["transcript"].get<std::string>(); }

// Starts a processing job as a multipart upload: a 3000-byte file part, `skip_summary`, and an
// empty `speaker_profiles` object. The default "true" yields an empty summary in the job's result.
httplib::Result process_async(httplib::Client& c, const std::string& skip_summary = "true") {
  httplib::MultipartFormDataItems items{{"file", std::string(3000, '\x01'), "audio.flac", "audio/flac"},
                                        {"skip_summary", skip_summary, "", ""},
                                        {"speaker_profiles", "{}", "", ""}};
  return c.Post("/process_async", kToken, items);
}

// With no scenario, each route answers from the meeting fixture or its own built-in logic, and the
// program exits cleanly when stopped.
TEST(Standin, WithoutScenarioEveryRouteAnswersTheFixtureMeeting) {
  Standin s;
  auto c = client(s);

  auto health = c.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  // Sending "false" asks for a summary, so the result below carries the fixture's summary
  // markdown.
  auto started = process_async(c, "false");
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200);
  const std::string id = body_json(started)["call_id"];
  // `want_asr_cache=1` is what makes the result include an `asr_cache` member; the second job
  // below omits it and gets none.
  auto done = c.Get("/result?call_id=" + id + "&want_asr_cache=1", kToken);
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 200);
  json result = body_json(done);
  EXPECT_EQ(result["transcript"], fixture_transcript());
  EXPECT_EQ(result["summary"], standins::meeting_fixture()["summary_markdown"]);
  // `embeddings`, `line_times` and `speaker_samples` arrive as JSON encoded inside strings, so
  // each is parsed a second time before comparing.
  EXPECT_EQ(json::parse(result["embeddings"].get<std::string>()), standins::meeting_fixture()["embeddings"]);
  EXPECT_EQ(json::parse(result["line_times"].get<std::string>()), json::parse("[0.0,2.6,4.8,7.5]"));
  EXPECT_EQ(json::parse(result["speaker_samples"].get<std::string>())["SPEAKER_01"][0]["text"], "よろしくお願いします。");
  EXPECT_TRUE(result["asr_cache"].is_string());

  // skip_summary "true" and no cache asked: empty summary, no cache member.
  auto skipped = process_async(c, "true");
  json quiet = body_json(c.Get("/result?call_id=" + body_json(skipped)["call_id"].get<std::string>(), kToken));
  EXPECT_EQ(quiet["summary"], "");
  EXPECT_FALSE(quiet.contains("asr_cache"));

  // A voiceprint upload is also a job: it answers a call_id, and the voiceprint itself comes back
  // from `/result`.
  httplib::MultipartFormDataItems clip{{"file", std::string(100, 'w'), "clip.wav", "audio/wav"}};
  auto vp = c.Post("/voiceprint", kToken, clip);
  ASSERT_EQ(vp->status, 200);
  auto vp_done = c.Get("/result?call_id=" + body_json(vp)["call_id"].get<std::string>(), kToken);
  EXPECT_EQ(body_json(vp_done)["voiceprint"], standins::meeting_fixture()["voiceprint"]);

  // Each JSON route with the body it is sent and the exact reply expected. The default refine
  // route returns its input unchanged, and identify-speakers maps the one speaker to a fixed name.
  struct Case {
    const char* path;
    json body;
    json expected;
  } cases[] = {
      {"/summarize",
       {{"transcript", fixture_transcript()}, {"participants", "田中, 佐藤"}, {"speaker_map", "{}"}, {"dictionary", "{}"}},
       {{"summary_markdown", standins::meeting_fixture()["summary_markdown"]}}},
      {"/api/meeting-title", {{"summary", "要約"}}, {{"title", standins::meeting_fixture()["title"]}}},
      {"/api/refine-transcript", {{"transcript", "えー、始めます"}}, {{"refined", "えー、始めます"}}},
      {"/api/identify-speakers", {{"transcript", "SPEAKER_01: はい"}}, {{"SPEAKER_01", "佐藤"}}},
  };
  // Every case is posted as JSON with the token; the path is streamed into each assertion so a
  // failure names its route.
  for (const auto& k : cases) {
    auto r = c.Post(k.path, kToken, k.body.dump(), "application/json");
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->status, 200) << k.path;
    EXPECT_EQ(body_json(r), k.expected) << k.path;
  }
  // The webhook route takes no token and answers the plain text "ok" rather than JSON.
  auto slack = c.Post("/slack/webhook", R"({"text":"議事録"})", "application/json");
  EXPECT_EQ(slack->status, 200);
  EXPECT_EQ(slack->body, "ok");
  // An unknown path gets 404, while a known path called with the wrong method gets 405.
  EXPECT_EQ(c.Get("/nowhere")->status, 404);
  EXPECT_EQ(c.Get("/process_async", kToken)->status, 405);
  // `stop()` returns the program's exit status, and code 0 means it shut down without error.
  EXPECT_EQ(s.stop().code, 0);
}

// Checks which routes refuse a missing or empty token with 401, and which answer without one.
TEST(Standin, TokenIsRequiredWhereTheServiceWantsIt) {
  Standin any;
  auto c = client(any);
  // Every token-guarded POST route; the upload routes carry their query so they are matched as
  // real calls would be.
  for (const char* path : {"/process_async", "/upload_chunk?upload_id=u&idx=0", "/upload_asr_cache?upload_id=u",
                           "/process_uploaded", "/voiceprint", "/summarize", "/api/meeting-title",
                           "/api/refine-transcript", "/api/identify-speakers"}) {
    auto r = c.Post(path, "{}", "application/json");
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->status, 401) << path;
    // An empty header value counts as no token.
    EXPECT_EQ(c.Post(path, {{"X-App-Token", ""}}, "{}", "application/json")->status, 401) << path;
  }
  // Polling results is guarded as well, even though it is a GET.
  EXPECT_EQ(c.Get("/result?call_id=x")->status, 401);
  EXPECT_EQ(c.Get("/health")->status, 200);
  EXPECT_EQ(c.Post("/slack/webhook", "{}", "application/json")->status, 200);

  // A fixed token: a wrong one is refused and does not use up the script.
  Standin fixed({.scenario = R"({"token":"right","routes":{"POST /api/meeting-title":[{"status":500},{"status":200}]}})"});
  auto f = client(fixed);
  EXPECT_EQ(f.Post("/api/meeting-title", {{"X-App-Token", "wrong"}}, "{}", "application/json")->status, 401);
  EXPECT_EQ(f.Post("/api/meeting-title", {{"X-App-Token", "right"}}, "{}", "application/json")->status, 500);
  EXPECT_EQ(f.Post("/api/meeting-title", {{"X-App-Token", "right"}}, "{}", "application/json")->status, 200);
}

// Route scripts are keyed by "METHOD path" and consumed one entry per request, with the last entry
// reused once the list runs out. Job scripts shape each job's `/result` polls the same way.
TEST(Standin, ScenarioReplaysInOrderAndRepeatsTheLastEntry) {
  // `count: 2` plays an entry twice. The transcription polls therefore go 202, 202, 500, 200, and
  // the final 200 repeats, which is what the five-poll check expects.
  Standin s({.scenario = R"({
    "routes": {
      "POST /process_async": [{"status": 503, "json": {"error": "busy"}}, {"delay_ms": 1}]
    },
    "jobs": {
      "transcription": [
        {"status": 202, "count": 2},
        {"status": 500, "json": {"error": "Lost track of input"}},
        {"status": 200}
      ]
    }
  })"});
  auto c = client(s);
  // The first entry answers 503 with its scripted JSON body.
  auto busy = process_async(c);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(body_json(busy)["error"], "busy");
  // The second entry has only a delay, so the route's built-in 200 answer and call_id follow it.
  auto first = process_async(c);
  ASSERT_EQ(first->status, 200);
  auto second = process_async(c);  // the last entry repeats
  ASSERT_EQ(second->status, 200);
  const std::string id = body_json(first)["call_id"];

  std::vector<int> statuses;
  for (int i = 0; i < 5; ++i) statuses.push_back(c.Get("/result?call_id=" + id, kToken)->status);
  EXPECT_THAT(statuses, ::testing::ElementsAre(202, 202, 500, 200, 200));
  // Each job walks its own sequence.
  EXPECT_EQ(c.Get("/result?call_id=" + body_json(second)["call_id"].get<std::string>(), kToken)->status, 202);
  // An id that no job was given is 404, not a scripted status.
  EXPECT_EQ(c.Get("/result?call_id=nope", kToken)->status, 404);

  // Every request is logged, scripted or not. `scripted` holds the scenario key that matched, and
  // `status` holds what was answered.
  auto log = s.requests("POST /process_async");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["status"], 503);
  EXPECT_EQ(log[0]["scripted"], "POST /process_async");
}

// A route key may carry query parameters, and it then matches only requests whose query has them.
// A chunk answered by a scripted error is not counted as stored.
TEST(Standin, ChunkedUploadCountsStoredChunksAndScriptsMatchOnQuery) {
  // Only the idx=1 chunk is scripted: it gets 503 first, then the empty entry, which falls through
  // to normal storage.
  Standin s({.scenario = R"({"routes":{"POST /upload_chunk?idx=1":[{"status":503},{}]}})"});
  auto c = client(s);
  // Posts one 4096-byte chunk of upload `u1-7` at the given index and returns only its status.
  auto chunk = [&](int idx) {
    return c.Post("/upload_chunk?upload_id=u1-7&idx=" + std::to_string(idx), kToken, std::string(4096, 'c'),
                  "application/x-www-form-urlencoded")
        ->status;
  };
  // Asks the server to assemble three chunks. `%7B%7D` is `{}` URL-encoded, which the log check
  // below sees decoded.
  auto start = [&] {
    return c.Post("/process_uploaded", kToken,
                  "upload_id=u1-7&total_chunks=3&filename=audio.flac&skip_summary=true&speaker_profiles=%7B%7D",
                  "application/x-www-form-urlencoded");
  };
  EXPECT_EQ(chunk(0), 200);
  EXPECT_EQ(chunk(1), 503);  // not stored
  EXPECT_EQ(chunk(2), 200);
  // Chunk 1 was refused, so assembling is refused with 409, and the body reports the chunk count
  // quoted below.
  auto incomplete = start();
  EXPECT_EQ(incomplete->status, 409);
  EXPECT_THAT(incomplete->body, ::testing::HasSubstr("(1/3)"));
  // The retried chunk 1 meets the empty entry and is stored, so all three are now present.
  EXPECT_EQ(chunk(1), 200);
  auto started = start();
  ASSERT_EQ(started->status, 200);
  EXPECT_EQ(c.Get("/result?call_id=" + body_json(started)["call_id"].get<std::string>(), kToken)->status, 200);

  auto logged = s.requests("POST /process_uploaded");
  ASSERT_EQ(logged.size(), 2u);
  // Form bodies are logged decoded, field by field.
  EXPECT_EQ(logged[0]["body"]["form"]["speaker_profiles"], "{}");
  // The second upload_chunk request is the refused idx=1 one, so its log names the query-bearing
  // key.
  EXPECT_EQ(s.requests("POST /upload_chunk")[1]["scripted"], "POST /upload_chunk?idx=1");
  // Chunks are logged by size only, even when sent as a form.
  EXPECT_EQ(s.requests("POST /upload_chunk")[1]["body"], json({{"size", 4096}}));
  // The cache upload body is five bytes, and the log records only that size.
  c.Post("/upload_asr_cache?upload_id=u1-7", kToken, "YWJj=", "application/x-www-form-urlencoded");
  EXPECT_EQ(s.requests("POST /upload_asr_cache").at(0)["body"], json({{"size", 5}}));
}

// A call_id supplied by a scripted answer is registered as a job, even one full of URL-special
// characters.
TEST(Standin, ScriptedCallIdsAreJobsToo) {
  Standin s({.scenario = R"({"routes":{"POST /process_async":[{"json":{"call_id":"a b&c/é"}}]}})"});
  auto c = client(s);
  ASSERT_EQ(body_json(process_async(c))["call_id"], "a b&c/é");
  // The same id percent-encoded in the query string; the server decodes it back to the scripted id
  // and answers the fixture result.
  auto r = c.Get("/result?call_id=a%20b%26c%2F%C3%A9", kToken);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(body_json(r)["transcript"], fixture_transcript());
}

// One script covers four requests: a delayed answer, a request never answered, a dropped
// connection, and a normal answer that then repeats.
TEST(Standin, DelaysHangsAndClosedConnections) {
  Standin s({.scenario = R"({"routes":{
    "GET /health": [{"delay_ms": 300}, {"action": "hang"}, {"action": "close"}, {}]
  }})"});
  auto c = client(s);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(c.Get("/health")->status, 200);
  // The first entry delays by 300 ms before the normal 200.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);

  // With a 0.3-second read timeout, the hung request ends as a read error instead of holding the
  // test for 10 seconds.
  c.set_read_timeout(0, 300'000);
  auto hung = c.Get("/health");
  EXPECT_FALSE(hung);
  EXPECT_EQ(hung.error(), httplib::Error::Read);

  // The close entry drops the connection without answering, so the client gets no response.
  auto closed = client(s).Get("/health");
  EXPECT_FALSE(closed);
  // The fourth entry is empty, so the built-in 200 returns.
  EXPECT_EQ(client(s).Get("/health")->status, 200);

  // All four requests are logged. The hung one records its action but no status, since nothing was
  // sent back.
  auto log = s.requests("GET /health");
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1]["action"], "hang");
  EXPECT_FALSE(log[1].contains("status"));
  EXPECT_EQ(log[2]["action"], "close");
  // A stand-in holding a hung request still stops at once on SIGTERM.
  EXPECT_EQ(s.stop().code, 0);
}

// Held requests wait, past their delay, until the test releases them; they
// then get their entry's answer (the route's own, or the scripted one), and
// later requests are answered at once. Other routes answer meanwhile.
TEST(Standin, HeldRequestsAnswerOnceReleased) {
  // One held entry answers the route's own reply, and the other answers scripted JSON after its
  // delay; both wait for a release.
  Standin s({.scenario = R"({"routes":{
    "GET /health": [{"hold": true}],
    "POST /api/meeting-title": [{"hold": true, "delay_ms": 10, "json": {"title": "後の題名"}}]
  }})"});
  // Held requests block their caller, so each runs on its own thread and is read back through a
  // future.
  auto health = std::async(std::launch::async, [&] { return client(s).Get("/health"); });
  auto title = std::async(std::launch::async, [&] {
    return client(s).Post("/api/meeting-title", kToken, R"({"summary":"s"})", "application/json");
  });
  // Waits until both held requests have been logged, so the checks below run while they are really
  // held.
  ASSERT_TRUE(s.wait_for_requests("GET /health", 1, 10s));
  ASSERT_TRUE(s.wait_for_requests("POST /api/meeting-title", 1, 10s));
  // A route that is not held answers at once meanwhile.
  auto refined = client(s).Post("/api/refine-transcript", kToken, R"({"transcript":"t"})", "application/json");
  ASSERT_TRUE(refined);
  EXPECT_EQ(refined->status, 200);
  // Zero-wait polls show both held requests still unanswered.
  EXPECT_EQ(health.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(title.wait_for(0s), std::future_status::timeout);

  // One release call lets go of every request held so far.
  auto released = client(s).Post("/standin/release", "", "application/json");
  ASSERT_TRUE(released);
  EXPECT_EQ(released->status, 200);
  auto held = health.get();
  ASSERT_TRUE(held);
  EXPECT_EQ(body_json(held)["status"], "ok");
  auto scripted = title.get();
  ASSERT_TRUE(scripted);
  EXPECT_EQ(body_json(scripted)["title"], "後の題名");
  EXPECT_EQ(client(s).Get("/health")->status, 200);

  auto log = s.requests("GET /health");
  ASSERT_EQ(log.size(), 2u);
  // Only the held request is marked `held` in the log, together with the status it finally got.
  EXPECT_EQ(log[0]["held"], true);
  EXPECT_EQ(log[0]["status"], 200);
  EXPECT_FALSE(log[1].contains("held"));
}

// The log file must never contain credentials or the webhook's path segments, and it is readable
// and writable by its owner only.
TEST(Standin, LogRedactsSecretsAndTheWebhookAddress) {
  Standin s;
  auto c = client(s);
  c.Post("/api/meeting-title", {{"X-App-Token", "tok-SECRET-1"}, {"Authorization", "Bearer SECRET-2"}},
         R"({"summary":"s"})", "application/json");
  // The path segments after `/slack/webhook` are secret, so the logged key replaces them with
  // "[redacted]".
  c.Post("/slack/webhook/T000/B000/SECRET3", R"({"text":"t"})", "application/json");
  // Waits until the redacted webhook entry is in the log before the file is read.
  ASSERT_TRUE(s.wait_for_requests("POST /slack/webhook/[redacted]", 1));

  const std::string text = base::testing::read(s.log_path());
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("SECRET")));
  auto title = s.requests("POST /api/meeting-title").at(0);
  // Header names are logged lower-cased, and both credential headers have their values replaced.
  EXPECT_EQ(title["headers"]["x-app-token"], "[redacted]");
  EXPECT_EQ(title["headers"]["authorization"], "[redacted]");
  EXPECT_EQ(title["body"]["json"]["summary"], "s");
  // Masking with `perms::all` leaves exactly owner read and write, which is mode 0600.
  EXPECT_EQ(fs::status(s.log_path()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// Each multipart part is logged with its name; file parts also carry filename, content type and
// size, and field parts their value.
TEST(Standin, MultipartFieldsAreLoggedWithTheirSizes) {
  Standin s;
  auto c = client(s);
  // A file part of 5 MiB plus 17 bytes, so the logged size is checked exactly.
  const std::string audio(5 * 1024 * 1024 + 17, '\x7f');
  httplib::MultipartFormDataItems items{{"file", audio, "audio.flac", "audio/flac"},
                                        {"skip_summary", "true", "", ""},
                                        {"num_speakers", "2", "", ""},
                                        {"speaker_profiles", R"({"田中":{}})", "", ""},
                                        {"audio_layout", "", "", ""}};
  ASSERT_EQ(c.Post("/process_async", kToken, items)->status, 200);
  // The parts are logged in the order they were sent, which the indexes below rely on.
  auto parts = s.requests("POST /process_async").at(0)["body"]["multipart"];
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0], json({{"name", "file"}, {"filename", "audio.flac"}, {"content_type", "audio/flac"},
                            {"size", audio.size()}}));
  EXPECT_EQ(parts[2]["value"], "2");
  EXPECT_EQ(parts[3]["value"], R"({"田中":{}})");
  EXPECT_EQ(parts[4]["value"], "");
  // An empty field still appears in the log, with an empty value and size 0.
  EXPECT_EQ(parts[4]["size"], 0);

  // Without a file part the job is refused.
  httplib::MultipartFormDataItems no_file{{"skip_summary", "true", "", ""}};
  // A job upload with no file part is refused with 400.
  EXPECT_EQ(c.Post("/process_async", kToken, no_file)->status, 400);
}

// `tls = true` adds a second listener whose certificate chains to a test CA written to
// `ca_file()`.
TEST(Standin, TlsListenerServesTheSameRoutesWithTheTestCa) {
  Standin s({.tls = true});
  ASSERT_GT(s.tls_port(), 0);
  httplib::SSLClient trusted("127.0.0.1", s.tls_port());
  trusted.set_ca_cert_path(s.ca_file().c_str());
  trusted.enable_server_certificate_verification(true);
  // Verification is on, so this request succeeds only if the CA file validates the server's
  // certificate for 127.0.0.1.
  auto r = trusted.Post("/api/meeting-title", kToken, R"({"summary":"s"})", "application/json");
  ASSERT_TRUE(r) << httplib::to_string(r.error());
  EXPECT_EQ(body_json(r)["title"], standins::meeting_fixture()["title"]);
  // Requests that arrive over TLS are marked `tls: true` in the log.
  EXPECT_EQ(s.requests("POST /api/meeting-title").at(0)["tls"], true);

  // A client that trusts only the system's authorities refuses it.
  httplib::SSLClient untrusted("127.0.0.1", s.tls_port());
  untrusted.enable_server_certificate_verification(true);
  EXPECT_FALSE(untrusted.Get("/health"));
}

// A minimal WebSocket client over a plain socket: handshake, one masked
// frame out, one frame back.
class RawWebSocket {
 public:
  // Connects to the loopback port and performs the upgrade handshake. The 5-second receive timeout
  // turns a silent server into a failed read rather than a hang. If the connection fails, the
  // handshake stays empty and the test's prefix check fails.
  explicit RawWebSocket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    send_all("GET /ws/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
    // Reads one byte at a time up to the blank line, so no frame bytes after the headers are
    // consumed here.
    while (handshake_.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::recv(fd_, &c, 1, 0) != 1) break;
      handshake_ += c;
    }
  }
  ~RawWebSocket() { ::close(fd_); }
  const std::string& handshake() const { return handshake_; }

  // Sends one final frame (FIN bit 0x80) with the mask bit set in the length byte, as client
  // frames must be masked. The length fits in seven bits only, so payloads must be under 126
  // bytes; the 15-byte UTF-8 greeting fits.
  void send(unsigned char opcode, const std::string& payload) {
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    std::string frame{static_cast<char>(0x80 | opcode), static_cast<char>(0x80 | payload.size())};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    send_all(frame);
  }
  // Reads one unmasked server frame with a 7-bit length. It returns the opcode and payload, or -1
  // with an empty string if the socket closes or times out.
  std::pair<int, std::string> receive() {
    unsigned char head[2];
    if (!read_exact(head, 2)) return {-1, ""};
    std::string payload(head[1] & 0x7f, '\0');
    if (!read_exact(payload.data(), payload.size())) return {-1, ""};
    return {head[0] & 0x0f, payload};
  }

 private:
  // A single send must write the whole buffer; otherwise the assertion fails and returns from this
  // helper.
  void send_all(const std::string& data) { ASSERT_EQ(::send(fd_, data.data(), data.size(), 0), ssize_t(data.size())); }
  // Loops over partial reads. A return of 0 (peer closed) or -1 (error or receive timeout) yields
  // false.
  bool read_exact(void* into, std::size_t n) {
    auto* p = static_cast<char*>(into);
    while (n > 0) {
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  // Starts at -1 and holds the socket from construction until the destructor closes it.
  int fd_ = -1;
  std::string handshake_;
};

TEST(Standin, WebSocketEchoesTextAndBinaryMessages) {
  Standin s;
  RawWebSocket ws(s.port());
  ASSERT_THAT(ws.handshake(), ::testing::StartsWith("HTTP/1.1 101"));
  // The server's accept value for the fixed key appears in the handshake headers.
  EXPECT_THAT(ws.handshake(), ::testing::HasSubstr("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
  // Text (opcode 1) and binary (opcode 2) frames must each come back with the same opcode and
  // bytes, including a zero byte.
  ws.send(0x1, "こんにちは");
  EXPECT_EQ(ws.receive(), (std::pair<int, std::string>{0x1, "こんにちは"}));
  ws.send(0x2, std::string("\x00\x01\xff", 3));
  EXPECT_EQ(ws.receive(), (std::pair<int, std::string>{0x2, std::string("\x00\x01\xff", 3)}));
  // The upgraded request is logged with action "websocket".
  EXPECT_EQ(s.requests("GET /ws/echo").at(0)["action"], "websocket");
}

// A scenario the program rejects makes the constructor throw, and the reason names the scenario.
TEST(Standin, BadScenarioStopsTheProgramWithItsReason) {
  // Rejected inputs: an empty entry list, a route key without a method, an unknown job action, an
  // unknown top-level key, an entry with both `json` and `body`, and text that is not JSON.
  for (const char* scenario : {R"({"routes":{"POST /x":[]}})", R"({"routes":{"nopath":[{}]}})",
                               R"({"jobs":{"transcription":[{"action":"explode"}]}})", R"({"tokn":"x"})",
                               R"({"routes":{"GET /health":[{"json":1,"body":"x"}]}})", "not json"}) {
    try {
      Standin s({.scenario = scenario});
      ADD_FAILURE() << "started with " << scenario;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("scenario")) << scenario;
    }
  }
}

// TLS is enabled because the session's `ws_url` names the TLS port.
TEST(Standin, DictationSessionAndRefineRoutes) {
  Standin s({.tls = true});
  auto c = client(s);
  httplib::Headers signed_in = kToken;
  signed_in.emplace("Authorization", "Bearer user-token");
  auto session = c.Post("/api/dictation/session", signed_in, "{}", "application/json");
  ASSERT_TRUE(session);
  EXPECT_EQ(session->status, 200);
  const json body = body_json(session);
  EXPECT_EQ(body["api_key"], "standin-speech-key");
  EXPECT_EQ(body["ticket"], "ticket-1");
  // The session answer points the client at a secure WebSocket on the same TLS listener.
  EXPECT_EQ(body["ws_url"], "wss://127.0.0.1:" + std::to_string(s.tls_port()) + "/transcribe-websocket");
  EXPECT_EQ(body["max_session_sec"], 600);
  EXPECT_TRUE(session->has_header("Date"));
  EXPECT_EQ(c.Post("/api/dictation/session", kToken, "{}", "application/json")->status, 401);

  // Refinement replaces dictionary readings found in the text with their written forms, in both
  // the people and terms tables.
  auto refined = c.Post("/api/dictation/refine", signed_in,
                        R"({"dictionary":{"people":{"やまだ":"山田"},"terms":{"くらうど":"クラウド"}},)"
                        R"("text":"やまだのくらうど","ticket":"ticket-1"})",
                        "application/json");
  ASSERT_TRUE(refined);
  EXPECT_EQ(body_json(refined), json({{"text", "山田のクラウド"}, {"refined", true}}));
  // A body with only `text` is refused with 400.
  EXPECT_EQ(c.Post("/api/dictation/refine", signed_in, R"({"text":"x"})", "application/json")->status, 400);
}

// Each speech script here must also stop the program at start-up with a reason naming the
// scenario.
TEST(Standin, BadSpeechScriptsStopTheProgram) {
  // Rejected inputs: an empty list, an unknown `on` value, a `refuse` status of 200, a step with
  // both `json` and `text`, a step with both `close` and `drop`, and an empty speech API key.
  for (const char* scenario :
       {R"({"speech":[]})", R"({"speech":[{"steps":[{"on":"later"}]}]})", R"({"speech":[{"refuse":200}]})",
        R"({"speech":[{"steps":[{"json":1,"text":"x"}]}]})", R"({"speech":[{"steps":[{"close":true,"drop":true}]}]})",
        R"({"speech_api_key":""})"}) {
    try {
      Standin s({.scenario = scenario});
      ADD_FAILURE() << "started with " << scenario;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr("scenario")) << scenario;
    }
  }
}

// A `fixture` entry answers a file's JSON as its body, and a `headers` entry adds response
// headers; `status` still applies alongside a fixture.
TEST(Standin, FixtureBodiesAndHeadersFromTheScenario) {
  base::testing::TempDir dir;
  base::testing::write(dir / "answer.json", R"({"title":"ファイルの題名"})");
  base::testing::write(dir / "scenario.json",
                       R"({"routes":{"POST /api/meeting-title":[{"fixture":"answer.json","headers":{"X-Extra":"1"}}],
                                     "POST /summarize":[{"fixture":"meeting.json","status":201}]}})");
  // The scenario is read from a file. `answer.json` is written beside it, while `meeting.json` is
  // not written and answers the built-in meeting fixture.
  Standin s({.scenario_file = dir / "scenario.json"});
  auto c = client(s);
  auto title = c.Post("/api/meeting-title", kToken, "{}", "application/json");
  EXPECT_EQ(body_json(title)["title"], "ファイルの題名");
  EXPECT_EQ(title->get_header_value("X-Extra"), "1");
  auto from_fixtures = c.Post("/summarize", kToken, R"({"transcript":""})", "application/json");
  EXPECT_EQ(from_fixtures->status, 201);
  EXPECT_EQ(body_json(from_fixtures), standins::meeting_fixture());
}

// The sign-in service's routes as its web client calls them through an
// emulator address: a link is sent, opened once, and the tokens it gives are
// known to the account lookup, the token refresh and the account server's log.
TEST(StandinSignin, EmailLinkSignInLookupAndRefresh) {
  Standin s;
  auto c = client(s);
  // Sign-in calls arrive with the service's host as the first path segment, and the route names
  // follow the colon.
  const std::string toolkit = "/identitytoolkit.googleapis.com/v1/accounts:";
  // `last-link` answers 404 until a link has been sent.
  EXPECT_EQ(c.Get("/standin/signin/last-link")->status, 404);
  auto sent = c.Post(toolkit + "sendOobCode?key=demo-key",
                     R"({"requestType":"EMAIL_SIGNIN","email":"taro@example.jp","continueUrl":"https://quellon.app/auth/callback.html","canHandleCodeInApp":true})",
                     "application/json");
  ASSERT_EQ(sent->status, 200) << sent->body;
  EXPECT_EQ(body_json(sent)["email"], "taro@example.jp");
  // Reading back the last link stands in for opening the mailed link; its code is used to sign in.
  auto last = body_json(c.Get("/standin/signin/last-link"));
  const std::string link = last["link"], code = last["oobCode"];
  // The link is the continue URL with the `key` query value as apiKey, the code, sign-in mode and
  // language appended.
  EXPECT_EQ(link, "https://quellon.app/auth/callback.html?apiKey=demo-key&oobCode=" + code + "&mode=signIn&lang=ja");

  struct Bad {
    std::string body;
    const char* message;
  };
  // Send requests refused with 400 and the error message each must carry.
  const Bad bad_sends[] = {
      {R"({"requestType":"EMAIL_SIGNIN","email":"nobody","continueUrl":"https://quellon.app/x"})", "INVALID_EMAIL"},
      {R"({"requestType":"PASSWORD_RESET","email":"a@b.c","continueUrl":"https://quellon.app/x"})", "INVALID_REQ_TYPE"},
      {R"({"requestType":"EMAIL_SIGNIN","email":"a@b.c"})", "MISSING_CONTINUE_URI"},
  };
  for (const auto& b : bad_sends) {
    auto r = c.Post(toolkit + "sendOobCode?key=demo-key", b.body, "application/json");
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(body_json(r)["error"]["message"], b.message);
  }

  // A code presented with a different address is refused, and it still works afterwards for the
  // right one.
  auto wrong_email = c.Post(toolkit + "signInWithEmailLink?key=demo-key",
                            json{{"email", "hanako@example.jp"}, {"oobCode", code}}.dump(), "application/json");
  EXPECT_EQ(wrong_email->status, 400);
  auto signed_in = c.Post(toolkit + "signInWithEmailLink?key=demo-key",
                          json{{"email", "taro@example.jp"}, {"oobCode", code}}.dump(), "application/json");
  ASSERT_EQ(signed_in->status, 200) << signed_in->body;
  auto tokens = body_json(signed_in);
  const std::string id_token = tokens["idToken"], refresh = tokens["refreshToken"];
  EXPECT_EQ(tokens["expiresIn"], "3600");
  // The ID token has three dot-separated parts.
  EXPECT_EQ(std::count(id_token.begin(), id_token.end(), '.'), 2);
  // A code is good once.
  auto again = c.Post(toolkit + "signInWithEmailLink?key=demo-key",
                      json{{"email", "taro@example.jp"}, {"oobCode", code}}.dump(), "application/json");
  EXPECT_EQ(body_json(again)["error"]["message"], "INVALID_OOB_CODE");

  // Lookup resolves an ID token to its account and refuses a token it did not issue.
  auto user = body_json(c.Post(toolkit + "lookup?key=demo-key", json{{"idToken", id_token}}.dump(), "application/json"));
  EXPECT_EQ(user["users"][0]["email"], "taro@example.jp");
  EXPECT_EQ(user["users"][0]["localId"], tokens["localId"]);
  EXPECT_EQ(c.Post(toolkit + "lookup?key=demo-key", R"({"idToken":"nope"})", "application/json")->status, 400);

  // Refresh takes a form body and answers for the same account; an unknown refresh token gets 400.
  auto fresh = c.Post("/securetoken.googleapis.com/v1/token?key=demo-key",
                      "grant_type=refresh_token&refresh_token=" + refresh, "application/x-www-form-urlencoded");
  ASSERT_EQ(fresh->status, 200) << fresh->body;
  EXPECT_EQ(body_json(fresh)["user_id"], tokens["localId"]);
  EXPECT_EQ(c.Post("/securetoken.googleapis.com/v1/token?key=demo-key", "grant_type=refresh_token&refresh_token=x",
                   "application/x-www-form-urlencoded")
                ->status,
            400);

  // The account server: every flag off by default; a bearer issued here is
  // named in the log by its account, and no credential is written there.
  auto config = c.Get("/api/auth-config", {{"Authorization", "Bearer " + std::string(body_json(fresh)["id_token"])}});
  EXPECT_EQ(body_json(config),
            json::parse(R"({"auth_required":false,"sync_enabled":false,"sync_primary":false,"share_links":false})"));
  ASSERT_TRUE(s.wait_for_requests("GET /api/auth-config", 1));
  // The log names the bearer's account id instead of the credential.
  EXPECT_EQ(s.requests("GET /api/auth-config").at(0)["bearer_uid"], tokens["localId"]);
  const std::string text = base::testing::read(s.log_path());
  // None of the three issued tokens appear anywhere in the log file.
  for (const std::string& secret : {id_token, refresh, std::string(body_json(fresh)["id_token"])})
    EXPECT_EQ(text.find(secret), std::string::npos);
}

// Signs an address in through the sign-in routes; answers its ID token.
std::string sign_in(httplib::Client& c, const std::string& email) {
  // The send result is ignored; `last-link` must then return this send's code, so calls for
  // different addresses must not interleave.
  const std::string toolkit = "/identitytoolkit.googleapis.com/v1/accounts:";
  c.Post(toolkit + "sendOobCode?key=k",
         json{{"requestType", "EMAIL_SIGNIN"}, {"email", email}, {"continueUrl", "https://quellon.app/cb"}}.dump(),
         "application/json");
  const std::string code = body_json(c.Get("/standin/signin/last-link"))["oobCode"];
  auto r = c.Post(toolkit + "signInWithEmailLink?key=k", json{{"email", email}, {"oobCode", code}}.dump(),
                  "application/json");
  return body_json(r)["idToken"];
}

// An Authorization header carrying the token as a bearer.
httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Sync routes accept only bearers issued by the sign-in routes, and each account sees only its own
// meetings.
TEST(StandinSync, MeetingsArePushedPagedAndDeletedPerAccount) {
  Standin s;
  auto c = client(s);
  const std::string taro = sign_in(c, "taro@example.jp"), hanako = sign_in(c, "hanako@example.jp");

  // A missing bearer and one never issued here are both 401.
  EXPECT_EQ(c.Get("/api/sync/meetings")->status, 401);
  EXPECT_EQ(c.Get("/api/sync/meetings", bearer("not-issued-here"))->status, 401);
  // A meeting without `client_id` is refused, and so is a `meetings` value that is not an array.
  EXPECT_EQ(c.Post("/api/sync/meetings", bearer(taro), R"({"meetings":[{"title":"x"}]})", "application/json")->status,
            400);
  EXPECT_EQ(c.Post("/api/sync/meetings", bearer(taro), R"({"meetings":{}})", "application/json")->status, 400);

  json meetings = json::array();
  // Three meetings, m0 to m2, all titled the same.
  for (int i = 0; i < 3; ++i) meetings.push_back({{"client_id", "m" + std::to_string(i)}, {"title", "会議"}});
  auto pushed = c.Post("/api/sync/meetings", bearer(taro), json{{"meetings", meetings}}.dump(), "application/json");
  ASSERT_EQ(pushed->status, 200) << pushed->body;

  // Two pages of two from the beginning; the cursor of the last one lists nothing new.
  auto first = body_json(c.Get("/api/sync/meetings?limit=2", bearer(taro)));
  EXPECT_EQ(first["count"], 2);
  EXPECT_EQ(first["has_more"], true);
  EXPECT_EQ(first["meetings"][0]["title"], "会議");
  auto second = body_json(c.Get("/api/sync/meetings?limit=2&since=" + first["next_since"].get<std::string>() +
                                    "&after_id=" + std::to_string(first["next_id"].get<int>()),
                                bearer(taro)));
  EXPECT_EQ(second["count"], 1);
  EXPECT_EQ(second["has_more"], false);
  // The cursor after the last page; while nothing changes it lists no meetings and `next_since` is
  // null.
  auto cursor = "/api/sync/meetings?since=" + second["next_since"].get<std::string>() +
                "&after_id=" + std::to_string(second["next_id"].get<int>());
  auto none = body_json(c.Get(cursor, bearer(taro)));
  EXPECT_EQ(none["meetings"], json::array());
  EXPECT_EQ(none["next_since"], nullptr);
  EXPECT_EQ(body_json(c.Get("/api/sync/meetings", bearer(hanako)))["count"], 0);

  // A deletion is a change after the cursor, carrying deleted_at; deleting again still succeeds.
  EXPECT_EQ(c.Delete("/api/sync/meetings/m1", bearer(taro))->status, 200);
  EXPECT_EQ(c.Delete("/api/sync/meetings/m1", bearer(taro))->status, 200);
  EXPECT_EQ(c.Delete("/api/sync/meetings/m1")->status, 401);
  // The deletion counts as a change after the old cursor, so m1 comes back once, with `deleted_at`
  // set.
  auto after_delete = body_json(c.Get(cursor, bearer(taro)));
  ASSERT_EQ(after_delete["count"], 1);
  EXPECT_EQ(after_delete["meetings"][0]["client_id"], "m1");
  EXPECT_TRUE(after_delete["meetings"][0]["deleted_at"].is_string());
  // A non-numeric `after_id` is refused with 400.
  EXPECT_EQ(c.Get("/api/sync/meetings?after_id=x", bearer(taro))->status, 400);

  // Waits for all three DELETE calls to be logged, then checks the push and the delete carry the
  // same account.
  ASSERT_TRUE(s.wait_for_requests("DELETE /api/sync/meetings/m1", 3));
  EXPECT_EQ(s.requests("POST /api/sync/meetings").back()["bearer_uid"],
            s.requests("DELETE /api/sync/meetings/m1").at(0)["bearer_uid"]);
}

// Folders are merged by client_id and deletion keeps the folder with a `deleted_at` time; the
// dictionary is replaced per account.
TEST(StandinSync, FoldersAndDictionaryAreKeptPerAccount) {
  Standin s;
  auto c = client(s);
  const std::string taro = sign_in(c, "taro@example.jp");
  auto put = c.Put("/api/sync/folders", bearer(taro),
                   R"({"folders":[{"client_id":"f1","name":"案件A"},{"client_id":"f2","name":"案件B"}]})",
                   "application/json");
  ASSERT_EQ(put->status, 200) << put->body;
  // Marking f2 deleted leaves f1 untouched and keeps f2 in the listing.
  c.Put("/api/sync/folders", bearer(taro), R"({"folders":[{"client_id":"f2","deleted":true}]})", "application/json");
  auto folders = body_json(c.Get("/api/sync/folders", bearer(taro)))["folders"];
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0], json::parse(R"({"client_id":"f1","name":"案件A","deleted_at":null})"));
  EXPECT_EQ(folders[1]["name"], "案件B");
  EXPECT_TRUE(folders[1]["deleted_at"].is_string());
  // A folder without a name is refused with 400.
  EXPECT_EQ(c.Put("/api/sync/folders", bearer(taro), R"({"folders":[{"client_id":"f3"}]})", "application/json")->status,
            400);

  // An account that never stored a dictionary gets empty people and terms tables.
  EXPECT_EQ(body_json(c.Get("/api/sync/dictionary", bearer(taro))),
            json::parse(R"({"entries":{"people":{},"terms":{}}})"));
  // The upload carries new entries plus a removal list; removing a reading that was never stored
  // is accepted.
  auto dict = c.Put("/api/sync/dictionary", bearer(taro),
                    R"({"entries":{"people":{"さとう":"佐藤"},"terms":{"くえろん":"Quellon"}},"deleted":{"people":["すずき"],"terms":[]}})",
                    "application/json");
  ASSERT_EQ(dict->status, 200) << dict->body;
  EXPECT_EQ(body_json(c.Get("/api/sync/dictionary", bearer(taro)))["entries"],
            json::parse(R"({"people":{"さとう":"佐藤"},"terms":{"くえろん":"Quellon"}})"));
  // A term whose value is not a string is refused with 400.
  EXPECT_EQ(c.Put("/api/sync/dictionary", bearer(taro), R"({"entries":{"terms":{"a":1}}})", "application/json")->status,
            400);
  EXPECT_EQ(c.Get("/api/sync/dictionary")->status, 401);
}

// A scripted sync route answers from its script in order, in place of the built-in meeting
// storage.
TEST(StandinSync, ScriptedAnswersReplaceTheBuiltInOnes) {
  Standin s({.scenario = R"({"routes":{"POST /api/sync/meetings":[{"status":500},{"status":200,"json":{"ok":true}}]}})"});
  auto c = client(s);
  const std::string taro = sign_in(c, "taro@example.jp");
  EXPECT_EQ(c.Post("/api/sync/meetings", bearer(taro), R"({"meetings":[]})", "application/json")->status, 500);
  EXPECT_EQ(c.Post("/api/sync/meetings", bearer(taro), R"({"meetings":[]})", "application/json")->status, 200);
  ASSERT_TRUE(s.wait_for_requests("POST /api/sync/meetings", 2));
  EXPECT_EQ(s.requests("POST /api/sync/meetings").at(0)["scripted"], "POST /api/sync/meetings");
}

// Pages call the account server and the sign-in service from the loopback
// bridge's origin or the native windows' app scheme: preflights are answered
// for those origins only, and the answers carry the origin back.
TEST(StandinSignin, CrossOriginPreflightsForTheApplicationsPages) {
  // Pages from the loopback bridge or the native windows send an Origin. Preflights are answered
  // only for those origins, and answers echo the origin back.
  Standin s({.scenario = R"({"routes":{"GET /api/auth-config":[{"json":{"auth_required":true}}]}})"});
  auto c = client(s);
  struct Case {
    std::string path, origin;
    int status;
  };
  // Accepted origins: a loopback origin with a port, the app scheme, and a localhost origin. A
  // foreign host and a loopback origin with a malformed port are refused with 403.
  const Case cases[] = {
      {"/api/auth-config", "http://127.0.0.1:40123", 204},
      {"/api/auth-config", "quellon-app://localhost", 204},
      {"/identitytoolkit.googleapis.com/v1/accounts:sendOobCode", "http://localhost:5173", 204},
      {"/securetoken.googleapis.com/v1/token", "quellon-app://localhost", 204},
      {"/api/auth-config", "https://evil.example", 403},
      {"/api/auth-config", "http://127.0.0.1:80x", 403},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path + " " + k.origin);
    // Each case is an OPTIONS preflight asking for GET with two request headers.
    auto r = c.Options(k.path, {{"Origin", k.origin},
                                {"Access-Control-Request-Method", "GET"},
                                {"Access-Control-Request-Headers", "authorization,x-quellon-platform"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (k.status == 204) {
      EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), k.origin);
      // The requested headers are echoed back as the allowed ones.
      EXPECT_EQ(r->get_header_value("Access-Control-Allow-Headers"), "authorization,x-quellon-platform");
    } else {
      EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
    }
  }
  // Scripted answers carry the origin too.
  auto scripted = c.Get("/api/auth-config", {{"Origin", "quellon-app://localhost"}});
  EXPECT_EQ(body_json(scripted)["auth_required"], true);
  EXPECT_EQ(scripted->get_header_value("Access-Control-Allow-Origin"), "quellon-app://localhost");
  auto foreign = c.Get("/api/auth-config", {{"Origin", "https://evil.example"}});
  EXPECT_FALSE(foreign->has_header("Access-Control-Allow-Origin"));
  // Routes of the processing service are not for pages.
  EXPECT_EQ(c.Options("/summarize", {{"Origin", "quellon-app://localhost"}})->status, 405);
}

// Writes the generated meeting speech to a WAV file and reads its format back with `soxi`.
TEST(StandinSpeech, MeetingSpeechIsSixteenKilohertzMono) {
  base::testing::TempDir dir;
  auto wav = dir / "meeting.wav";
  auto written = standins::write_meeting_speech_wav(wav);
  ASSERT_TRUE(written) << written.error();
  // `-r` reports the sample rate, `-c` the channel count, and `-D` the duration in seconds.
  auto rate = base::run({"soxi", "-r", wav.string()}, 10s);
  ASSERT_TRUE(rate);
  auto channels = base::run({"soxi", "-c", wav.string()}, 10s);
  auto seconds = base::run({"soxi", "-D", wav.string()}, 10s);
  EXPECT_EQ(rate->out, "16000\n");
  EXPECT_EQ(channels->out, "1\n");
  EXPECT_GT(std::stod(seconds->out), 3.0);  // four spoken sentences
}

// ---- fake-quellon-cli ------------------------------------------------------

fs::path fake_cli() {
  // `QUELLON_BIN_DIR` from the environment overrides the directory compiled in under the same
  // name.
  const char* bin = std::getenv("QUELLON_BIN_DIR");
  return fs::path(bin ? bin : QUELLON_BIN_DIR) / "fake-quellon-cli";
}

// Environment variables set the exit code, stderr, stdout, one file to write with its content, and
// where to record the command line.
TEST(FakeQuellonCli, DoesWhatItsEnvironmentSays) {
  base::testing::TempDir dir;
  base::SpawnOptions options;
  options.env = {{"FAKE_QUELLON_CLI_ARGV_FILE", (dir / "argv.jsonl").string()},
                 {"FAKE_QUELLON_CLI_EXIT", "3"},
                 {"FAKE_QUELLON_CLI_STDERR", "USER_ERROR: 失敗しました"},
                 {"FAKE_QUELLON_CLI_STDOUT", "out"},
                 {"FAKE_QUELLON_CLI_WRITE_FILE", (dir / "out" / "summary_1.md").string()},
                 {"FAKE_QUELLON_CLI_WRITE_CONTENT", "# 要約"}};
  // The argument that starts with "-x" after `=` must be recorded exactly as passed.
  auto r = base::run({fake_cli().string(), "summarize", "-f", "t.txt", "--participants=-x"}, 10s, options);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 3);
  EXPECT_EQ(r->err, "USER_ERROR: 失敗しました");
  EXPECT_EQ(r->out, "out");
  EXPECT_EQ(base::testing::read(dir / "out" / "summary_1.md"), "# 要約");
  // The argv file parses as a single JSON array of the arguments, without the program path.
  EXPECT_EQ(json::parse(base::testing::read(dir / "argv.jsonl")),
            json({"summarize", "-f", "t.txt", "--participants=-x"}));

  // By default: success, and no file written anywhere.
  base::testing::TempDir quiet;
  base::SpawnOptions in_quiet;
  // Running in an empty working directory shows that no file is written by default.
  in_quiet.cwd = quiet.path();
  auto plain = base::run({fake_cli().string(), "notify", "x"}, 10s, in_quiet);
  EXPECT_TRUE(plain->status.success());
  EXPECT_TRUE(fs::is_empty(quiet.path()));
}

// With the hang variable set, the program records its command line and then waits until a signal
// ends it.
TEST(FakeQuellonCli, HangsUntilKilled) {
  base::testing::TempDir dir;
  base::SpawnOptions options;
  options.env = {{"FAKE_QUELLON_CLI_HANG", "1"}, {"FAKE_QUELLON_CLI_ARGV_FILE", (dir / "argv.jsonl").string()}};
  auto child = base::spawn({fake_cli().string(), "process"}, options);
  ASSERT_TRUE(child);
  // The child has not exited after 300 ms.
  EXPECT_FALSE(child->wait_for(300ms));
  EXPECT_TRUE(fs::exists(dir / "argv.jsonl"));  // the command line is recorded before hanging
  child->kill(SIGTERM);
  auto status = child->wait();
  // The status reports termination by the signal sent, not an exit code.
  EXPECT_EQ(status.signal, SIGTERM);
}

}  // namespace
