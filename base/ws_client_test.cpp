#include "base/ws_client.hpp"

#include <chrono>
#include <csignal>
#include <optional>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "base/testing.hpp"
#include "base/testing_tls.hpp"
#include "tests/standins/standin_harness.hpp"

namespace {

namespace ws = base::ws;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using namespace std::chrono_literals;

// The stand-in with its TLS listener, made once for the suite.
class WsClient : public ::testing::Test {
 protected:
  // A raw pointer created here and deleted in TearDownTestSuite, so one server outlives every test
  // in the suite.
  static void SetUpTestSuite() { standin_ = new standins::Standin({.tls = true}); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  static std::string wss(const std::string& path, const std::string& host = "127.0.0.1") {
    return "wss://" + host + ":" + std::to_string(standin_->tls_port()) + path;
  }
  static ws::ConnectOptions to(std::string url) {
    ws::ConnectOptions o;
    o.url = std::move(url);
    o.timeout = 10s;
    return o;
  }
  ScopedEnv trust_{"SSL_CERT_FILE", standin_->ca_file().string()};
  static inline standins::Standin* standin_ = nullptr;
};

TEST_F(WsClient, EchoOverVerifiedTlsInOrderThenClose) {
  // Both an IP literal and a name must pass host name verification.
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto options = to(wss("/ws/echo?lang=ja", host));
    options.headers = {{"Authorization", "Bearer ws-secret-31"}, {"X-Session-Lang", "ja"}};
    auto client = ws::Client::connect(options);
    ASSERT_TRUE(client.ok()) << client.error().message;
    auto& c = **client;

    const std::string binary("\x00\x01\xff\xfe", 4);
    ASSERT_TRUE(c.send_text("こんにちは").ok());
    ASSERT_TRUE(c.send_binary(binary).ok());
    // 200000 bytes stays far below the default max_message_bytes of 16 MiB.
    ASSERT_TRUE(c.send_text(std::string(200000, 'x')).ok());
    auto first = c.receive(5s);
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_FALSE(first->binary);
    EXPECT_EQ(first->data, "こんにちは");
    auto second = c.receive(5s);
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_TRUE(second->binary);
    EXPECT_EQ(second->data, binary);
    auto third = c.receive(5s);
    ASSERT_TRUE(third.ok()) << third.error().message;
    EXPECT_EQ(third->data.size(), 200000u);

    // After close, receive and send both report `closed`, since every earlier message has been
    // taken.
    ASSERT_TRUE(c.close().ok());
    auto after = c.receive(1s);
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().kind, ws::ErrorKind::closed);
    auto late = c.send_text("too late");
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().kind, ws::ErrorKind::closed);
  }
  // The upgrade carried our headers.
  auto upgrades = standin_->requests("GET /ws/echo");
  ASSERT_EQ(upgrades.size(), 2u);
  EXPECT_EQ(upgrades[0]["headers"]["x-session-lang"], "ja");
  EXPECT_TRUE(upgrades[0]["headers"].contains("authorization"));
  EXPECT_EQ(upgrades[0]["tls"], true);
}

TEST_F(WsClient, ReceiveTimesOutAndTheConnectionStaysUsable) {
  auto client = ws::Client::connect(to(wss("/ws/echo")));
  ASSERT_TRUE(client.ok()) << client.error().message;
  // Nothing was sent, so 100 ms must give `timeout`, not `closed`, and the next send and receive
  // still work.
  auto none = (*client)->receive(100ms);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, ws::ErrorKind::timeout);
  ASSERT_TRUE((*client)->send_text("still here").ok());
  auto echoed = (*client)->receive(5s);
  ASSERT_TRUE(echoed.ok()) << echoed.error().message;
  EXPECT_EQ(echoed->data, "still here");
}

TEST_F(WsClient, SendingAndReceivingFromTwoThreads) {
  auto client = ws::Client::connect(to(wss("/ws/echo")));
  ASSERT_TRUE(client.ok()) << client.error().message;
  auto& c = **client;
  constexpr int count = 200;
  // Sends 0..199 while this thread receives; the echoes must come back in send order. An ASSERT
  // inside the lambda only returns from the lambda.
  std::thread sender([&] {
    for (int i = 0; i < count; ++i) ASSERT_TRUE(c.send_text(std::to_string(i)).ok());
  });
  for (int i = 0; i < count; ++i) {
    auto m = c.receive(5s);
    ASSERT_TRUE(m.ok()) << m.error().message;
    EXPECT_EQ(m->data, std::to_string(i));
  }
  sender.join();
}

TEST_F(WsClient, RefusedConnections) {
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> ca_file;
    ws::ErrorKind kind;
    int status = 0;
  } cases[] = {
      {"CA not trusted", wss("/ws/echo"), std::nullopt, ws::ErrorKind::tls},
      {"another CA trusted", wss("/ws/echo"), "", ws::ErrorKind::tls},
      {"no such route", wss("/ws/none"), standin_->ca_file().string(), ws::ErrorKind::handshake, 404},
      {"plain ws elsewhere", "ws://quellon-test.invalid/ws", standin_->ca_file().string(), ws::ErrorKind::insecure},
      {"http scheme", "https://127.0.0.1/ws", standin_->ca_file().string(), ws::ErrorKind::invalid_url},
      {"credentials", "wss://u:p@127.0.0.1/ws", standin_->ca_file().string(), ws::ErrorKind::invalid_url},
      {"bad port", "wss://127.0.0.1:99999/ws", standin_->ca_file().string(), ws::ErrorKind::invalid_url},
  };
  TempDir dir;
  auto stranger = base::testing::make_test_certificates(dir.path());
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Swaps the placeholder "" for the unrelated CA's file.
    if (c.ca_file && c.ca_file->empty()) c.ca_file = stranger.ca_cert.string();
    ScopedEnv ca("SSL_CERT_FILE", c.ca_file);
    auto client = ws::Client::connect(to(c.url));
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().kind, c.kind) << client.error().message;
    EXPECT_EQ(client.error().status, c.status);
  }
}

TEST_F(WsClient, PlainWsReachesLoopbackOnly) {
  auto client = ws::Client::connect(to("ws://127.0.0.1:" + std::to_string(standin_->port()) + "/ws/echo"));
  ASSERT_TRUE(client.ok()) << client.error().message;
  ASSERT_TRUE((*client)->send_text("plain").ok());
  auto m = (*client)->receive(5s);
  ASSERT_TRUE(m.ok()) << m.error().message;
  EXPECT_EQ(m->data, "plain");
}

// A stand-in whose certificate, from a trusted CA, names another host.
TEST(WsClientHostName, ACertificateForAnotherHostIsRefused) {
  TempDir dir;
  auto elsewhere = base::testing::make_test_certificates(dir.path(), {"elsewhere.test"});
  base::SpawnOptions spawn;
  spawn.out = base::Stdio::pipe;
  spawn.parent_death_signal = SIGTERM;
  auto child = base::spawn({standins::standin_program().string(), "--tls-cert", elsewhere.server_cert.string(),
                            "--tls-key", elsewhere.server_key.string()},
                           spawn);
  ASSERT_TRUE(child.ok()) << child.error();
  std::string out;
  // Polls the child's stdout in 50 ms steps until a whole first line has arrived or 10 s pass;
  // that line is JSON naming the TLS port.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       out.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline;) {
    pollfd fd{child->stdout_fd(), POLLIN, 0};
    ::poll(&fd, 1, 50);
    if (!child->read_available(child->stdout_fd(), out)) break;
  }
  // Parsing with exceptions turned off gives a discarded value on bad input, which is_object
  // rejects.
  auto line = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
  ASSERT_TRUE(line.is_object() && line.contains("tls_port")) << out;

  ScopedEnv ca("SSL_CERT_FILE", elsewhere.ca_cert.string());
  ws::ConnectOptions options;
  options.url = "wss://127.0.0.1:" + std::to_string(line["tls_port"].get<int>()) + "/ws/echo";
  auto client = ws::Client::connect(options);
  // The child is stopped before the checks, so a failed ASSERT does not leave it running.
  child->kill(SIGTERM);
  child->wait();
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().kind, ws::ErrorKind::tls) << client.error().message;
}

}  // namespace
