#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "dictation/soniox.hpp"
#include "tests/standins/speech.hpp"
#include "tests/standins/standin_harness.hpp"

namespace dictation::soniox {
namespace {

using namespace std::chrono_literals;
using base::testing::ScopedEnv;

// Chunks of the sizes a microphone gives, and a few odd ones.
std::vector<std::string> chunks() {
  std::vector<std::string> out;
  for (int i = 0; i < 6; ++i) {
    // Six chunks: four of 1280 bytes, one of 1279 and one of 3, so the checks also cover odd and
    // tiny sizes.
    std::string c(i == 4 ? 1279 : i == 5 ? 3 : 1280, '\0');
    // The bytes follow a fixed pattern of chunk and byte index, so every call builds the same
    // chunks and audio_hash can recompute their hash.
    for (std::size_t j = 0; j < c.size(); ++j) c[j] = static_cast<char>((i * 31 + j * 7) & 0xff);
    out.push_back(std::move(c));
  }
  return out;
}

struct StreamRun {
  std::optional<Transcript> transcript;
  std::vector<std::string> heard;
  nlohmann::json end;  // the stand-in's record of the connection
};

// The stand-in's record of the end of the last speech connection, once it
// has one; null when none came.
nlohmann::json connection_end(const standins::Standin& standin) {
  nlohmann::json end;
  base::testing::eventually([&] {
    for (const auto& line : standin.requests("GET /transcribe-websocket"))
      if (line["action"] == "websocket_end") end = line;
    return !end.is_null();
  });
  return end;
}

class StreamStandin : public ::testing::Test {
 protected:
  // Streams the chunks, then ends the speech (unless `keep_talking`), and
  // waits for the result.
  StreamRun stream_with(standins::Standin& standin, bool keep_talking = false, std::string key = "standin-speech-key",
                  std::vector<std::string> terms = {"山田"}, bool connects = true) {
    ScopedEnv trust("SSL_CERT_FILE", standin.ca_file().string());
    base::Channel<std::string> audio;
    for (auto& c : chunks()) audio.send(c);
    // Leaving the channel open models speech that is still going on, so only what the server does
    // can end the stream.
    if (!keep_talking) audio.close();
    StreamRun run;
    const std::string url = "wss://127.0.0.1:" + std::to_string(standin.tls_port()) + "/transcribe-websocket";
    run.transcript = stream(url, key, "stt-rt-v5", terms, audio,
                            [&](const std::string& text) { run.heard.push_back(text); });
    // Skipped for connections that are expected to fail, which leave no end record to wait for.
    if (connects) run.end = connection_end(standin);
    return run;
  }
  static std::string audio_hash() {
    // This is the FNV-1a 64-bit offset basis. Each chunk continues the hash of the one before, so
    // the result covers all chunks in order.
    std::uint64_t h = 1469598103934665603ull;
    for (auto& c : chunks()) h = standins::fnv1a(c, h);
    return standins::fnv1a_hex(h);
  }
  // 8 s after finalize become 1.6 s; each connect and send may take 1 s.
  ScopedEnv scale_{"QUELLON_TEST_DICTATION_TIME_SCALE", "0.2"};
};

TEST_F(StreamStandin, ConfigChunksFinalizeEndMarkerAndClose) {
  standins::Standin standin({.tls = true});
  auto run = stream_with(standin);
  ASSERT_TRUE(run.transcript);
  EXPECT_EQ(*run.transcript, (Transcript{"これは音声入力のテストです。", std::nullopt, false}));
  EXPECT_EQ(run.heard, (std::vector<std::string>{"これは", "これは音声入力のテストです。"}));

  ASSERT_FALSE(run.end.is_null());
  EXPECT_EQ(run.end["config_text"],
            R"({"audio_format":"pcm_s16le","context":{"terms":["山田"]},"enable_endpoint_detection":false,)"
            R"("language_hints":["ja"],"model":"stt-rt-v5","num_channels":1,"sample_rate":16000})");
  // Every chunk as it came, one message each, then finalize and the empty frame.
  const auto& m = run.end["messages"];
  // Nine messages: the config at index 0, the six binary chunks at indices 1 to 6, finalize at 7
  // and the empty text frame at 8.
  ASSERT_EQ(m.size(), 9u);
  const auto sent = chunks();
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(m[i + 1]["binary"], sent[i].size());
  EXPECT_EQ(m[7]["text"], R"({"type":"finalize"})");
  EXPECT_EQ(m[8]["text"], "");
  EXPECT_EQ(run.end["audio"]["fnv1a"], audio_hash());
  // The credential went only in the upgrade header.
  auto upgrade = standin.requests("GET /transcribe-websocket")[0];
  EXPECT_EQ(upgrade["action"], "websocket");
  EXPECT_EQ(upgrade["headers"]["authorization"], "[redacted]");
  EXPECT_EQ(run.end["config_text"].get<std::string>().find("standin-speech-key"), std::string::npos);
}

TEST_F(StreamStandin, ScriptedEndings) {
  struct Case {
    const char* name;
    const char* script;
    bool keep_talking;
    Transcript expected;
  };
  // Each Transcript lists the text, then the error (nullopt when there is none), then a flag. Each
  // script step fires "on" a client event and answers with tokens, a close, a drop or an error.
  const std::vector<Case> cases = {
      {"early close while speaking",
       R"({"steps":[{"on":"audio","count":2,"tokens":[{"text":"途中","is_final":true}],"close":true}]})", true,
       {"途中", "聞き取りの途中で接続が切れました", false}},
      {"drop while speaking", R"({"steps":[{"on":"config","drop":true}]})", true,
       {"", "聞き取りの途中で接続が切れました", false}},
      {"close after finalize without fin",
       R"({"steps":[{"on":"audio","tokens":[{"text":"今日","is_final":true},{"text":"は晴れ","is_final":false}]},
                    {"on":"finalize","close":true}]})",
       false, {"今日は晴れ", std::nullopt, true}},
      {"no answer after finalize, something heard",
       R"({"steps":[{"on":"audio","tokens":[{"text":"はい","is_final":true}]}]})", false, {"はい", std::nullopt, true}},
      {"no answer after finalize, nothing heard", R"({"steps":[]})", false,
       {"", "聞き取りが終わりませんでした。もう一度お試しください", true}},
      {"error code", R"({"steps":[{"on":"config","json":{"error_code":400,"error_message":"bad"}}]})", true,
       {"", "聞き取りを始められませんでした", false}},
      {"finished before the end of speech",
       R"({"steps":[{"on":"audio","tokens":[{"text":"終わり","is_final":true},{"text":"かも","is_final":false}],"finished":true}]})",
       true, {"終わり", std::nullopt, false}},
      {"end markers never in the text, junk ignored",
       R"({"steps":[{"on":"config","text":"not json"},{"binary":"xx"},
                    {"tokens":[{"text":"あ","is_final":true},{"text":"<end>","is_final":true}]},
                    {"on":"finalize","delay_ms":50,"tokens":[{"text":"い","is_final":true},{"text":"<fin>","is_final":true}]}]})",
       false, {"あい", std::nullopt, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standins::Standin standin({.scenario = std::string(R"({"speech":[)") + c.script + "]}", .tls = true});
    auto run = stream_with(standin, c.keep_talking);
    ASSERT_TRUE(run.transcript);
    EXPECT_EQ(*run.transcript, c.expected);
    // No interim text handed to the callback may contain the end marker, even though the server
    // sends it as a final token.
    for (const auto& h : run.heard) EXPECT_EQ(h.find("<end>"), std::string::npos);
  }
}

TEST_F(StreamStandin, RefusedConnectionsConnectNothing) {
  standins::Standin standin({.scenario = R"({"speech":[{"refuse":503}]})", .tls = true});
  // Both this wrong key and the scripted 503 refusal below end in the same error, with empty text.
  auto wrong_key = stream_with(standin, false, "another-key", {}, false);
  ASSERT_TRUE(wrong_key.transcript);
  EXPECT_EQ(*wrong_key.transcript, (Transcript{"", "聞き取りのサービスにつながりませんでした", false}));
  auto refused = stream_with(standin, false, "standin-speech-key", {}, false);
  ASSERT_TRUE(refused.transcript);
  EXPECT_EQ(refused.transcript->error, "聞き取りのサービスにつながりませんでした");
  // A key containing a newline cannot form a header, so this stream fails before any request; that
  // is why the count below stays at two.
  auto control = stream_with(standin, false, "bad\nkey", {}, false);
  EXPECT_EQ(control.transcript->error, "聞き取りのサービスにつながりませんでした");
  EXPECT_EQ(standin.requests("GET /transcribe-websocket").size(), 2u);  // the bad header never left
}

TEST_F(StreamStandin, TheTaskTakesTheSessionSetsTheTicketAndStartsTheLimitTimer) {
  standins::Standin standin({.tls = true});
  ScopedEnv trust("SSL_CERT_FILE", standin.ca_file().string());
  ScopedEnv token("QUELLON_APP_TOKEN", "app");
  backend::Client client(standin.base_url());
  client.set_token("user");
  TaskInputs in;
  in.session_task = base::runtime().spawn_task([client](std::stop_token stop) { return client.take_session(stop); });
  in.hint_terms = {};
  in.audio = std::make_shared<base::Channel<std::string>>();
  in.heard = std::make_shared<base::Latest<std::string>>();
  in.ticket = std::make_shared<TaskInputs::TicketSlot>();
  in.take = 3;
  std::vector<std::chrono::seconds> timers;
  int failed = 0;
  in.stream_failed = [&](std::uint64_t) { ++failed; };
  // Keeps each requested duration and never fires the callbacks.
  in.start_timer = [&](std::chrono::seconds d, std::function<void()>) { timers.push_back(d); };
  auto audio = in.audio;
  auto heard = in.heard;
  auto ticket = in.ticket;
  auto task = spawn_task(std::move(in));
  audio->send(std::string(1280, '\x10'));
  auto seen = heard->wait_changed(0, 10s);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->first, "これは");
  // Closing the channel ends the speech, so the task finalizes and returns the full transcript.
  audio->close();
  auto t = task.join();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text, "これは音声入力のテストです。");
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(timers, std::vector<std::chrono::seconds>{595s});
  EXPECT_EQ(ticket->value, "ticket-1");
  EXPECT_TRUE(heard->closed());
}

TEST_F(StreamStandin, AnAbortedTaskSendsNothingMore) {
  standins::Standin standin({.scenario = R"({"speech":[{"steps":[]}]})", .tls = true});
  ScopedEnv trust("SSL_CERT_FILE", standin.ca_file().string());
  // Removes the time scale, so the stream's bounds run at full length and the abort, not a
  // timeout, is what ends the connection.
  ScopedEnv unscaled("QUELLON_TEST_DICTATION_TIME_SCALE", std::nullopt);
  TaskInputs in;
  backend::Session s;
  s.ws_url = "wss://127.0.0.1:" + std::to_string(standin.tls_port()) + "/transcribe-websocket";
  s.api_key = "standin-speech-key";
  s.ticket = "t";
  s.model = "stt-rt-v5";
  in.session_task = base::runtime().spawn_task(
      [s](std::stop_token) { return base::Result<backend::Session, backend::BackendError>(s); });
  in.audio = std::make_shared<base::Channel<std::string>>();
  int commands = 0;
  in.stream_failed = [&](std::uint64_t) { ++commands; };
  in.start_timer = [](std::chrono::seconds, std::function<void()>) {};
  auto audio = in.audio;
  auto task = spawn_task(std::move(in));
  audio->send(std::string(1280, '\x01'));
  ASSERT_TRUE(standin.wait_for_requests("GET /transcribe-websocket", 1, 10s));
  task.abort();
  EXPECT_FALSE(task.join().has_value());
  EXPECT_EQ(commands, 0);
  // After the abort the audio channel refuses any late send.
  EXPECT_FALSE(audio->send("late"));
  // The stand-in saw the connection end without finalize or the empty frame.
  const nlohmann::json end = connection_end(standin);
  ASSERT_FALSE(end.is_null());
  // Any text message must equal the config text, which shows that neither finalize nor the empty
  // frame went out.
  for (const auto& m : end["messages"]) EXPECT_FALSE(m.contains("text") && m["text"] != end["config_text"]);
}

}  // namespace
}  // namespace dictation::soniox
