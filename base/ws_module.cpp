// The WebSocket connections of the module libquellon_websocket.so
// (base/ws_module.hpp); the only translation unit with Beast in the client
// (it is slow to compile).
#include "base/ws_module.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>


namespace base::ws {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

// What the loading program handed over; set before any connection.
const ModuleHost* program_host = nullptr;

Err<Error> fail(ErrorKind kind, std::string message, int status = 0, int close_code = 0) {
  return err(Error{kind, std::move(message), status, close_code});
}

struct Target {
  bool secure = false;
  std::string host;         // for resolving and certificate checks (no brackets)
  std::string host_header;  // as sent in Host
  std::string port;
  std::string path;         // path and query, as sent
  std::string shown;        // scheme, host, port and path: for logs and errors
};

bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

Result<Target, Error> parse_target(std::string_view url) {
  Target t;
  auto lower = [](std::string_view s) {
    std::string out(s);
    // Only ASCII A to Z are lowered; other bytes pass unchanged.
    std::transform(out.begin(), out.end(), out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    return out;
  };
  auto scheme_end = url.find("://");
  std::string scheme = scheme_end == std::string_view::npos ? "" : lower(url.substr(0, scheme_end));
  if (scheme != "ws" && scheme != "wss") return fail(ErrorKind::invalid_url, "not a ws:// or wss:// URL");
  t.secure = scheme == "wss";
  std::string_view rest = url.substr(scheme_end + 3);
  // The fragment is cut before the authority and path are split, so it is never sent.
  rest = rest.substr(0, rest.find('#'));
  auto authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  std::string path(authority_end == std::string_view::npos ? "/" : rest.substr(authority_end));
  if (path.front() == '?') path.insert(0, "/");
  // Any byte up to space, or DEL, is refused; bytes from 0x80 up pass because of the unsigned
  // cast.
  if (std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == 0x7f; }))
    return fail(ErrorKind::invalid_url, "the URL's path holds spaces or control characters");
  if (authority.find('@') != std::string_view::npos)
    return fail(ErrorKind::invalid_url, "a URL with credentials in it is refused");

  std::string_view host = authority, port;
  // Bracketed IPv6: the host is what lies inside the brackets, and anything after "]" must be
  // ":port".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(ErrorKind::invalid_url, "not a ws:// or wss:// URL");
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(ErrorKind::invalid_url, "not a ws:// or wss:// URL");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return fail(ErrorKind::invalid_url, "the URL names no host");
  if (!port.empty()) {
    // At most five digits are checked before stoi, so stoi cannot throw here. The value must then
    // be 1 to 65535; "0" and "70000" are refused.
    bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535)
      return fail(ErrorKind::invalid_url, "the URL's port is not a port");
  }
  t.host = lower(host);
  t.port = port.empty() ? (t.secure ? "443" : "80") : std::string(port);
  // A colon can remain in the host only for IPv6, which needs its brackets back in the Host
  // header, e.g. "[::1]".
  bool v6 = t.host.find(':') != std::string::npos;
  t.host_header = v6 ? "[" + t.host + "]" : t.host;
  if (!port.empty()) t.host_header += ":" + t.port;
  t.path = path;
  // The query is left out of the shown form used in logs and errors.
  t.shown = scheme + "://" + t.host_header + path.substr(0, path.find('?'));
  // The loopback test belongs to the loading program; program_host must be set first, as the entry
  // point does.
  if (!t.secure && !program_host->is_loopback_host(t.host))
    return fail(ErrorKind::insecure, "plain ws:// is allowed only to this machine's loopback address: " + t.shown);
  return t;
}

// A connection over stream type Next, with its own io_context. connect drives the handshake on the
// caller's thread, then hands the loop to thread_. From there, reads fill inbox_ and end the
// connection through end(), writes are posted into outbox_, and callers wait on cv_ or on a
// promise.
template <class Next>
class WsSession final : public Session {
 public:
  template <class... Args>
  WsSession(Target target, const ConnectOptions& options, Args&&... stream_args)
      : target_(std::move(target)), ws_(ioc_, std::forward<Args>(stream_args)...) {
    // A larger incoming message fails the read with message_too_big, which end() reports and which
    // ends the connection.
    ws_.read_message_max(options.max_message_bytes);
    auto headers = options.headers;
    // The caller's headers are copied into the decorator and set after User-Agent, so one of the
    // same name replaces it.
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& request) {
      request.set(beast::http::field::user_agent, "Quellon");
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
  }

  // thread_ is only started by a successful connect. Closing the socket makes pending reads and
  // writes finish with errors. Dropping the work guard lets run() return once those handlers are
  // done, so join cannot hang on idle work.
  ~WsSession() override {
    if (thread_.joinable()) {
      // Whatever is still going ends now: the socket goes, the loop runs out.
      asio::post(ioc_, [this] {
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
      });
      work_.reset();
      thread_.join();
    }
  }

  // Runs the connection steps on the caller's thread, bounded by `timeout`;
  // after that the I/O thread takes over.
  Status<Error> connect(std::chrono::milliseconds timeout) {
    // These locals are captured by reference. Every handler that can touch them runs inside
    // run_for or the draining run() below, before they go out of scope.
    std::optional<Error> failure;
    bool done = false;
    auto finish = [&](std::optional<Error> e) {
      failure = std::move(e);
      done = true;
    };
    tcp::resolver resolver(ioc_);
    // Chain: resolve, TCP connect, after_tcp (TLS handshake if any), upgrade; each step ends in
    // finish on error, and upgrade calls it on success too.
    resolver.async_resolve(target_.host, target_.port, [&](error_code ec, tcp::resolver::results_type results) {
      if (ec) return finish(Error{ErrorKind::connect, fmt::format("{}: cannot resolve the host: {}", target_.shown, ec.message())});
      beast::get_lowest_layer(ws_).async_connect(results, [&](error_code ec, const tcp::endpoint&) {
        if (ec) return finish(Error{ErrorKind::connect, fmt::format("{}: cannot connect: {}", target_.shown, ec.message())});
        after_tcp(finish);
      });
    });
    // No work guard exists yet, so run_for returns early once finish has run and no handler is
    // left.
    ioc_.run_for(timeout);
    // On timeout, cancelling and closing makes the pending handler complete with an error. run()
    // then drains it while the captured locals still live, and restart is needed first because
    // run_for left the context stopped.
    if (!done) {
      error_code ignored;
      resolver.cancel();
      beast::get_lowest_layer(ws_).socket().close(ignored);
      ioc_.restart();
      ioc_.run();  // lets the aborted steps finish
      return fail(ErrorKind::timeout, fmt::format("{}: no connection within {} ms", target_.shown, timeout.count()));
    }
    if (failure) return err(std::move(*failure));

    // From now on the closing handshake is bounded; an idle connection is
    // the service's business.
    websocket::stream_base::timeout limits{};
    // The 5 s bounds the closing handshake from here on; there is no idle timeout and no pings.
    limits.handshake_timeout = 5s;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    // The context stopped when run_for ran out of work; restart and the guard let the I/O thread's
    // run() wait for new work.
    ioc_.restart();
    work_.emplace(asio::make_work_guard(ioc_));
    // The first read is queued before the thread starts; its handler and every later one run on
    // the I/O thread.
    read_next();
    thread_ = std::thread([this] { ioc_.run(); });
    program_host->log_debug(fmt::format("WebSocket connected to {}", target_.shown));
    return Unit{};
  }

  Status<Error> send(bool binary, std::string_view data, std::chrono::milliseconds timeout) override {
    return queue_write(Outgoing{false, binary, std::string(data), 0}, timeout);
  }

  // Messages already in inbox_ are handed out before the end is reported, so data that came before
  // a close is not lost.
  Result<Message, Error> receive(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return !inbox_.empty() || ended_; });
    if (!inbox_.empty()) {
      Message m = std::move(inbox_.front());
      inbox_.pop_front();
      return m;
    }
    if (ended_) return err(*ended_);
    return fail(ErrorKind::timeout, fmt::format("{}: no message within {} ms", target_.shown, timeout.count()));
  }

  // A connection that already ended with kind closed counts as closed successfully; any other end
  // is returned as its error.
  Status<Error> close(std::uint16_t code, std::chrono::milliseconds timeout) override {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return ended_->kind == ErrorKind::closed ? Status<Error>(Unit{}) : Status<Error>(err(*ended_));
    }
    // The close frame goes through the same queue as messages, after any writes queued earlier.
    // The timeout then applies again to the wait for the peer, so this can take up to twice
    // `timeout`.
    auto sent = queue_write(Outgoing{true, false, {}, code}, timeout);
    if (!sent) return sent;
    // The peer's close frame ends the reading side; wait for that.
    std::unique_lock lock(mutex_);
    if (!cv_.wait_for(lock, timeout, [&] { return ended_.has_value(); }))
      return fail(ErrorKind::timeout, fmt::format("{}: the peer did not finish closing", target_.shown));
    return Unit{};
  }

 private:
  // One queued write or close frame. The promise sits behind a shared_ptr, so the caller's future
  // from queue_write stays tied to it after the item moves into the posted handler and then into
  // outbox_.
  struct Outgoing {
    bool close = false;
    bool binary = false;
    std::string data;
    std::uint16_t code = 0;
    std::shared_ptr<std::promise<error_code>> done = std::make_shared<std::promise<error_code>>();
  };

  template <class Finish>
  void after_tcp(Finish& finish) {
    if constexpr (std::is_same_v<Next, beast::tcp_stream>) {
      upgrade(finish);
    } else {
      SSL* ssl = ws_.next_layer().native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      // The certificate must name the host we meant: a DNS name, or the
      // address itself when we connected by address. SNI only for names.
      if (is_ip_literal(target_.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, target_.host.c_str());
      } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, target_.host.c_str(), target_.host.size());
        SSL_set_tlsext_host_name(ssl, target_.host.c_str());
      }
      ws_.next_layer().async_handshake(ssl::stream_base::client, [this, &finish, ssl](error_code ec) {
        if (ec) {
          std::string why = ec.message();
          // The certificate check's own reason is added when verification failed, e.g.
          // "(certificate has expired)".
          long verify = SSL_get_verify_result(ssl);
          if (verify != X509_V_OK) why += fmt::format(" ({})", X509_verify_cert_error_string(verify));
          return finish(Error{ErrorKind::tls, fmt::format("{}: TLS handshake failed: {}", target_.shown, why)});
        }
        upgrade(finish);
      });
    }
  }

  template <class Finish>
  void upgrade(Finish& finish) {
    // The upgrade request uses the Host header and path that parse_target built.
    ws_.async_handshake(response_, target_.host_header, target_.path, [this, &finish](error_code ec) {
      if (!ec) return finish(std::nullopt);
      // upgrade_declined means the server answered HTTP without switching; its status code is kept
      // in the error.
      if (ec == websocket::error::upgrade_declined) {
        int status = static_cast<int>(response_.result_int());
        return finish(Error{ErrorKind::handshake, fmt::format("{}: the server answered {} instead of switching to WebSocket", target_.shown, status), status});
      }
      finish(Error{ErrorKind::connect, fmt::format("{}: the WebSocket handshake failed: {}", target_.shown, ec.message())});
    });
  }

  // Each whole message is copied out and the buffer emptied before the next read is queued. An
  // error stops the chain for good through end().
  void read_next() {
    ws_.async_read(buffer_, [this](error_code ec, std::size_t) {
      if (ec) return end(ec);
      Message m{ws_.got_binary(), beast::buffers_to_string(buffer_.data())};
      buffer_.consume(buffer_.size());
      {
        std::lock_guard lock(mutex_);
        inbox_.push_back(std::move(m));
      }
      cv_.notify_all();
      read_next();
    });
  }

  // Turns the error that stopped reading into the connection's final error. operation_aborted
  // comes from this side closing the socket (destructor or a send timeout) and counts as closed.
  // Only the first end is kept.
  void end(error_code ec) {
    Error e;
    if (ec == websocket::error::closed) {
      e = Error{ErrorKind::closed, fmt::format("{}: the connection is closed (code {})", target_.shown, ws_.reason().code), 0, ws_.reason().code};
    } else if (ec == websocket::error::message_too_big) {
      e = Error{ErrorKind::other, fmt::format("{}: a message was larger than allowed", target_.shown)};
    } else if (ec == asio::error::operation_aborted) {
      e = Error{ErrorKind::closed, fmt::format("{}: the connection is closed", target_.shown)};
    } else {
      e = Error{ErrorKind::connect, fmt::format("{}: the connection broke: {}", target_.shown, ec.message())};
    }
    {
      std::lock_guard lock(mutex_);
      if (!ended_) ended_ = std::move(e);
    }
    cv_.notify_all();
  }

  // The item is added to outbox_ on the I/O thread. The caller blocks on the item's future, which
  // write_next's handler sets.
  Status<Error> queue_write(Outgoing item, std::chrono::milliseconds timeout) {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return err(*ended_);
    }
    auto done = item.done->get_future();
    asio::post(ioc_, [this, item = std::move(item)]() mutable {
      outbox_.push_back(std::move(item));
      if (!writing_) write_next();
    });
    if (done.wait_for(timeout) != std::future_status::ready) {
      // Part of the message may be on the wire: the connection cannot go on.
      asio::post(ioc_, [this] {
        error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
      });
      return fail(ErrorKind::timeout, fmt::format("{}: sending took longer than {} ms", target_.shown, timeout.count()));
    }
    // If the connection has ended meanwhile, its recorded reason is returned instead of the bare
    // write error.
    error_code ec = done.get();
    if (!ec) return Unit{};
    std::lock_guard lock(mutex_);
    if (ended_) return err(*ended_);
    return fail(ErrorKind::connect, fmt::format("{}: cannot send: {}", target_.shown, ec.message()));
  }

  // On the I/O thread only: one write at a time, in order.
  void write_next() {
    if (outbox_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    Outgoing& item = outbox_.front();
    // The front item is the one just written, because only write_next starts operations and always
    // on the front.
    auto written = [this](error_code ec, auto&&...) {
      outbox_.front().done->set_value(ec);
      outbox_.pop_front();
      write_next();
    };
    if (item.close) {
      ws_.async_close(websocket::close_reason(item.code), written);
    } else {
      // The frame type applies to the write that follows, so it is set per item.
      ws_.binary(item.binary);
      ws_.async_write(asio::buffer(item.data), written);
    }
  }

  Target target_;
  asio::io_context ioc_;
  websocket::stream<Next> ws_;
  // Keeps the I/O thread's loop alive between operations (not while
  // connecting: there the loop must return once the steps are done).
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
  beast::flat_buffer buffer_;
  websocket::response_type response_;
  std::deque<Outgoing> outbox_;  // I/O thread only
  bool writing_ = false;         // I/O thread only

  // mutex_ guards inbox_ and ended_, which both the I/O thread and callers touch; cv_ is notified
  // on each new message and on the end.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Message> inbox_;
  std::optional<Error> ended_;
};

// A TLS session owns the settings its stream uses, which must outlive it.
class TlsSession final : public Session {
 public:
  explicit TlsSession(std::unique_ptr<ssl::context> tls) : tls_(std::move(tls)) {}
  Status<Error> connect(const Target& target, const ConnectOptions& options) {
    // The stream borrows *tls_. session_ is set only after connect succeeds, so a failed session
    // is destroyed here while tls_ still lives.
    auto session = std::make_unique<WsSession<ssl::stream<beast::tcp_stream>>>(target, options, *tls_);
    if (auto ok = session->connect(options.timeout); !ok) return err(std::move(ok.error()));
    session_ = std::move(session);
    return Unit{};
  }
  Status<Error> send(bool binary, std::string_view data, std::chrono::milliseconds timeout) override {
    return session_->send(binary, data, timeout);
  }
  Result<Message, Error> receive(std::chrono::milliseconds timeout) override { return session_->receive(timeout); }
  Status<Error> close(std::uint16_t code, std::chrono::milliseconds timeout) override {
    return session_->close(code, timeout);
  }

 private:
  // Declared before session_, so it is destroyed after the session that uses it.
  std::unique_ptr<ssl::context> tls_;
  std::unique_ptr<Session> session_;
};

Result<std::unique_ptr<Session>, Error> connect(const ConnectOptions& options) {
  auto target = parse_target(options.url);
  if (!target) return err(std::move(target.error()));
  if (target->secure) {
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    error_code ec;
    // OpenSSL's default paths: the system's store, or SSL_CERT_FILE/SSL_CERT_DIR.
    tls->set_default_verify_paths(ec);
    tls->set_verify_mode(ssl::verify_peer, ec);
    // With SSLv2, SSLv3, TLS 1.0 and 1.1 turned off, only TLS 1.2 or newer is negotiated.
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    auto session = std::make_unique<TlsSession>(std::move(tls));
    if (auto ok = session->connect(*target, options); !ok) return err(std::move(ok.error()));
    return std::unique_ptr<Session>(std::move(session));
  }
  auto session = std::make_unique<WsSession<beast::tcp_stream>>(*target, options);
  if (auto ok = session->connect(options.timeout); !ok) return err(std::move(ok.error()));
  return std::unique_ptr<Session>(std::move(session));
}

}  // namespace

}  // namespace base::ws

extern "C" __attribute__((visibility("default"))) int quellon_websocket_connect(int abi, std::size_t options_size,
                                                                             const base::ws::ModuleHost* host,
                                                                             const base::ws::ConnectOptions* options,
                                                                             base::ws::Session** made,
                                                                             base::ws::Error* error) {
  using base::ws::ModuleStatus;
  // A module from another build, or a ConnectOptions of another size, is refused before anything
  // is read through the pointers.
  if (abi != base::ws::module_abi || options_size != sizeof(base::ws::ConnectOptions))
    return static_cast<int>(ModuleStatus::wrong_abi);
  // Stored before connect, because parse_target and WsSession::connect call through it.
  base::ws::program_host = host;
  auto connected = base::ws::connect(*options);
  if (!connected) {
    *error = std::move(connected.error());
    return static_cast<int>(ModuleStatus::failed);
  }
  *made = connected->release();
  return static_cast<int>(ModuleStatus::connected);
}
