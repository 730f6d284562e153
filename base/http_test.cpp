#include "base/http.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/http_test_support.hpp"
#include "base/log.hpp"
#include "base/testing.hpp"
#include "base/testing_tls.hpp"

namespace {

namespace http = base::http;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using namespace std::chrono_literals;

// An httplib server on 127.0.0.1 and an ephemeral port, served from its own
// thread for the test's lifetime.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
      : server_(std::move(server)) {}
  ~LoopbackServer() {
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  httplib::Server& routes() { return *server_; }
  // Starts listening; requests sent after this are queued until served.
  void start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only reaches a server that is already running.
    base::testing::eventually([&] { return server_->is_running(); }, base::testing::wait_limit, 1ms);
    ASSERT_TRUE(server_->is_running());
  }
  std::string origin(const std::string& scheme = "http", const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(port_);
  }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// A port nothing listens on: bound, then closed again.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Holds a handler until the test lets it go (or ten seconds pass), so a
// time-out can be provoked without a sleeping test.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 10s, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// ---- address rules --------------------------------------------------------------------

TEST(HttpAddress, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true},  {"127.5.6.7", true},     {"localhost", true},   {"LocalHost", true},
      {"::1", true},        {"[::1]", true},         {"128.0.0.1", false},  {"10.0.0.1", false},
      {"example.com", false}, {"127.0.0.1.example.com", false}, {"localhost.example.com", false},
      {"[::2]", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(HttpAddress, PlainHttpElsewhereAndOddAddressesAreRefusedBeforeAnyConnection) {
  struct Case {
    const char* url;
    http::ErrorKind kind;
  } cases[] = {
      // Resolving any of these would fail as `connect`: `insecure` shows no
      // attempt was made.
      {"http://quellon-test.invalid/", http::ErrorKind::insecure},
      {"http://10.255.255.1:9/x", http::ErrorKind::insecure},
      {"http://127.0.0.1.quellon-test.invalid/", http::ErrorKind::insecure},
      {"http://[::2]:9/", http::ErrorKind::insecure},
      {"ftp://127.0.0.1/file", http::ErrorKind::invalid_url},
      {"file:///etc/passwd", http::ErrorKind::invalid_url},
      {"not a url", http::ErrorKind::invalid_url},
      {"http://user:pass@127.0.0.1:9/", http::ErrorKind::invalid_url},
  };
  for (const auto& c : cases) {
    auto r = http::send(http::get(c.url));
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error().kind, c.kind) << c.url << ": " << r.error().message;
    EXPECT_THAT(r.error().message, ::testing::Not(::testing::HasSubstr("pass@"))) << c.url;
  }
}

TEST(HttpAddress, RedactedUrlsAndJoinedPaths) {
  EXPECT_EQ(http::redacted_url("https://api.example.test:8443/a/b?token=s3cret#frag"), "https://api.example.test:8443/a/b");
  EXPECT_EQ(http::redacted_url("https://u:pw@api.example.test/x"), "https://api.example.test/x");
  EXPECT_EQ(http::redacted_url("nonsense?token=s3cret"), "nonsense");
  auto parts = http::parse_url("HTTPS://[::1]:8443/a%20b?q=1");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "https");
  EXPECT_EQ(parts->host, "[::1]");
  EXPECT_EQ(parts->port, "8443");
  EXPECT_EQ(parts->path, "/a%20b");
  EXPECT_EQ(http::parse_url("https://h.test")->port, std::nullopt);
  EXPECT_FALSE(http::parse_url("no scheme here"));
  struct Case {
    const char* segment;
    const char* joined;
  } cases[] = {
      {"job-1", "http://h/result/job-1"},
      {"../admin", "http://h/result/..%2Fadmin"},
      {"..", "http://h/result/%2E%2E"},
      {"a b?c#d", "http://h/result/a%20b%3Fc%23d"},
      {"会議", "http://h/result/%E4%BC%9A%E8%AD%B0"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::join_path("http://h/", {"result", c.segment}), c.joined);
}

// ---- requests against a loopback server -----------------------------------------------

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        targets_.push_back(req.target);
        for (const auto& [name, value] : req.headers) received_headers_.push_back(name + ": " + value);
      }
      res.set_header("X-Reply", "yes");
      res.set_content(req.method + "|" + req.get_header_value("Content-Type") + "|" + req.body, "text/plain");
    };
    auto& r = server_.routes();
    r.Get(R"(/echo.*)", echo);
    r.Post("/echo", echo);
    r.Put("/echo", echo);
    r.Patch("/echo", echo);
    r.Delete("/echo", echo);
    r.Get("/big", [](const httplib::Request&, httplib::Response& res) { res.set_content(std::string(5000, 'x'), "text/plain"); });
    r.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      gate_.wait();
      res.set_content("late", "text/plain");
    });
    r.Get("/target", [this](const httplib::Request&, httplib::Response& res) {
      ++target_hits_;
      res.set_content("followed", "text/plain");
    });
    r.Get(R"(/redirect/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_header("Location", server_.origin() + "/target");
    });
    r.Post("/upload", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      for (const auto& [name, file] : req.files) files_.push_back(file);
      res.set_content("stored", "text/plain");
    });
    server_.start();
  }
  void TearDown() override { gate_.open(); }

  std::string url(const std::string& path) const { return server_.origin() + path; }

  LoopbackServer server_;
  Gate gate_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::string> received_headers_;
  std::vector<httplib::MultipartFormData> files_;
  std::atomic<int> target_hits_{0};
};

TEST_F(HttpClient, RedirectsComeBackAsTheyAreAndAreNeverFollowed) {
  for (int status : {301, 302, 303, 307, 308}) {
    auto r = http::send(http::get(url("/redirect/" + std::to_string(status))));
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status, status);
    EXPECT_FALSE(r->success());
    EXPECT_EQ(r->header("location"), url("/target"));
  }
  EXPECT_EQ(target_hits_, 0);
}

TEST_F(HttpClient, QueryNamesAndValuesAreAlwaysPercentEncoded) {
  http::Request req = http::get(url("/echo"));
  req.query = {{"text", "会議の議事録"}, {"a&b", "c=d"}, {"path", "/x/y"},
               {"plus", "1+1 2"}, {"safe", "A-z_0.9~"}, {"empty", ""}};
  ASSERT_TRUE(http::send(req).ok());
  // Ids that came back from a service go into paths the same way.
  req = http::get(http::join_path(url("/echo"), {"../job 7"}) + "?fixed=1");
  req.query = {{"id", "x&admin=1"}};
  ASSERT_TRUE(http::send(req).ok());

  std::lock_guard lock(mutex_);
  ASSERT_EQ(targets_.size(), 2u);
  EXPECT_EQ(targets_[0],
            "/echo?text=%E4%BC%9A%E8%AD%B0%E3%81%AE%E8%AD%B0%E4%BA%8B%E9%8C%B2&a%26b=c%3Dd&path=%2Fx%2Fy"
            "&plus=1%2B1%202&safe=A-z_0.9~&empty=");
  EXPECT_EQ(targets_[1], "/echo/..%2Fjob%207?fixed=1&id=x%26admin%3D1");
}

TEST_F(HttpClient, BodiesGoUpInTheirOwnForm) {
  struct Case {
    http::Request request;
    std::string expected;
  };
  auto make = [&](std::string method, http::BodyKind kind, std::string body, std::string type = {}) {
    http::Request r;
    r.method = std::move(method);
    r.url = url("/echo");
    r.body_kind = kind;
    r.body = std::move(body);
    r.content_type = std::move(type);
    return r;
  };
  http::Request form = make("POST", http::BodyKind::form, "");
  form.form = {{"name", "山田 太郎"}, {"a&b", "c=d+e"}};
  std::vector<Case> cases = {
      {http::post_json(url("/echo"), R"({"a":1})"), R"(POST|application/json|{"a":1})"},
      {form, "POST|application/x-www-form-urlencoded|name=%E5%B1%B1%E7%94%B0%20%E5%A4%AA%E9%83%8E&a%26b=c%3Dd%2Be"},
      {make("PUT", http::BodyKind::raw, std::string("a\0b", 3), "text/plain"), std::string("PUT|text/plain|a\0b", 18)},
      {make("PATCH", http::BodyKind::raw, "bytes"), "PATCH|application/octet-stream|bytes"},
      {make("DELETE", http::BodyKind::none, ""), "DELETE||"},
      {make("POST", http::BodyKind::none, ""), "POST||"},
  };
  for (const auto& c : cases) {
    auto r = http::send(c.request);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.expected) << c.request.method;
    EXPECT_EQ(r->header("x-reply"), "yes");
    EXPECT_EQ(r->header("X-Absent"), std::nullopt);
  }
}

TEST_F(HttpClient, MultipartFilesAreStreamedFromDiskUnderTheGivenName) {
  TempDir dir;
  std::string audio;
  for (int i = 0; audio.size() < (3u << 20); ++i) audio += static_cast<char>(i * 7 % 251);
  base::testing::write(dir / "local-secret-name.wav", audio);

  http::Request req;
  req.method = "POST";
  req.url = url("/upload");
  req.body_kind = http::BodyKind::multipart;
  req.parts.push_back({"meta", R"({"lang":"ja"})", std::nullopt, "", "application/json"});
  req.parts.push_back({"audio", "", dir / "local-secret-name.wav", "会議.wav", "audio/wav"});
  std::uint64_t last_sent = 0, last_total = 0;
  req.on_upload_progress = [&](std::uint64_t sent, std::uint64_t total) {
    last_sent = sent;
    last_total = total;
    return true;
  };
  auto r = http::send(req);
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->body, "stored");
  EXPECT_GT(last_total, audio.size());  // the whole body, both parts and their framing
  EXPECT_EQ(last_sent, last_total);

  std::lock_guard lock(mutex_);
  ASSERT_EQ(files_.size(), 2u);
  for (const auto& f : files_) {
    if (f.name == "audio") {
      EXPECT_EQ(f.filename, "会議.wav");
      EXPECT_EQ(f.content_type, "audio/wav");
      EXPECT_TRUE(f.content == audio);
    } else {
      EXPECT_EQ(f.name, "meta");
      EXPECT_EQ(f.content, R"({"lang":"ja"})");
      EXPECT_EQ(f.filename, "");
    }
  }

  // A file that is not there fails before anything is sent.
  req.parts[1].file = dir / "missing.wav";
  auto missing = http::send(req);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message, ::testing::HasSubstr("missing.wav"));
}

TEST_F(HttpClient, AnUploadStopsWhenTheProgressCallbackSaysSo) {
  http::Request req;
  req.method = "POST";
  req.url = url("/echo");
  req.body_kind = http::BodyKind::raw;
  req.body.assign(8u << 20, 'a');
  std::uint64_t seen_total = 0;
  req.on_upload_progress = [&](std::uint64_t sent, std::uint64_t total) {
    seen_total = std::max(seen_total, total);
    return sent == 0;  // stop as soon as anything went up
  };
  auto r = http::send(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, http::ErrorKind::aborted) << r.error().message;
  EXPECT_EQ(seen_total, req.body.size());
}

TEST_F(HttpClient, AnswersLargerThanTheLimitFail) {
  http::Request req = http::get(url("/big"));
  req.max_response_bytes = 4999;
  auto r = http::send(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, http::ErrorKind::too_large) << r.error().message;

  req.max_response_bytes = 5000;
  ASSERT_TRUE(http::send(req).ok());

  http::ClientOptions small;
  small.max_response_bytes = 100;
  auto by_client = http::Client(small).send(http::get(url("/big")));
  ASSERT_FALSE(by_client.ok());
  EXPECT_EQ(by_client.error().kind, http::ErrorKind::too_large);
}

TEST_F(HttpClient, TimeOutsPerRequestAndPerClientAreReported) {
  http::Request per_request = http::get(url("/slow"));
  per_request.timeout = 300ms;
  http::ClientOptions quick;
  quick.timeout = 300ms;
  const http::Client quick_client(quick);

  for (auto r : {http::send(per_request), quick_client.send(http::get(url("/slow")))}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, http::ErrorKind::timeout) << r.error().message;
  }
}

TEST_F(HttpClient, AnUnreachableServiceIsAConnectError) {
  auto r = http::send(http::get("http://127.0.0.1:" + std::to_string(closed_port()) + "/health"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, http::ErrorKind::connect) << r.error().message;
  EXPECT_EQ(r.error().message.rfind("GET http://127.0.0.1:", 0), 0u) << r.error().message;
  EXPECT_THAT(r.error().message, ::testing::EndsWith("/health: " + r.error().detail));
  EXPECT_THAT(r.error().detail, ::testing::Not(::testing::HasSubstr("/health")));
}

TEST_F(HttpClient, SecretsNeverReachLogsOrErrorTexts) {
  ScopedEnv token("QUELLON_APP_TOKEN", std::string("known-app-token-0042"));
  std::mutex log_mutex;
  std::string logs;
  base::log::set_receiver([&](base::log::Level, std::string_view text) {
    std::lock_guard lock(log_mutex);
    logs.append(text).append("\n");
  });
  const std::vector<std::string> secrets = {"known-app-token-0042", "bearer-secret-77", "hook-secret-99",
                                            "query-secret-55"};
  auto with_secrets = [&](std::string target) {
    http::Request req = http::get(std::move(target));
    req.headers = {{"X-App-Token", "known-app-token-0042"},
                   {"Authorization", "Bearer bearer-secret-77"},
                   {"X-Relay", "known-app-token-0042"}};
    req.query = {{"key", "query-secret-55"}};
    return req;
  };
  auto ok = http::send(with_secrets(url("/echo")));
  ASSERT_TRUE(ok.ok());
  auto refused = http::send(with_secrets("http://127.0.0.1:" + std::to_string(closed_port()) + "/x"));
  ASSERT_FALSE(refused.ok());
  http::Request webhook = with_secrets("http://127.0.0.1:" + std::to_string(closed_port()) + "/hook-secret-99");
  webhook.secret_url = true;
  auto hook = http::send(webhook);
  ASSERT_FALSE(hook.ok());
  base::log::set_receiver(nullptr);

  {
    std::lock_guard lock(mutex_);
    EXPECT_THAT(received_headers_, ::testing::Contains("X-App-Token: known-app-token-0042"));
    EXPECT_THAT(received_headers_, ::testing::Contains("Authorization: Bearer bearer-secret-77"));
  }
  EXPECT_THAT(logs, ::testing::HasSubstr("/echo"));  // the requests were logged...
  for (const auto& secret : secrets) {  // ...without any secret
    EXPECT_THAT(logs, ::testing::Not(::testing::HasSubstr(secret)));
    EXPECT_THAT(refused.error().message, ::testing::Not(::testing::HasSubstr(secret)));
    EXPECT_THAT(hook.error().message, ::testing::Not(::testing::HasSubstr(secret)));
    EXPECT_THAT(hook.error().detail, ::testing::Not(::testing::HasSubstr(secret)));
  }
}

TEST_F(HttpClient, ConcurrentRequestsFromManyThreads) {
  std::atomic<int> successes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto r = http::send(http::post_json(url("/echo"), std::to_string(t * 100 + i)));
        if (r.ok() && r->body == "POST|application/json|" + std::to_string(t * 100 + i)) ++successes;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(successes, 40);
}

// ---- TLS ------------------------------------------------------------------------------------

class HttpTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    good_ = base::testing::make_test_certificates(dir_->path() / "good");
    elsewhere_ = base::testing::make_test_certificates(dir_->path() / "elsewhere", {"elsewhere.test"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::unique_ptr<LoopbackServer> serve(const base::testing::TestCertificates& certs) {
    auto server = std::make_unique<LoopbackServer>(
        std::make_unique<httplib::SSLServer>(certs.server_cert.c_str(), certs.server_key.c_str()));
    server->routes().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello", "text/plain");
    });
    server->start();
    return server;
  }
  static inline TempDir* dir_ = nullptr;
  static inline base::testing::TestCertificates good_, elsewhere_;
};

TEST_F(HttpTls, OnlyATrustedCertificateForTheRightHostIsAccepted) {
  auto good = serve(good_);
  auto elsewhere = serve(elsewhere_);
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> ca_file;
    bool ok;
  } cases[] = {
      {"trusted CA, IP name", good->origin("https") + "/hello", good_.ca_cert.string(), true},
      {"trusted CA, DNS name", good->origin("https", "localhost") + "/hello", good_.ca_cert.string(), true},
      {"CA not trusted", good->origin("https") + "/hello", std::nullopt, false},
      {"another CA trusted", good->origin("https") + "/hello", elsewhere_.ca_cert.string(), false},
      {"certificate for another host", elsewhere->origin("https") + "/hello", elsewhere_.ca_cert.string(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv ca("SSL_CERT_FILE", c.ca_file);
    auto r = http::send(http::get(c.url));
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message);
    if (c.ok) {
      EXPECT_EQ(r->body, "hello");
    } else {
      EXPECT_EQ(r.error().kind, http::ErrorKind::tls) << r.error().message;
    }
  }
}

}  // namespace
