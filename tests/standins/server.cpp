// quellon-standin: the one stand-in for every outside service, on 127.0.0.1.
//   quellon-standin [--scenario FILE] [--log FILE] [--tls-cert FILE --tls-key FILE]
// The first line on stdout is {"port":N} (with "tls_port" when TLS is on)
// once both listeners accept connections; SIGTERM stops it. What it answers
// lives in service.cpp; this file only moves bytes (and is the only one that
// includes Beast, which is slow to compile).
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <deque>
#include <memory>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "tests/standins/service.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
// Makes each awaited operation return its error code in a tuple instead of throwing, so every
// failure is checked where it happens.
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

namespace standins {
namespace {

// Large enough that a 100 MB upload costs few wake-ups.
constexpr std::size_t kBlock = 256 * 1024;

// Overloads reaching the TCP socket under a plain or a TLS stream, so one code path can shut
// either down.
tcp::socket& lowest_socket(beast::tcp_stream& s) { return s.socket(); }
tcp::socket& lowest_socket(beast::ssl_stream<beast::tcp_stream>& s) { return s.next_layer().socket(); }

template <class Stream>
awaitable<void> websocket_echo(Stream stream, http::request<http::buffer_body> request) {
  websocket::stream<Stream> ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // Messages up to 64 MiB are accepted; larger ones end the connection with a read error.
  ws.read_message_max(64u << 20);
  // The upgrade request was already read by serve, so it is handed over instead of being read
  // again.
  auto [ec] = co_await ws.async_accept(request, as_tuple);
  if (ec) co_return;
  beast::flat_buffer buffer;
  for (;;) {
    auto [rec, n] = co_await ws.async_read(buffer, as_tuple);
    if (rec) co_return;
    // The reply uses the same frame type, text or binary, as the message received.
    ws.text(ws.got_text());
    auto [wec, m] = co_await ws.async_write(buffer.data(), as_tuple);
    if (wec) co_return;
    // Emptied so the next read does not echo the previous message again.
    buffer.consume(buffer.size());
  }
}

// The speech stream: the connection script's output goes out through one
// writer (delays counted from the previous item), while the reader records
// what the client sends and feeds the script.
template <class Stream>
awaitable<void> websocket_speech(Stream stream, http::request<http::buffer_body> request, HttpRequest described,
                                 SpeechScript script, Service& service) {
  using namespace asio::experimental::awaitable_operators;
  websocket::stream<Stream> ws(std::move(stream));
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws.read_message_max(64u << 20);
  auto [ec] = co_await ws.async_accept(request, as_tuple);
  if (ec) co_return;
  auto executor = co_await asio::this_coro::executor;
  // The session turns what the client sends into outgoing items; it is driven only from this
  // coroutine.
  SpeechSession session(std::move(script));
  std::deque<SpeechOutgoing> queue;
  asio::steady_timer wake(executor);
  bool done = false;
  std::string ended_by = "client";
  // Cancelling wake rouses the writer if it is parked waiting for work.
  auto enqueue = [&](std::vector<SpeechOutgoing> items) {
    for (auto& i : items) queue.push_back(std::move(i));
    wake.cancel();
  };
  // The opening items are queued before reader and writer start, so they go out first.
  enqueue(session.on_open());

  // Any read error, a client close included, ends the reader; it then marks done and wakes the
  // writer.
  auto reader = [&]() -> awaitable<void> {
    beast::flat_buffer buffer;
    for (;;) {
      auto [rec, n] = co_await ws.async_read(buffer, as_tuple);
      if (rec) break;
      std::string data = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      enqueue(ws.got_text() ? session.on_text(data) : session.on_binary(data));
    }
    done = true;
    wake.cancel();
  };
  auto writer = [&]() -> awaitable<void> {
    for (;;) {
      if (queue.empty()) {
        if (done) co_return;
        // Parks on a timer that never expires, so only a cancel from enqueue or the reader wakes
        // it; with one thread nothing can be queued between the empty check and this wait.
        wake.expires_at(asio::steady_timer::time_point::max());
        co_await wake.async_wait(as_tuple);
        continue;
      }
      SpeechOutgoing item = std::move(queue.front());
      queue.pop_front();
      // Each delay starts after the previous item was sent, not from the connection's start.
      if (item.delay_ms > 0) {
        asio::steady_timer pause(executor, std::chrono::milliseconds(item.delay_ms));
        co_await pause.async_wait(as_tuple);
        // If the client went away during the pause, the rest of the script is dropped.
        if (done) co_return;
      }
      switch (item.kind) {
        case SpeechOutgoing::Kind::text:
        case SpeechOutgoing::Kind::binary: {
          ws.text(item.kind == SpeechOutgoing::Kind::text);
          auto [wec, wn] = co_await ws.async_write(asio::buffer(item.data), as_tuple);
          if (wec) co_return;
          break;
        }
        case SpeechOutgoing::Kind::close: {
          ended_by = "server";
          // Errors while closing are ignored; the stream ends either way.
          auto [cec] = co_await ws.async_close(websocket::close_code::normal, as_tuple);
          (void)cec;
          co_return;
        }
        // Drop cuts the TCP connection without a close frame, so the client sees an abrupt end.
        case SpeechOutgoing::Kind::drop: {
          ended_by = "server";
          beast::error_code ignored;
          lowest_socket(beast::get_lowest_layer(ws)).shutdown(tcp::socket::shutdown_both, ignored);
          lowest_socket(beast::get_lowest_layer(ws)).close(ignored);
          co_return;
        }
      }
    }
  };
  // Runs reader and writer together and resumes only when both have returned.
  co_await (reader() && writer());
  // Logged once both are done, with whether the client or the script ended the stream.
  service.log_websocket_end(described, session.summary(ended_by));
}

template <class Stream>
awaitable<void> serve(Stream stream, bool tls, Service& service, asio::steady_timer& release) {
  beast::flat_buffer buffer;
  // One 256 KiB block per connection, reused for every body read.
  std::vector<char> block(kBlock);
  for (;;) {
    // A fresh parser per request; buffer persists across the loop, so bytes read ahead for the
    // next request are kept.
    http::request_parser<http::buffer_body> parser;
    // Bodies are unlimited, headers capped at 64 KiB.
    parser.body_limit(boost::none);
    parser.header_limit(64 * 1024);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, as_tuple);
    if (hec) co_return;
    auto& message = parser.get();

    HttpRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.tls = tls;
    std::size_t q = request.target.find('?');
    request.path = request.target.substr(0, q);
    if (q != std::string::npos) request.query = parse_urlencoded(std::string_view(request.target).substr(q + 1));
    for (const auto& field : message) {
      std::string name(field.name_string());
      // Header names are lowercased so handlers can look them up by lowercase name.
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      request.headers.emplace_back(std::move(name), std::string(field.value()));
    }

    std::optional<HttpResponse> refused;
    // A refused upgrade falls through and is answered as an ordinary HTTP response; an upgrade to
    // any other path is handled by service.handle like any request.
    if (websocket::is_upgrade(message)) {
      WebSocketAccept accept = service.accept_websocket(request);
      if (accept.refused) {
        refused = std::move(accept.refused);
      } else if (accept.kind == WebSocketAccept::Kind::echo) {
        // The stream moves into the WebSocket, so serve must return once it ends.
        co_await websocket_echo(std::move(stream), http::request<http::buffer_body>(std::move(message)));
        co_return;
      } else if (accept.kind == WebSocketAccept::Kind::speech) {
        co_await websocket_speech(std::move(stream), http::request<http::buffer_body>(std::move(message)),
                                  request, std::move(accept.speech), service);
        co_return;
      }
    }

    auto expect = message[http::field::expect];
    // The 100 Continue goes out before the body is read, since the client waits for it before
    // sending.
    if (beast::iequals(expect, "100-continue")) {
      http::response<http::empty_body> go_on{http::status::continue_, message.version()};
      auto [cec, cn] = co_await http::async_write(stream, go_on, as_tuple);
      if (cec) co_return;
    }

    Body body{std::string_view(message[http::field::content_type])};
    while (!parser.is_done()) {
      // buffer_body fills the block in place; after the read, body().size is the unfilled rest, so
      // 10 KiB left of 256 KiB means 246 KiB were read.
      message.body().data = block.data();
      message.body().size = block.size();
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, as_tuple);
      // need_buffer only means the block is full, so it is not treated as an error.
      if (bec == http::error::need_buffer) bec = {};
      if (bec) co_return;
      body.feed(std::string_view(block.data(), block.size() - message.body().size));
    }
    body.finish();
    // request.body points at this local Body, so it is valid only while this request is handled.
    request.body = &body;

    HttpResponse answer;
    try {
      // A refused upgrade's answer bypasses handle.
      answer = refused ? *refused : service.handle(request);
    } catch (const std::exception& e) {
      // A fault in a route must not take the other tests' connections down.
      answer.status = 500;
      answer.content_type = "text/plain";
      answer.body = std::string("stand-in fault: ") + e.what();
    }
    // The delay comes before any hold.
    if (answer.delay_ms > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(std::chrono::milliseconds(answer.delay_ms));
      co_await timer.async_wait(as_tuple);
    }
    // Held until the test releases the held requests, which cancels the
    // wait of every one of them.
    while (answer.hold && !service.released()) co_await release.async_wait(as_tuple);
    // The answer's own hold is checked first, so an answer that both holds and releases waits
    // before it cancels the others.
    if (answer.releases_held) release.cancel();
    if (answer.action == Action::close) {
      beast::error_code ignored;
      // Close drops the connection without writing any response.
      lowest_socket(stream).shutdown(tcp::socket::shutdown_both, ignored);
      lowest_socket(stream).close(ignored);
      co_return;
    }
    if (answer.action == Action::hang) {
      // Keep the connection open without a word until the client gives up.
      char scratch[4096];
      // Hang reads and discards whatever arrives until the client closes or an error occurs.
      for (;;) {
        auto [rec, rn] = co_await lowest_socket(stream).async_read_some(asio::buffer(scratch), as_tuple);
        if (rec) co_return;
      }
    }

    // The HTTP version follows the request's.
    http::response<http::string_body> response{static_cast<http::status>(answer.status), message.version()};
    response.set(http::field::server, "quellon-standin");
    if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
    // Scenario headers come after the content type, so they can replace it.
    for (const auto& [name, value] : answer.headers) response.set(name, value);
    response.body() = std::move(answer.body);
    response.keep_alive(message.keep_alive());
    response.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, response, as_tuple);
    // A failed write, or a request that did not ask to keep the connection alive, ends the loop.
    if (wec || !response.keep_alive()) break;
  }
  beast::error_code ignored;
  // Half-closing the send side lets the client see end of stream.
  lowest_socket(stream).shutdown(tcp::socket::shutdown_send, ignored);
}

awaitable<void> serve_tls(tcp::socket socket, ssl::context& context, Service& service,
                          asio::steady_timer& release) {
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), context);
  // The handshake must finish within 30 seconds; afterwards the stream has no time limit.
  beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, as_tuple);
  if (ec) co_return;
  beast::get_lowest_layer(stream).expires_never();
  co_await serve(std::move(stream), true, service, release);
}

// Accepts connections until the acceptor is cancelled; any other accept error is skipped and the
// loop goes on.
awaitable<void> listen(tcp::acceptor& acceptor, ssl::context* context, Service& service,
                       asio::steady_timer& release) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(as_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      continue;
    }
    // Nagle's delay is turned off so small answers leave at once.
    socket.set_option(tcp::no_delay(true));
    auto executor = acceptor.get_executor();
    if (context)
      asio::co_spawn(executor, serve_tls(std::move(socket), *context, service, release), asio::detached);
    else
      asio::co_spawn(executor, serve(beast::tcp_stream(std::move(socket)), false, service, release),
                     asio::detached);
  }
}

// Prints the problem and usage to stderr and returns exit status 2.
int usage(const std::string& problem) {
  std::cerr << "quellon-standin: " << problem << "\n"
            << "usage: quellon-standin [--scenario FILE] [--log FILE] [--tls-cert FILE --tls-key FILE]\n";
  return 2;
}

int run(int argc, char** argv) {
  std::optional<std::string> scenario_file, log_file, cert_file, key_file;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument as this option's value and steps past it; false when none is left.
    auto take = [&](std::optional<std::string>& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    bool ok = false;
    if (arg == "--scenario")
      ok = take(scenario_file);
    else if (arg == "--log")
      ok = take(log_file);
    else if (arg == "--tls-cert")
      ok = take(cert_file);
    else if (arg == "--tls-key")
      ok = take(key_file);
    else
      return usage("unknown argument " + arg);
    if (!ok) return usage(arg + " needs a value");
  }
  // A certificate without a key, or the reverse, is refused.
  if (cert_file.has_value() != key_file.has_value()) return usage("--tls-cert and --tls-key go together");

  Scenario scenario;
  try {
    Json doc = Json::object();
    // Without a scenario, relative fixture names resolve from the working directory; with one,
    // from the scenario file's directory.
    std::filesystem::path base_dir = std::filesystem::current_path();
    if (scenario_file) {
      std::ifstream in(*scenario_file, std::ios::binary);
      if (!in) return usage("cannot read the scenario " + *scenario_file);
      std::ostringstream text;
      text << in.rdbuf();
      // Text that is not JSON throws, and is reported as a bad scenario.
      doc = Json::parse(text.str());
      base_dir = std::filesystem::absolute(*scenario_file).parent_path();
    }
    // With no scenario file the empty object is parsed, giving every default.
    scenario = Scenario::parse(doc, base_dir);
  } catch (const std::exception& e) {
    return usage(std::string("bad scenario: ") + e.what());
  }

  std::optional<Service> service;
  try {
    // Service's own failures at construction are reported through usage.
    service.emplace(std::move(scenario), log_file ? std::filesystem::path(*log_file) : std::filesystem::path());
  } catch (const std::exception& e) {
    return usage(e.what());
  }

  // The TLS context outlives the I/O context and the connections in it.
  std::optional<ssl::context> tls;
  if (cert_file) {
    tls.emplace(ssl::context::tls_server);
    // TLS 1.0 and 1.1 and every SSL version are refused, leaving TLS 1.2 and later.
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    beast::error_code ec;
    tls->use_certificate_chain_file(*cert_file, ec);
    if (!ec) tls->use_private_key_file(*key_file, ssl::context::pem, ec);
    if (ec) return usage("cannot load the TLS certificate or key: " + ec.message());
  }

  // The one-thread hint matches running everything on this thread, which the writer's
  // check-then-wait relies on.
  asio::io_context io(1);
  const auto loopback = asio::ip::make_address("127.0.0.1");
  // Port 0 lets the system pick a free port on loopback.
  tcp::acceptor plain(io, tcp::endpoint(loopback, 0));
  std::optional<tcp::acceptor> secure;
  if (tls) secure.emplace(io, tcp::endpoint(loopback, 0));
  // Set before any request is served, so dictation sessions can put the TLS port into ws_url.
  if (secure) service->set_tls_port(secure->local_endpoint().port());

  asio::signal_set signals(io, SIGTERM, SIGINT);
  // A signal stops the I/O context, so run returns and the process exits with 0.
  signals.async_wait([&](const beast::error_code&, int) { io.stop(); });

  // What held requests wait on: it never expires, and the release cancels it.
  asio::steady_timer release(io, asio::steady_timer::time_point::max());
  // Plain and TLS listeners share the same service and release timer.
  asio::co_spawn(io, listen(plain, nullptr, *service, release), asio::detached);
  if (secure) asio::co_spawn(io, listen(*secure, &*tls, *service, release), asio::detached);

  // The acceptors are already bound and listening, so connections made after this line queue even
  // before io.run starts.
  std::string line = "{\"port\":" + std::to_string(plain.local_endpoint().port());
  if (secure) line += ",\"tls_port\":" + std::to_string(secure->local_endpoint().port());
  line += "}\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  io.run();
  return 0;
}

}  // namespace
}  // namespace standins

int main(int argc, char** argv) {
  // Ignoring SIGPIPE makes a write to a closed socket return an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  return standins::run(argc, argv);
}
