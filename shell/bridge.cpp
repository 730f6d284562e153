#include "shell/bridge.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/test_hooks.hpp"
#include "base/text.hpp"
#include "shell/bridge_http.hpp"
#include "shell/bridge_upload.hpp"
#include "shell/call_records.hpp"

// 1 in a build configured with QUELLON_TEST_HOOKS=ON (set by CMake): only
// then are the /test/ controls served and the journal kept.
#ifndef QUELLON_TEST_HOOKS
#define QUELLON_TEST_HOOKS 0
#endif

namespace shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using bridge_http::header_value;
using bridge_http::json_response;
using bridge_http::make_response;
using bridge_http::ReplyTo;
using bridge_http::Request;
using bridge_http::Response;

namespace {

template <class Body>
http::response<Body> response_of(ReplyTo to, http::status status, typename Body::value_type body,
                                 std::string_view type) {
  http::response<Body> res{status, to.version};
  res.set(http::field::server, "quellon");
  res.set(http::field::content_type, beast::string_view(type.data(), type.size()));
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(to.keep_alive);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

}  // namespace

namespace bridge_http {

Response make_response(ReplyTo to, http::status status, std::string body, std::string_view type) {
  return response_of<http::string_body>(to, status, std::move(body), type);
}

Response json_response(ReplyTo to, http::status status, const Json& value) {
  return make_response(to, status, base::json::dump_compact(value), "application/json");
}

}  // namespace bridge_http

namespace {

// A call's answer sent from its own text, which (a large list's memory of its
// own) goes as soon as the answer is written.
struct LargeTextBody {
  using value_type = base::LargeText;
  static std::uint64_t size(const value_type& body) { return body.size(); }
  class writer {
   public:
    using const_buffers_type = asio::const_buffer;
    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
    void init(beast::error_code& ec) { ec = {}; }
    boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
      ec = {};
      return {{const_buffers_type(body_.data(), body_.size()), false}};
    }

   private:
    const value_type& body_;
  };
};


// Once a request is authorised, its body and its answer may take this long.
constexpr auto transfer_timeout = std::chrono::seconds(120);
// How long stop() waits for calls still being answered.
constexpr auto answer_grace = std::chrono::milliseconds(500);
// After running out of descriptors, accepting waits this long before trying
// again instead of spinning on the same error.
constexpr auto accept_retry_delay = std::chrono::milliseconds(50);
// The first message on the event socket only names the secret and a label.
constexpr std::size_t hello_limit = 64 * 1024;
// What a call on the event socket may add to its argument: the line that
// names the call and its command.
constexpr std::size_t call_head_limit = 64 * 1024;
constexpr std::string_view secret_header = "X-Quellon-Secret";
constexpr std::string_view window_header = "X-Quellon-Window";

// A connection that the cap may close to make room while it only waits.
class Evictable {
 public:
  virtual ~Evictable() = default;
  // The wait that `generation` names is still going on.
  virtual bool waiting(std::uint64_t generation) const = 0;
  virtual void evict() = 0;
};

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
  call_records::Bounded<JournalEntry> journal;
  // Calls handed on and not yet answered, by the order they came in. A call
  // leaves them for the journal under the same lock, so a reader who looks
  // here first and in the journal then misses no call the journal keeps.
  // Each is a call in flight, whose request holds more than its record.
  std::map<std::uint64_t, JournalEntry> unanswered;
  std::uint64_t calls_received = 0;

  // Calls received and not yet written back (or dropped). stop() waits a
  // moment for them, so that an answer given just before the program ends
  // or restarts still reaches the page that asked.
  std::mutex calls_mutex;
  std::condition_variable calls_done;
  std::size_t calls_in_flight = 0;

  struct CallTicket {
    Core* core;
    explicit CallTicket(Core* c) : core(c) {
      std::lock_guard lock(core->calls_mutex);
      ++core->calls_in_flight;
    }
    ~CallTicket() {
      std::lock_guard lock(core->calls_mutex);
      if (--core->calls_in_flight == 0) core->calls_done.notify_all();
    }
    CallTicket(const CallTicket&) = delete;
    CallTicket& operator=(const CallTicket&) = delete;
  };

  void wait_for_calls(std::chrono::milliseconds limit) {
    std::unique_lock lock(calls_mutex);
    calls_done.wait_for(lock, limit, [this] { return calls_in_flight == 0; });
  }

  // Uploads going on, by window label.
  std::mutex uploads_mutex;
  std::map<std::string, std::size_t> uploads;

  // One upload counted against its window's cap for as long as it lives.
  class UploadSlot {
   public:
    // Nothing when the window is at its cap.
    static std::shared_ptr<UploadSlot> take(const std::shared_ptr<Core>& core, const std::string& window) {
      std::lock_guard lock(core->uploads_mutex);
      auto& count = core->uploads[window];
      if (count >= core->options.max_uploads_per_window) return nullptr;
      ++count;
      return std::shared_ptr<UploadSlot>(new UploadSlot(core, window));
    }
    ~UploadSlot() {
      std::lock_guard lock(core_->uploads_mutex);
      if (--core_->uploads[window_] == 0) core_->uploads.erase(window_);
    }
    UploadSlot(const UploadSlot&) = delete;
    UploadSlot& operator=(const UploadSlot&) = delete;

   private:
    UploadSlot(std::shared_ptr<Core> core, std::string window) : core_(std::move(core)), window_(std::move(window)) {}
    std::shared_ptr<Core> core_;
    std::string window_;
  };

  // Touched on the I/O thread only, but for the count, which sessions that
  // end elsewhere (after an answer from another thread) also change.
  std::atomic<std::size_t> connections{0};
  struct Waiter {
    std::weak_ptr<Evictable> session;
    std::uint64_t generation;
  };
  std::deque<Waiter> waiters;  // oldest first
  std::unique_ptr<asio::steady_timer> accept_retry = std::make_unique<asio::steady_timer>(*ioc);

#if QUELLON_TEST_HOOKS
  // The event connections and the attempts still to turn away, for the test
  // controls' interruption; touched on the I/O thread only.
  std::vector<std::weak_ptr<Evictable>> event_sessions;
  std::size_t event_upgrades_to_refuse = 0;

  void interrupt_events(std::size_t refused) {
    event_upgrades_to_refuse = refused;
    for (auto& weak : std::exchange(event_sessions, {}))
      if (auto session = weak.lock()) session->evict();
  }
#endif

  Core(Shell& s, BridgeHooks h, BridgeOptions o) : shell(s), hooks(std::move(h)), options(std::move(o)) {}

  void waiting(std::weak_ptr<Evictable> session, std::uint64_t generation) {
    waiters.push_back({std::move(session), generation});
    // Entries of waits that ended are dropped now and then, not one by one.
    if (waiters.size() > 4 * options.max_connections + 16) {
      std::erase_if(waiters, [](const Waiter& w) {
        auto s = w.session.lock();
        return !s || !s->waiting(w.generation);
      });
    }
  }

  // Closes the connection that has waited longest; false when none waits.
  bool evict_oldest() {
    while (!waiters.empty()) {
      Waiter w = std::move(waiters.front());
      waiters.pop_front();
      if (auto s = w.session.lock(); s && s->waiting(w.generation)) {
        s->evict();
        return true;
      }
    }
    return false;
  }

  // Runs `fn` on the I/O thread unless the bridge has stopped.
  template <class F>
  void post(F&& fn) {
    std::lock_guard lock(gate_mutex);
    if (open) asio::post(*ioc, std::forward<F>(fn));
  }

  // Kept for the test controls only, and only the latest calls within the
  // records' budget: a long session must not pile up what it was sent.
  std::uint64_t received(JournalEntry entry) {
    std::lock_guard lock(journal_mutex);
    entry.call = ++calls_received;
    const auto id = entry.call;
    unanswered.emplace(id, std::move(entry));
    return id;
  }
  void answered(std::uint64_t id, int status, std::size_t bytes) {
    std::lock_guard lock(journal_mutex);
    auto node = unanswered.extract(id);
    if (node.empty()) return;
    node.mapped().status = status;
    journal.push(std::move(node.mapped()), bytes);
  }
  // A call whose answer will never come (its responder is gone).
  void forget(std::uint64_t id) {
    std::lock_guard lock(journal_mutex);
    unanswered.erase(id);
  }
  std::vector<JournalEntry> unanswered_calls() const {
    std::lock_guard lock(journal_mutex);
    std::vector<JournalEntry> out;
    out.reserve(unanswered.size());
    for (const auto& [id, entry] : unanswered) out.push_back(entry);
    return out;
  }

  // What the journal keeps of a call, and what that costs it.
  std::pair<JournalEntry, std::size_t> journal_entry(const std::string& name, const std::string& window,
                                                     const std::string& page, const Json& args,
                                                     std::size_t body_bytes) const {
    JournalEntry entry{name, window, page, Json::object(), body_bytes, 0};
    std::size_t bytes = name.size() + window.size() + page.size();
    if (body_bytes <= call_records::text_limit) {
      entry.args = redacted(args);
      bytes += body_bytes;
    } else {
      for (const auto& [key, value] : args.items()) {
        entry.args[key] = "[omitted]";
        bytes += key.size() + 16;
      }
    }
    return {std::move(entry), bytes};
  }

  template <class Fields>
  bool secret_ok(const Fields& req) const {
    auto s = header_value(req, secret_header);
    return s && constant_time_equal(*s, options.secret);
  }

  Json redacted(const Json& args) const { return options.redact ? options.redact(args) : redact_secrets(args); }
};

// Counts a connection for the cap for as long as its session lives, or
// until the connection is closed while the session goes on (a call whose
// client went away, still waiting for its job's answer).
class ConnectionSlot {
 public:
  explicit ConnectionSlot(std::atomic<std::size_t>& count) : count_(&count) { ++*count_; }
  ~ConnectionSlot() { release(); }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  void release() {
    if (count_) --*std::exchange(count_, nullptr);
  }

 private:
  std::atomic<std::size_t>* count_;
};

namespace {

using CorePtr = std::shared_ptr<Bridge::Core>;

// ---- calls, over HTTP or the event socket ------------------------------------

// The refusals a page tells apart: a secret the bridge does not take (the
// program was started again since the page got it) and a window that is not
// open.
constexpr std::string_view wrong_secret_text = "missing or wrong secret";
constexpr std::string_view unknown_window_text = "unknown window";
// A hello that names no page load (or an id beyond any the page makes).
constexpr std::string_view no_page_text = "the hello names no page";
// The answer to a hello the bridge took, the socket's first message: a page
// sends nothing behind its hello until it comes, so a page of a window that
// is not open (whose hello is refused with a close) sends no call at all.
constexpr std::string_view welcome_message = R"({"welcome":true})";
constexpr std::size_t max_page_id = 128;

std::string body_too_large_text() {
  return fmt::format("invalid arguments: the body is larger than {} bytes", max_ipc_body);
}

// A call's argument object read from its text (nothing stands for {}), or the
// text the call is refused with. It takes the text: a long text argument (a
// transcript) keeps the memory it came in.
base::Result<Json> call_arguments(std::string text) {
  if (text.empty()) return Json::object();
  if (text.size() > max_ipc_body) return base::err(body_too_large_text());
  auto parsed = base::json::parse_owned(std::move(text), {.max_depth = max_ipc_depth});
  if (!parsed) return base::err("invalid arguments: " + parsed.error());
  if (!parsed->is_object()) return base::err("invalid arguments: not a JSON object");
  return std::move(*parsed);
}

http::status status_of(IpcOutcome outcome) {
  switch (outcome) {
    case IpcOutcome::ok:
      return http::status::ok;
    case IpcOutcome::rejected:
      return http::status::bad_request;
    case IpcOutcome::not_found:
      return http::status::not_found;
    case IpcOutcome::forbidden:
      return http::status::forbidden;
  }
  return http::status::internal_server_error;
}

// Where a call's answer goes, on the I/O thread: its status and its JSON
// text, with the ticket to hold until the answer is written.
using Delivery = std::function<void(http::status, base::LargeText, std::shared_ptr<const void> ticket)>;

#if QUELLON_TEST_HOOKS
// A call as the journal keeps it: listed as unanswered from when it is handed
// on until its answer moves it to the journal, or until the last copy of its
// responder goes unanswered.
class JournalRecord {
 public:
  JournalRecord(CorePtr core, JournalEntry entry, std::size_t bytes)
      : core_(std::move(core)), id_(core_->received(std::move(entry))), bytes_(bytes) {}
  ~JournalRecord() { core_->forget(id_); }  // nothing once answered
  JournalRecord(const JournalRecord&) = delete;
  JournalRecord& operator=(const JournalRecord&) = delete;

  void answered(int status) { core_->answered(id_, status, bytes_); }

 private:
  CorePtr core_;
  std::uint64_t id_;
  std::size_t bytes_;
};
#endif

// Hands one call to the application. The answer, given once from any thread,
// is written as text on that thread and delivered on the I/O thread unless
// the bridge has stopped; the journal keeps the call with the answer's status
// and the page that made it (none for POST /ipc/).
void carry_call(const CorePtr& core, IpcRequest request, std::size_t body_bytes, Delivery deliver,
                const std::string& page = {}) {
#if QUELLON_TEST_HOOKS
  std::shared_ptr<JournalRecord> entry;
  if (core->options.test_shell) {
    auto [record, bytes] = core->journal_entry(request.command, request.window, page, request.args, body_bytes);
    entry = std::make_shared<JournalRecord>(core, std::move(record), bytes);
  }
#else
  (void)body_bytes;
  (void)page;
#endif
  auto answered = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const void> ticket = std::make_shared<const Bridge::Core::CallTicket>(core.get());
  IpcResponder respond = [core, answered, deliver = std::move(deliver),
#if QUELLON_TEST_HOOKS
                          entry = std::move(entry),
#endif
                          ticket](IpcAnswer answer) mutable {
    if (answered->exchange(true)) return;  // one answer per call
    const auto status = status_of(answer.outcome);
#if QUELLON_TEST_HOOKS
    if (entry) entry->answered(static_cast<int>(status));
#endif
    // Written here, on the answering thread, not on the I/O thread.
    base::LargeText text =
        answer.text ? std::move(*answer.text) : base::json::dump_compact_large(answer.value);
    core->post([deliver = std::move(deliver), status, text = std::make_shared<base::LargeText>(std::move(text)),
                ticket]() mutable { deliver(status, std::move(*text), std::move(ticket)); });
    // What the delivery holds (a session, its connection) goes with it.
    deliver = nullptr;
    ticket.reset();
  };
  core->hooks.invoke(std::move(request), std::move(respond));
}

// ---- WebSocket: events both ways, and calls ---------------------------------

using bridge_http::HeaderRequest;

// A read buffer that grew past this for a large message is given back once
// the message was handled.
constexpr std::size_t kept_read_buffer = 64 * 1024;

// One message the event socket sends: an event, or a call's answer, whose
// value goes out from the answer's own text (a large list's memory of its
// own, given back once the message is written).
struct Outgoing {
  std::string head;
  base::LargeText value;
  std::string_view tail;
  std::shared_ptr<const void> ticket;  // a call's, held until its answer is written

  std::array<asio::const_buffer, 3> buffers() const {
    return {asio::buffer(head), asio::const_buffer(value.data(), value.size()), asio::buffer(tail)};
  }
};

// {"reply":<id>,"status":<status>,"value":<text>}: a call's answer with the
// status and the JSON text POST /ipc/ answers with.
Outgoing reply_message(std::uint64_t id, http::status status, base::LargeText value,
                       std::shared_ptr<const void> ticket = nullptr) {
  return Outgoing{fmt::format(R"({{"reply":{},"status":{},"value":)", id, static_cast<unsigned>(status)),
                  std::move(value), "}", std::move(ticket)};
}

class EventSession : public std::enable_shared_from_this<EventSession>, public Evictable {
 public:
  EventSession(CorePtr core, tcp::socket socket)
      : core_(std::move(core)), slot_(core_->connections), ws_(std::move(socket)), hello_timer_(*core_->ioc) {}

  ~EventSession() { detach(); }

  void start(HeaderRequest req) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(hello_limit);
    // A message goes as one frame, written from where it lies.
    ws_.auto_fragment(false);
    // Until the first message has named the secret, this is a connection
    // like any other waiting one: timed and first to make room.
    core_->waiting(weak_from_this(), 0);
    hello_timer_.expires_after(core_->options.header_timeout);
    hello_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock(); self && self->label_.empty()) self->evict();
    });
    ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->read_hello();
    });
  }

  bool waiting(std::uint64_t) const override { return label_.empty() && !evicted_; }
  void evict() override {
    evicted_ = true;
    hello_timer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  // Called from any thread by the shell's event bus.
  void send(const std::string& event, const Json& payload) {
    Json message = Json::object();
    message["event"] = event;
    message["payload"] = payload;
    std::weak_ptr<EventSession> weak = shared_from_this();
    core_->post([weak, text = base::json::dump_compact(message)]() mutable {
      if (auto self = weak.lock()) self->queue(Outgoing{std::move(text), {}, {}, nullptr});
    });
  }

 private:
  std::string_view received() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }

  void read_hello() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->on_hello();
    });
  }

  // {"secret": …, "window": label, "page": id, "take": true?, "events": false?}.
  // A hello taken is answered {"welcome":true} before anything else; a
  // refusal closes with the text a call gets for it, so the page can tell a
  // secret that is no longer taken from a window that is not open. The
  // page id names one load of a page; its socket for calls only (a worker's)
  // names the same and never takes the window. With "take" the page becomes
  // its window's live page (shell/live_pages.hpp); without, it comes back
  // after a drop, which only the live page may: one replaced meanwhile is
  // refused as it would have been closed, so its own reconnect never takes
  // the window back.
  void on_hello() {
    auto hello = base::json::parse(received());
    buffer_.consume(buffer_.size());
    const auto text_member = [&](const char* name) -> const std::string* {
      if (!hello || !hello->is_object()) return nullptr;
      auto it = hello->find(name);
      return it != hello->end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const auto flag = [&](const char* name) {
      if (!hello || !hello->is_object()) return false;
      auto it = hello->find(name);
      return it != hello->end() && it->is_boolean() ? it->get<bool>() : false;
    };
    const std::string* secret = text_member("secret");
    const std::string* window = text_member("window");
    const std::string* page = text_member("page");
    std::string_view refusal;
    if (!secret || !constant_time_equal(*secret, core_->options.secret)) {
      refusal = wrong_secret_text;
    } else if (!window || !core_->hooks.may_connect(*window)) {
      refusal = unknown_window_text;
    } else if (!page || page->empty() || page->size() > max_page_id) {
      refusal = no_page_text;
    }
    hello_timer_.cancel();
    if (!refusal.empty()) return close_with(websocket::close_code::policy_error, refusal);
    ws_.read_message_max(max_ipc_body + call_head_limit);
    label_ = *window;
    page_ = *page;
    // A socket for calls only (a worker's) hears no events, and follows its
    // page: its "take" is not heeded, so it can never replace the live page
    // (and leave the window without a listener).
    const bool calls_only = hello->contains("events") && (*hello)["events"] == false;
    const bool take = flag("take") && !calls_only;
    // A page that takes its window hears events before the page it replaces
    // stops hearing them: a question waiting for the window's answer stays
    // asked in between.
    if (take && !calls_only) attach();
    if (!join(take)) {
      detach();
      return close_with(static_cast<websocket::close_code>(page_replaced_close_code), page_replaced_text);
    }
    if (!take && !calls_only) attach();
#if QUELLON_TEST_HOOKS
    std::erase_if(core_->event_sessions, [](const std::weak_ptr<Evictable>& w) { return w.expired(); });
    core_->event_sessions.push_back(weak_from_this());
#endif
    // Ahead of any event: those are posted to this thread, which is here now.
    queue(Outgoing{std::string(welcome_message), {}, {}, nullptr});
    read_next();
  }

  void close_with(websocket::close_code code, std::string_view why) {
    ws_.async_close(websocket::close_reason(code, beast::string_view(why.data(), why.size())),
                    [self = shared_from_this()](beast::error_code) {});
  }

  // Ids the page makes itself are kept apart from the desktop shell's own.
  std::string page_key() const { return "tab:" + page_; }

  // Joins the window's live page; when another page takes the window, the
  // socket stops at once (no event reaches it, no call or event of it is
  // taken) and closes with the reason its page treats as final.
  bool join(bool take) {
    auto replaced = replaced_;
    std::weak_ptr<EventSession> weak = shared_from_this();
    auto core = core_;
    membership_ = core_->shell.pages().join(label_, page_key(), take, [replaced, weak, core] {
      replaced->store(true);
      core->post([weak] {
        if (auto self = weak.lock()) self->replaced_by_another_page();
      });
    });
    return membership_.has_value();
  }

  void replaced_by_another_page() {
    detach();
    close_with(static_cast<websocket::close_code>(page_replaced_close_code), page_replaced_text);
  }

  void attach() {
    std::weak_ptr<EventSession> weak = shared_from_this();
    auto core = core_;
    std::string label = label_;
    auto replaced = replaced_;
    std::lock_guard lock(core_->gate_mutex);
    if (!core_->open) return;
    sink_ = core_->shell.attach_sink(label_, [weak, core, label, replaced](const std::string& event,
                                                                          const Json& payload) {
      if (replaced->load()) return;
      if (core->hooks.may_listen && !core->hooks.may_listen(label, event)) return;
      if (auto self = weak.lock()) self->send(event, payload);
    });
    core_->sinks.insert(*sink_);
  }

  void detach() {
    if (membership_) core_->shell.pages().leave(*std::exchange(membership_, std::nullopt));
    if (!sink_) return;
    core_->shell.detach_sink(*sink_);
    std::lock_guard lock(core_->gate_mutex);
    core_->sinks.erase(*sink_);
    sink_.reset();
  }

  // Messages are taken one after the other, and none waits for a call it
  // handed on: a call held for hours never holds back the next message.
  void read_next() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) {
        self->detach();
        return;
      }
      self->on_message(self->received());
      self->buffer_.consume(self->buffer_.size());
      if (self->buffer_.capacity() > kept_read_buffer) self->buffer_.shrink_to_fit();
      self->read_next();
    });
  }

  // A call is a line {"call": id, "cmd": name} and then its argument's JSON
  // text, as POST /ipc/ carries it in its body; anything else is an event the
  // page emits.
  void on_message(std::string_view text) {
    if (auto line_end = text.find('\n'); line_end != std::string_view::npos && line_end <= call_head_limit) {
      auto head = base::json::parse(text.substr(0, line_end));
      if (head && head->is_object() && head->contains("call")) return on_call(*head, text.substr(line_end + 1));
    }
    on_emit(text);
  }

  // Checked and answered as POST /ipc/ is, with its statuses and texts; a call
  // without an id of its own has nowhere to go and is dropped.
  void on_call(const Json& head, std::string_view args_text) {
    const auto& id = head["call"];
    if (!id.is_number_unsigned()) return;
    const auto call = id.get<std::uint64_t>();
    const auto refuse = [&](http::status status, std::string_view why) {
      queue(reply_message(call, status, base::LargeText(base::json::dump_compact(Json(why)))));
    };
    if (!core_->hooks.may_connect(label_)) return refuse(http::status::forbidden, unknown_window_text);
    // Its close may still be on its way.
    if (replaced_->load() || !core_->shell.pages().live(label_, page_key()))
      return refuse(http::status::forbidden, page_replaced_text);
    auto cmd = head.find("cmd");
    if (cmd == head.end() || !cmd->is_string()) return refuse(http::status::not_found, "malformed command name");
    auto args = call_arguments(std::string(args_text));
    if (!args) return refuse(http::status::bad_request, args.error());
    // A socket that closed before the answer came drops it; the job ran on
    // and kept its place all the same.
    std::weak_ptr<EventSession> weak = shared_from_this();
    carry_call(core_, IpcRequest{cmd->get<std::string>(), std::move(*args), label_, page_key()}, args_text.size(),
               [weak, call](http::status status, base::LargeText text, std::shared_ptr<const void> ticket) {
                 if (auto self = weak.lock())
                   self->queue(reply_message(call, status, std::move(text), std::move(ticket)));
               },
               page_);
  }

  // {"emit": name, "payload": value, "to": label or null}; anything else and
  // events this window may not emit are dropped.
  void on_emit(std::string_view text) {
    if (replaced_->load()) return;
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

  void queue(Outgoing message) {
    outbox_.push_back(std::move(message));
    if (outbox_.size() == 1) write_next();
  }

  void write_next() {
    ws_.text(true);
    ws_.async_write(outbox_.front().buffers(), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->outbox_.pop_front();
      if (!self->outbox_.empty()) self->write_next();
    });
  }

  CorePtr core_;
  ConnectionSlot slot_;
  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer hello_timer_;
  bool evicted_ = false;
  beast::flat_buffer buffer_;
  std::string label_;
  std::string page_;
  std::optional<std::uint64_t> sink_;
  // The socket's place with its page among the live pages, and whether
  // another page took the window (set on the thread that took it).
  std::optional<std::uint64_t> membership_;
  std::shared_ptr<std::atomic<bool>> replaced_ = std::make_shared<std::atomic<bool>>(false);
  std::deque<Outgoing> outbox_;
};

// ---- HTTP --------------------------------------------------------------------

class HttpSession : public std::enable_shared_from_this<HttpSession>, public Evictable {
 public:
  HttpSession(CorePtr core, tcp::socket socket)
      : core_(std::move(core)), slot_(core_->connections), stream_(std::move(socket)) {}

  void start() { read_header(); }

  bool waiting(std::uint64_t generation) const override { return waiting_ && generation == generation_; }
  void evict() override {
    waiting_ = false;
    beast::error_code ec;
    stream_.socket().close(ec);
  }

 private:
  // Only the headers are read first: who may ask is settled before a byte of
  // a body is taken in, and a silent connection ends after a short while.
  void read_header() {
    header_.emplace();
    // The size a body declares is judged once its sender is known.
    header_->body_limit(boost::none);
    waiting_ = true;
    core_->waiting(weak_from_this(), ++generation_);
    stream_.expires_after(core_->options.header_timeout);
    http::async_read_header(stream_, buffer_, *header_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->waiting_ = false;
      if (ec) return self->close();
      self->on_header();
    });
  }

  void close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  // The connection stays open only when nothing of the request is left unread.
  ReplyTo reply_to() const {
    const auto& req = header_->get();
    return ReplyTo{req.version(), req.keep_alive() && header_->is_done()};
  }

  // `ticket` is held until the answer is written.
  template <class Body>
  void send(http::response<Body> res, std::shared_ptr<const void> ticket = nullptr) {
    auto shared = std::make_shared<http::response<Body>>(std::move(res));
    stream_.expires_after(transfer_timeout);
    http::async_write(stream_, *shared, [self = shared_from_this(), shared, ticket = std::move(ticket)](
                                            beast::error_code ec, std::size_t) {
      if (ec || !shared->keep_alive()) return self->close();
      self->read_header();
    });
  }

  void answer(http::status status, const Json& value) { send(json_response(reply_to(), status, value)); }
  void forbidden(std::string why) { answer(http::status::forbidden, Json(std::move(why))); }

  void on_header() {
    const auto& req = header_->get();
    const std::uint16_t port = core_->port;
    auto host = header_value(req, "Host");
    if (!host || !host_allowed(*host, port)) return forbidden("forbidden host");
    auto origin = header_value(req, "Origin");
    if (!origin_allowed(origin ? &*origin : nullptr, port)) return forbidden("forbidden origin");

    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    if (path == "/events" && websocket::is_upgrade(req)) return upgrade();
    if (path.rfind("/ipc/", 0) == 0 && req.method() == http::verb::post) return ipc_header(path.substr(5));
    if (path == "/upload" && req.method() == http::verb::post && core_->options.upload_folder)
      return upload_header();
    // The controls exist only in a build with the test hooks: a release
    // build answers them as any unknown address.
#if QUELLON_TEST_HOOKS
    if (path.rfind("/test/", 0) == 0 && core_->options.test_shell) {
      if (!core_->secret_ok(req)) return forbidden(std::string(wrong_secret_text));
      return read_body([path](HttpSession& self, Request body) { self.test_control(std::move(body), path); });
    }
#endif
    const bool get_or_head = req.method() == http::verb::get || req.method() == http::verb::head;
    if (path.rfind("/asset/", 0) == 0 && get_or_head) return asset(target, path.substr(6));
    if (get_or_head) return static_file(path);
    answer(http::status::not_found, Json("not found"));
  }

  // A local file the page shows or plays (bridge_files.cpp).
  void asset(const std::string& target, const std::string& raw_path) {
    std::visit([this](auto res) { send(std::move(res)); },
               bridge_http::asset_file(header_->get(), reply_to(), target, raw_path, core_->options.secret,
                                       core_->options.asset_scope));
  }

  // A body failure like any other: 400 with the message; the rest of the
  // body is never read, so the connection closes.
  void body_too_large(unsigned version) {
    send(json_response(ReplyTo{version, false}, http::status::bad_request, Json(body_too_large_text())));
  }

  // Reads the body of an authorised request, up to the limit, then goes on.
  void read_body(std::function<void(HttpSession&, Request)> then) {
    if (auto length = header_->content_length(); length && *length > max_ipc_body)
      return body_too_large(header_->get().version());
    body_.emplace(std::move(*header_));
    body_->body_limit(max_ipc_body);
    stream_.expires_after(transfer_timeout);
    http::async_read(stream_, buffer_, *body_, [self = shared_from_this(), then = std::move(then)](beast::error_code ec, std::size_t) {
      if (ec == http::error::body_limit) return self->body_too_large(self->body_->get().version());
      if (ec) return self->close();
      then(*self, self->body_->release());
    });
  }

  void upgrade() {
#if QUELLON_TEST_HOOKS
    // Turned away before the handshake: the page's attempt fails as it does
    // where nothing listens.
    if (core_->event_upgrades_to_refuse > 0) {
      --core_->event_upgrades_to_refuse;
      beast::error_code ec;
      stream_.socket().close(ec);
      return;
    }
#endif
    auto session = std::make_shared<EventSession>(core_, stream_.release_socket());
    session->start(header_->release());
  }

  void ipc_header(const std::string& raw_name) {
    const auto& req = header_->get();
    if (!core_->secret_ok(req)) return forbidden(std::string(wrong_secret_text));
    auto window = header_value(req, window_header);
    if (!window || !core_->hooks.may_connect(*window)) return forbidden(std::string(unknown_window_text));
    auto name = base::text::percent_decode(raw_name);
    if (!name) return answer(http::status::not_found, Json("malformed command name"));
    read_body([name = *name, window = *window](HttpSession& self, Request req) { self.ipc(std::move(req), name, window); });
  }

  // A file for the import (bridge_upload.cpp), let in as an IPC call is.
  void upload_header() {
    const auto& req = header_->get();
    if (!core_->secret_ok(req)) return forbidden(std::string(wrong_secret_text));
    auto window = header_value(req, window_header);
    if (!window || !core_->hooks.may_connect(*window)) return forbidden(std::string(unknown_window_text));
    // Over the window's cap: refused at once (the body is never read, so the
    // connection closes after the answer).
    auto slot = Bridge::Core::UploadSlot::take(core_, *window);
    if (!slot) return answer(http::status::too_many_requests, Json(upload_busy_reason));
    const auto& o = core_->options;
    UploadLimits limits{o.upload_limit, o.upload_min_bytes_per_window,
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            o.upload_rate_window * base::test_hooks::bridge_time_scale())};
    // The slot goes with the answer, or with the upload when it ends unanswered.
    receive_upload(stream_, buffer_, std::move(*header_), o.upload_folder, limits,
                   [self = shared_from_this(), slot = std::move(slot)](UploadAnswer a) {
                     self->send(json_response(ReplyTo{a.version, a.keep_alive}, a.status, a.value));
                   });
  }

  void ipc(Request req, const std::string& name, const std::string& window) {
    const ReplyTo to{req.version(), req.keep_alive()};
    const std::size_t bytes = req.body().size();
    auto args = call_arguments(std::move(req.body()));
    req.body().clear();
    if (!args) return send(json_response(to, http::status::bad_request, Json(args.error())));
    // The delivery keeps the session (and its connection) until the answer
    // is written; after stop() the gate drops it instead.
    awaiting_answer_ = true;
    carry_call(core_, IpcRequest{name, std::move(*args), window}, bytes,
               [self = shared_from_this(), to](http::status status, base::LargeText text,
                                               std::shared_ptr<const void> ticket) {
                 self->answered(response_of<LargeTextBody>(to, status, std::move(text), "application/json"),
                                std::move(ticket));
               });
    if (awaiting_answer_) watch_for_hang_up();
  }

  // A call may wait for hours on its job. Its client going away (a page
  // reloaded or closed, a fetch given up) closes the connection at once,
  // so held calls never keep the bridge's connections from the pages; the
  // job runs on, and its answer is dropped when it comes.
  void watch_for_hang_up() {
    // Waits without reading: whatever the client sends next stays for the
    // next request. The transfer time-out is not for this wait.
    stream_.expires_never();
    stream_.socket().async_wait(tcp::socket::wait_read, [weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (!self || ec || !self->awaiting_answer_) return;
      char next = 0;
      const ssize_t n = ::recv(self->stream_.socket().native_handle(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
      // More of a request (a pipelining client): it still waits for its answer.
      if (n > 0) return;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->watch_for_hang_up();
      self->hung_up_ = true;
      beast::error_code ignored;
      self->stream_.socket().close(ignored);
      self->slot_.release();
    });
  }

  // On the I/O thread: the call's answer, for a client that may have gone.
  template <class Body>
  void answered(http::response<Body> res, std::shared_ptr<const void> ticket) {
    awaiting_answer_ = false;
    if (hung_up_) return;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);  // the watch for a hang-up
    send(std::move(res), std::move(ticket));
  }

#if QUELLON_TEST_HOOKS
  // The secret was checked on the headers (bridge_test_controls.cpp).
  void test_control(Request req, const std::string& path) {
    auto core = core_;
    const bridge_http::TestControlTarget target{
        core->shell, *core->options.test_shell,
        [core] {
          std::lock_guard lock(core->journal_mutex);
          return core->journal.all();
        },
        [core] { return core->unanswered_calls(); },
        [core](std::size_t refused) { core->interrupt_events(refused); }, core->options.test_state};
    send(bridge_http::test_control(req, path, target));
  }
#endif

  // Files of the UI folder (bridge_files.cpp).
  void static_file(const std::string& raw_path) {
    send(bridge_http::ui_file(header_->get(), reply_to(), raw_path, core_->ui_root, core_->port));
  }

  CorePtr core_;
  ConnectionSlot slot_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> header_;
  std::optional<http::request_parser<http::string_body>> body_;
  bool waiting_ = false;
  std::uint64_t generation_ = 0;
  // A call was handed on and its answer has not come back yet; its client
  // went away meanwhile.
  bool awaiting_answer_ = false;
  bool hung_up_ = false;
};

void accept(const CorePtr& core) {
  core->acceptor->async_accept([core](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors (or another passing failure): closing a waiting
      // connection frees one at once; with nothing to close, try again a
      // little later rather than at once and forever.
      const bool out_of_descriptors = ec == asio::error::no_descriptors || ec.value() == ENFILE ||
                                      ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
      if (out_of_descriptors && core->evict_oldest()) return accept(core);
      core->accept_retry->expires_after(accept_retry_delay);
      core->accept_retry->async_wait([core](beast::error_code wait) {
        if (!wait) accept(core);
      });
      return;
    }
    if (core->connections.load() >= core->options.max_connections && !core->evict_oldest()) {
      // Every connection is busy with a real request: the newcomer waits its turn elsewhere.
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      // A file's answer leaves in two writes (its headers, then its body):
      // held back until the first is acknowledged, the body would wait out
      // the client's delayed acknowledgement on every answer but a new
      // connection's first. Set here, it holds for every use of the socket
      // (calls, files, uploads and the event socket it may become).
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpSession>(core, std::move(socket))->start();
    }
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
  // Answers on their way (a restart's own answer among them) are given a
  // moment to be written; a call that takes longer is cut off.
  {
    std::lock_guard lock(c.gate_mutex);
    if (!c.open) return;
  }
  c.wait_for_calls(answer_grace);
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
  c.waiters.clear();
  c.accept_retry.reset();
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
  return core_->journal.all();
}

std::vector<JournalEntry> Bridge::unanswered() const { return core_->unanswered_calls(); }

}  // namespace shell
