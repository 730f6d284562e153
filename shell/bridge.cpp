#include "shell/bridge.hpp"

#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "shell/headless.hpp"

namespace shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

constexpr std::size_t max_body = 128u * 1024 * 1024;
constexpr auto idle_timeout = std::chrono::seconds(120);
constexpr std::string_view secret_header = "X-Quellon-Secret";
constexpr std::string_view window_header = "X-Quellon-Window";
constexpr std::size_t journal_limit = 2000;

std::optional<std::string> header_value(const Request& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

Response make_response(const Request& req, http::status status, std::string body, std::string_view type) {
  Response res{status, req.version()};
  res.set(http::field::server, "quellon");
  res.set(http::field::content_type, beast::string_view(type.data(), type.size()));
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

Response json_response(const Request& req, http::status status, const Json& value) {
  return make_response(req, status, base::json::dump_compact(value), "application/json");
}

std::string_view content_type(const std::filesystem::path& path) {
  static const std::map<std::string, std::string_view> types = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},          {".map", "application/json"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},                {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},               {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},  {".wasm", "application/wasm"}};
  auto it = types.find(path.extension().string());
  return it == types.end() ? std::string_view("application/octet-stream") : it->second;
}

}  // namespace

// ---- the shared core ---------------------------------------------------------

struct Bridge::Core {
  Shell& shell;
  BridgeHooks hooks;
  BridgeOptions options;
  // Pointers, so that stop() can destroy them (and with them every pending
  // handler and the sessions those hold) while the core lives on.
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>(1);
  std::unique_ptr<tcp::acceptor> acceptor = std::make_unique<tcp::acceptor>(*ioc);
  std::thread thread;
  std::uint16_t port = 0;
  std::filesystem::path ui_root;  // canonical; empty when none

  // Closed at stop: hooks that answer later (async commands, events) must not
  // post into an io_context that is going away.
  std::mutex gate_mutex;
  bool open = false;
  std::set<std::uint64_t> sinks;

  mutable std::mutex journal_mutex;
  std::vector<JournalEntry> journal;

  Core(Shell& s, BridgeHooks h, BridgeOptions o) : shell(s), hooks(std::move(h)), options(std::move(o)) {}

  // Runs `fn` on the I/O thread unless the bridge has stopped.
  template <class F>
  void post(F&& fn) {
    std::lock_guard lock(gate_mutex);
    if (open) asio::post(*ioc, std::forward<F>(fn));
  }

  // Kept for the test controls only, and only the latest calls: a long
  // development session must not pile up every payload it ever saw.
  void record(JournalEntry entry) {
    if (!options.test_shell) return;
    std::lock_guard lock(journal_mutex);
    if (journal.size() >= journal_limit) journal.erase(journal.begin(), journal.begin() + journal_limit / 2);
    journal.push_back(std::move(entry));
  }

  bool secret_ok(const Request& req) const {
    auto s = header_value(req, secret_header);
    return s && constant_time_equal(*s, options.secret);
  }
};

namespace {

using CorePtr = std::shared_ptr<Bridge::Core>;

// ---- WebSocket: events both ways ---------------------------------------------

class EventSession : public std::enable_shared_from_this<EventSession> {
 public:
  EventSession(CorePtr core, tcp::socket socket) : core_(std::move(core)), ws_(std::move(socket)) {}

  ~EventSession() { detach(); }

  void start(Request req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->read_hello();
    });
  }

  // Called from any thread by the shell's event bus.
  void send(const std::string& event, const Json& payload) {
    Json message = Json::object();
    message["event"] = event;
    message["payload"] = payload;
    std::weak_ptr<EventSession> weak = shared_from_this();
    core_->post([weak, text = base::json::dump_compact(message)]() mutable {
      if (auto self = weak.lock()) self->queue(std::move(text));
    });
  }

 private:
  void read_hello() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->on_hello();
    });
  }

  void on_hello() {
    auto text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    auto hello = base::json::parse(text);
    bool ok = hello && hello->is_object() && hello->contains("secret") && (*hello)["secret"].is_string() &&
              hello->contains("window") && (*hello)["window"].is_string() &&
              constant_time_equal((*hello)["secret"].get<std::string>(), core_->options.secret) &&
              core_->hooks.may_connect((*hello)["window"].get<std::string>());
    if (!ok) {
      ws_.async_close(websocket::close_code::policy_error, [self = shared_from_this()](beast::error_code) {});
      return;
    }
    label_ = (*hello)["window"].get<std::string>();
    attach();
    read_next();
  }

  void attach() {
    std::weak_ptr<EventSession> weak = shared_from_this();
    auto core = core_;
    std::string label = label_;
    std::lock_guard lock(core_->gate_mutex);
    if (!core_->open) return;
    sink_ = core_->shell.attach_sink(label_, [weak, core, label](const std::string& event, const Json& payload) {
      if (core->hooks.may_listen && !core->hooks.may_listen(label, event)) return;
      if (auto self = weak.lock()) self->send(event, payload);
    });
    core_->sinks.insert(*sink_);
  }

  void detach() {
    if (!sink_) return;
    core_->shell.detach_sink(*sink_);
    std::lock_guard lock(core_->gate_mutex);
    core_->sinks.erase(*sink_);
    sink_.reset();
  }

  void read_next() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->detach();
        return;
      }
      auto text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.consume(self->buffer_.size());
      self->on_message(text);
      self->read_next();
    });
  }

  // {"emit": name, "payload": value, "to": label or null}; anything else and
  // events this window may not emit are dropped.
  void on_message(const std::string& text) {
    auto message = base::json::parse(text);
    if (!message || !message->is_object()) return;
    auto emit = message->find("emit");
    if (emit == message->end() || !emit->is_string()) return;
    std::string event = emit->get<std::string>();
    Json payload = message->contains("payload") ? (*message)["payload"] : Json(nullptr);
    auto to = message->find("to");
    bool to_one = to != message->end() && !to->is_null();
    if (to_one && !to->is_string()) return;
    if (!core_->hooks.may_emit || !core_->hooks.may_emit(label_, event, to_one)) return;
    if (!to_one) {
      core_->shell.emit(event, payload);
    } else {
      core_->shell.emit_to(to->get<std::string>(), event, payload);
    }
  }

  void queue(std::string text) {
    outbox_.push_back(std::move(text));
    if (outbox_.size() == 1) write_next();
  }

  void write_next() {
    ws_.text(true);
    ws_.async_write(asio::buffer(outbox_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->outbox_.pop_front();
      if (!self->outbox_.empty()) self->write_next();
    });
  }

  CorePtr core_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::string label_;
  std::optional<std::uint64_t> sink_;
  std::deque<std::string> outbox_;
};

// ---- HTTP --------------------------------------------------------------------

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(CorePtr core, tcp::socket socket) : core_(std::move(core)), stream_(std::move(socket)) {}

  void start() { read(); }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(max_body);
    stream_.expires_after(idle_timeout);
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->handle(self->parser_->release());
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  void send(Response res) {
    auto shared = std::make_shared<Response>(std::move(res));
    http::async_write(stream_, *shared, [self = shared_from_this(), shared](beast::error_code ec, std::size_t) {
      if (ec || !shared->keep_alive()) return self->close();
      self->read();
    });
  }

  void forbidden(const Request& req, std::string why) {
    send(json_response(req, http::status::forbidden, Json(std::move(why))));
  }

  void handle(Request req) {
    const std::uint16_t port = core_->port;
    auto host = header_value(req, "Host");
    if (!host || !host_allowed(*host, port)) return forbidden(req, "forbidden host");
    auto origin = header_value(req, "Origin");
    if (!origin_allowed(origin ? &*origin : nullptr, port)) return forbidden(req, "forbidden origin");

    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    if (path == "/events" && websocket::is_upgrade(req)) return upgrade(std::move(req));
    if (path.rfind("/ipc/", 0) == 0 && req.method() == http::verb::post) return ipc(std::move(req), path.substr(5));
    if (path.rfind("/test/", 0) == 0 && core_->options.test_shell) return test_control(std::move(req), path);
    if (req.method() == http::verb::get || req.method() == http::verb::head) return static_file(req, path);
    send(json_response(req, http::status::not_found, Json("not found")));
  }

  void upgrade(Request req) {
    auto session = std::make_shared<EventSession>(core_, stream_.release_socket());
    session->start(std::move(req));
  }

  void ipc(Request req, const std::string& raw_name) {
    if (!core_->secret_ok(req)) return forbidden(req, "missing or wrong secret");
    auto window = header_value(req, window_header);
    if (!window || !core_->hooks.may_connect(*window)) return forbidden(req, "unknown window");
    auto name = percent_decode(raw_name);
    if (!name) return send(json_response(req, http::status::not_found, Json("malformed command name")));
    Json args = Json::object();
    if (!req.body().empty()) {
      auto parsed = base::json::parse(req.body());
      if (!parsed) return send(json_response(req, http::status::bad_request, Json("invalid arguments: " + parsed.error())));
      if (!parsed->is_object())
        return send(json_response(req, http::status::bad_request, Json("invalid arguments: not a JSON object")));
      args = std::move(*parsed);
    }
    JournalEntry entry{*name, *window, core_->options.test_shell ? redact_secrets(args) : Json(), 0};
    auto answered = std::make_shared<std::atomic<bool>>(false);
    // The responder keeps the session (and its connection) until the answer
    // is written; after stop() the gate drops it instead.
    auto self = shared_from_this();
    auto core = core_;
    auto request = std::make_shared<Request>(std::move(req));
    IpcResponder respond = [self, core, answered, request, entry](IpcAnswer answer) mutable {
      if (answered->exchange(true)) return;  // one answer per call
      static const std::map<IpcOutcome, http::status> statuses = {{IpcOutcome::ok, http::status::ok},
                                                                  {IpcOutcome::rejected, http::status::bad_request},
                                                                  {IpcOutcome::not_found, http::status::not_found},
                                                                  {IpcOutcome::forbidden, http::status::forbidden}};
      auto status = statuses.at(answer.outcome);
      entry.status = static_cast<int>(status);
      core->record(std::move(entry));
      // Written here, on the answering thread, not on the I/O thread.
      std::string body = answer.text ? std::move(*answer.text) : base::json::dump_compact(answer.value);
      core->post([self, request, status, body = std::move(body)]() mutable {
        self->send(make_response(*request, status, std::move(body), "application/json"));
      });
      self.reset();
    };
    core_->hooks.invoke(IpcRequest{*name, std::move(args), *window}, std::move(respond));
  }

  void test_control(Request req, const std::string& path) {
    if (!core_->secret_ok(req)) return forbidden(req, "missing or wrong secret");
    HeadlessShell& shell = *core_->options.test_shell;
    if (path == "/test/windows" && req.method() == http::verb::get) return send(json_response(req, http::status::ok, windows_json(shell)));
    if (path == "/test/journal" && req.method() == http::verb::get) return send(json_response(req, http::status::ok, journal_json()));
    if (req.method() != http::verb::post) return send(json_response(req, http::status::not_found, Json("not found")));
    auto body = base::json::parse(req.body().empty() ? std::string("null") : req.body());
    if (!body) return send(json_response(req, http::status::bad_request, Json(body.error())));
    if (path == "/test/dialog-answers") {
      // A list appends each of its answers; any other value is one answer.
      Json answers = body->is_object() && body->contains("answers") ? (*body)["answers"] : *body;
      if (answers.is_array()) {
        for (const auto& a : answers) shell.queue_dialog_answer(a);
      } else {
        shell.queue_dialog_answer(answers);
      }
      return send(json_response(req, http::status::ok, nullptr));
    }
    if (path == "/test/emit") {
      if (!body->is_object() || !body->contains("event") || !(*body)["event"].is_string())
        return send(json_response(req, http::status::bad_request, Json("event missing")));
      std::string event = (*body)["event"].get<std::string>();
      Json payload = body->contains("payload") ? (*body)["payload"] : Json(nullptr);
      auto to = body->find("to");
      if (to != body->end() && to->is_string()) {
        core_->shell.emit_to(to->get<std::string>(), event, payload);
      } else {
        core_->shell.emit(event, payload);
      }
      return send(json_response(req, http::status::ok, nullptr));
    }
    send(json_response(req, http::status::not_found, Json("not found")));
  }

  static Json windows_json(const HeadlessShell& shell) {
    Json out = Json::array();
    for (const auto& w : shell.windows()) {
      Json item = Json::object();
      item["label"] = w.label;
      item["title"] = w.title;
      item["x"] = w.geometry.x;
      item["y"] = w.geometry.y;
      item["width"] = w.geometry.width;
      item["height"] = w.geometry.height;
      item["visible"] = w.visible;
      item["focused"] = w.focused;
      out.push_back(std::move(item));
    }
    return out;
  }

  Json journal_json() const {
    Json out = Json::array();
    std::lock_guard lock(core_->journal_mutex);
    for (const auto& e : core_->journal) {
      Json item = Json::object();
      item["command"] = e.command;
      item["window"] = e.window;
      item["args"] = e.args;
      item["status"] = e.status;
      out.push_back(std::move(item));
    }
    return out;
  }

  // Files of the UI folder, confined to it (links that lead out are refused).
  void static_file(const Request& req, const std::string& raw_path) {
    auto not_found = [&] { send(json_response(req, http::status::not_found, Json("not found"))); };
    if (core_->ui_root.empty()) return not_found();
    auto decoded = percent_decode(raw_path);
    if (!decoded || decoded->find('\0') != std::string::npos) return not_found();
    std::string rel = *decoded == "/" ? "index.html" : decoded->substr(1);
    std::error_code ec;
    auto full = std::filesystem::weakly_canonical(core_->ui_root / rel, ec);
    if (ec) return not_found();
    auto root = core_->ui_root.string() + "/";
    if (full.string().rfind(root, 0) != 0 || !std::filesystem::is_regular_file(full, ec)) return not_found();
    std::ifstream in(full, std::ios::binary);
    std::ostringstream data;
    data << in.rdbuf();
    if (!in) return not_found();
    auto res = make_response(req, http::status::ok, data.str(), content_type(full));
    if (full.filename() == "index.html") res.set("Content-Security-Policy", content_security_policy(core_->port));
    if (req.method() == http::verb::head) res.body().clear();
    send(std::move(res));
  }

  CorePtr core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

void accept(const CorePtr& core) {
  core->acceptor->async_accept([core](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) std::make_shared<HttpSession>(core, std::move(socket))->start();
    accept(core);
  });
}

}  // namespace

// ---- the bridge ----------------------------------------------------------------

Bridge::Bridge(Shell& shell, BridgeHooks hooks, BridgeOptions options)
    : core_(std::make_shared<Core>(shell, std::move(hooks), std::move(options))) {}

Bridge::~Bridge() { stop(); }

base::Status<> Bridge::start() {
  auto& c = *core_;
  if (c.options.secret.empty()) {
    auto secret = random_secret();
    if (!secret) return base::err(secret.error());
    c.options.secret = *secret;
  }
  std::error_code fs_ec;
  if (!c.options.ui_dir.empty() && std::filesystem::is_directory(c.options.ui_dir, fs_ec))
    c.ui_root = std::filesystem::canonical(c.options.ui_dir, fs_ec);
  if (fs_ec) c.ui_root.clear();

  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  c.acceptor->open(endpoint.protocol(), ec);
  if (!ec) c.acceptor->bind(endpoint, ec);
  if (!ec) c.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::err("cannot listen on 127.0.0.1: " + ec.message());
  c.port = c.acceptor->local_endpoint().port();
  {
    std::lock_guard lock(c.gate_mutex);
    c.open = true;
  }
  accept(core_);
  c.thread = std::thread([core = core_.get()] { core->ioc->run(); });
  return base::ok_status();
}

void Bridge::stop() {
  auto& c = *core_;
  std::set<std::uint64_t> sinks;
  {
    std::lock_guard lock(c.gate_mutex);
    if (!c.open) return;
    c.open = false;
    sinks.swap(c.sinks);
  }
  for (auto id : sinks) c.shell.detach_sink(id);
  c.ioc->stop();
  if (c.thread.joinable()) c.thread.join();
  c.acceptor.reset();
  c.ioc.reset();
}

std::uint16_t Bridge::port() const { return core_->port; }

const std::string& Bridge::secret() const { return core_->options.secret; }

std::string Bridge::address(const std::string& label) const {
  return fmt::format("http://127.0.0.1:{}/?window={}#secret={}", core_->port, label, core_->options.secret);
}

std::vector<JournalEntry> Bridge::journal() const {
  std::lock_guard lock(core_->journal_mutex);
  return core_->journal;
}

}  // namespace shell
