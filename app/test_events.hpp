#pragma once
// A window's side of the bridge's /events socket, for tests: connect, say
// hello as a window, read what arrives with a time-out.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "app/test_http.hpp"
#include "base/json.hpp"
#include "base/testing.hpp"

namespace app::testing {

// A page id of its own for each page a test opens, as each load of the UI
// makes one.
inline std::string new_page_id() {
  static std::atomic<unsigned> made{0};
  return "test-page-" + std::to_string(++made);
}

// The first message a page sends on the socket: page `page` of `window`,
// which with `take` becomes the window's live page (a new load does); a page
// coming back after a drop says hello without it.
inline std::string hello(const std::string& secret, const std::string& window, const std::string& page = new_page_id(),
                         bool take = true) {
  base::json::Ordered message{{"secret", secret}, {"window", window}, {"page", page}};
  if (take) message["take"] = true;
  return base::json::dump_compact(message);
}

// A hello for a socket that carries calls only and hears no events: a
// worker's, which follows its page `page`.
inline std::string calls_only_hello(const std::string& secret, const std::string& window, const std::string& page) {
  return base::json::dump_compact(
      base::json::Ordered{{"secret", secret}, {"window", window}, {"page", page}, {"events", false}});
}

// The bridge's answer to a hello it took, the socket's first message.
inline constexpr const char* welcome = R"({"welcome":true})";

// A call on the event socket: the line that names it, then its argument's
// text as POST /ipc/ takes it in its body.
inline std::string call_message(std::uint64_t id, const std::string& command, const std::string& args = "{}") {
  return base::json::dump_compact(base::json::Ordered{{"call", id}, {"cmd", command}}) + "\n" + args;
}

// A call's answer as the event socket brings it back.
struct SocketReply {
  int status = 0;
  base::json::Ordered value;
};

// Waits until the bridge on `port` delivers events to every window in
// `labels` (its /test/subscribed control): the hellos sent before are taken.
inline bool subscribed(std::uint16_t port, const std::string& secret, const std::vector<std::string>& labels) {
  return base::testing::eventually([&] {
    auto reply = http_request(port, "GET", "/test/subscribed", ipc_headers(port, secret));
    auto listed = base::json::parse(reply.body);
    if (reply.status != 200 || !listed || !listed->is_array()) return false;
    return std::all_of(labels.begin(), labels.end(), [&](const std::string& label) {
      return std::find(listed->begin(), listed->end(), base::json::Ordered(label)) != listed->end();
    });
  });
}

struct EventClient {
  // What the read under way fills; before the context, whose pending
  // handlers refer to it, so that it goes last.
  boost::beast::flat_buffer buffer;
  boost::asio::io_context ioc;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};

  // The handshake only; `origin`, when given, is sent as the page's origin.
  boost::beast::error_code connect(std::uint16_t port, const std::string& origin = "") {
    namespace beast = boost::beast;
    beast::error_code ec;
    ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return ec;
    ws.set_option(beast::websocket::stream_base::decorator([origin](beast::websocket::request_type& req) {
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/events", ec);
    return ec;
  }
  // The page this client said hello as.
  std::string page;

  // Connects and says hello as a new page of `window`, which takes it;
  // whether the bridge took the hello.
  bool join(std::uint16_t port, const std::string& secret, const std::string& window) {
    return join_as(port, secret, window, new_page_id(), true);
  }
  // Connects and says hello as page `page_id` of `window`, taking it or not;
  // whether the bridge took the hello (its welcome came first).
  bool join_as(std::uint16_t port, const std::string& secret, const std::string& window, const std::string& page_id,
               bool take) {
    if (connect(port)) return false;
    page = page_id;
    send(hello(secret, window, page_id, take));
    return next() == welcome;
  }
  void send(const std::string& text) { ws.write(boost::asio::buffer(text)); }
  // The next message, or "" on close or time-out (by default only a bound
  // against a hang). A read that times out is left under way, not
  // cancelled: an error from below fails a websocket for good, and every
  // later read would come back empty at once. The next call takes it up, so
  // a message that comes late is read then.
  std::string next(std::chrono::milliseconds timeout = base::testing::wait_limit) {
    namespace beast = boost::beast;
    if (ended_) return "";
    if (!reading_) {
      reading_ = true;
      buffer.clear();
      ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
        reading_ = false;
        if (ec) {
          ended_ = true;
          return;
        }
        arrived_ = beast::buffers_to_string(buffer.data());
      });
    }
    ioc.restart();
    ioc.run_for(timeout);
    return std::exchange(arrived_, std::string());
  }
  // The answers among the next messages, by call id, until `count` came (the
  // events between are skipped); fewer when the socket closes or nothing
  // more comes within `quiet` (by default only a bound against a hang),
  // after which the client reads on as before.
  std::map<std::uint64_t, SocketReply> replies(std::size_t count,
                                               std::chrono::milliseconds quiet = base::testing::wait_limit) {
    std::map<std::uint64_t, SocketReply> got;
    while (got.size() < count) {
      auto text = next(quiet);
      if (text.empty()) break;
      auto message = base::json::parse(text, {.max_depth = 0});
      if (!message || !message->contains("reply")) continue;
      got[(*message)["reply"].get<std::uint64_t>()] = {(*message)["status"].get<int>(), (*message)["value"]};
    }
    return got;
  }
  // The payload of the next event named `name` (others are skipped); null
  // when none comes within `within`.
  base::json::Ordered wait_for(const std::string& name, std::chrono::milliseconds within = base::testing::wait_limit) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      auto text = next(std::chrono::milliseconds(1000));
      if (text.empty()) continue;
      auto message = base::json::parse(text);
      if (message && (*message)["event"] == name) return (*message)["payload"];
    }
    return nullptr;
  }

 private:
  bool reading_ = false;  // a read is under way
  bool ended_ = false;    // the socket closed or failed: nothing more comes
  std::string arrived_;   // what the read that ended brought
};

}  // namespace app::testing
