/*
 * Implements the Clipboard interface on the X11 CLIPBOARD selection, through XCB with the XFIXES
 * extension, and also serializes Content to and from a flat byte string. One owner thread holds
 * the connection. Public methods queue a job with run(), wake the thread through an eventfd and
 * block on the job's future. The thread alternates between running jobs, handling X events
 * (serving our content, noticing other owners, sending incremental pieces) and polling both
 * descriptors. count_ goes up on each write and each time another owner appears. owner_ mirrors
 * ownership for wait_lost on other threads.
 */
#include "platform/x11/clipboard.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "platform/x11/xcb_library.hpp"

#include "base/fs.hpp"

namespace platform::clipboard {

// The same bytes are offered under several target names. "TEXT" is answered with the UTF8_STRING
// type. For example, "café" yields three entries and "cafe" yields four.
Content text_content(const std::string& utf8) {
  Content out;
  out.push_back({"UTF8_STRING", utf8, "UTF8_STRING", 8});
  out.push_back({"text/plain;charset=utf-8", utf8, "text/plain;charset=utf-8", 8});
  out.push_back({"TEXT", utf8, "UTF8_STRING", 8});
  // STRING is Latin-1; plain ASCII is the only text that is the same in both.
  if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    out.push_back({"STRING", utf8, "STRING", 8});
  return out;
}

namespace {

// A field is its length as 8 little-endian bytes, then the bytes themselves. For example, "32"
// becomes 02 00 00 00 00 00 00 00 '3' '2'.
void put_field(std::string& out, std::string_view field) {
  const auto n = static_cast<std::uint64_t>(field.size());
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out.append(field);
}

// Consumes one field from the front of `in`. Returns nullopt when fewer than 8 bytes remain or
// when the declared length exceeds what follows.
std::optional<std::string_view> take_field(std::string_view& in) {
  if (in.size() < 8) return std::nullopt;
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[static_cast<std::size_t>(i)])) << (8 * i);
  in.remove_prefix(8);
  if (n > in.size()) return std::nullopt;
  auto field = in.substr(0, static_cast<std::size_t>(n));
  in.remove_prefix(static_cast<std::size_t>(n));
  return field;
}

}  // namespace

// Each entry becomes four fields: target, kind, format as decimal text, then data. decode_content
// reads them back in the same order.
std::string encode_content(const Content& content) {
  std::string out;
  for (const auto& e : content) {
    put_field(out, e.target);
    put_field(out, e.kind);
    put_field(out, std::to_string(e.format));
    put_field(out, e.data);
  }
  return out;
}

// All or nothing. Empty input gives an empty Content, but a truncated record, an empty target or a
// format other than 8, 16 or 32 rejects the whole buffer.
std::optional<Content> decode_content(std::string_view bytes) {
  Content out;
  while (!bytes.empty()) {
    auto target = take_field(bytes);
    auto kind = take_field(bytes);
    auto format = take_field(bytes);
    auto data = take_field(bytes);
    if (!target || !kind || !format || !data || target->empty()) return std::nullopt;
    if (*format != "8" && *format != "16" && *format != "32") return std::nullopt;
    // stoi cannot throw here, because the format text was checked against the three accepted
    // strings just above.
    out.push_back({std::string(*target), std::string(*data), std::string(*kind), std::stoi(std::string(*format))});
  }
  return out;
}

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// XCB allocates replies and events with malloc, so they are released with free.
struct Freer {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Freer>;

// XCB rather than Xlib: replies carry their own errors, so nothing here
// touches the process-wide Xlib error handler that the UI toolkit owns. Every
// X request is made on the owner thread; other threads hand it jobs.
class X11Clipboard : public Clipboard {
 public:
  // The owner thread starts only after connect has succeeded. On any earlier failure the
  // half-built object is destroyed with no thread to join.
  static std::unique_ptr<X11Clipboard> open(std::string& why) {
    if (!base::fs::env("DISPLAY")) {
      why = "no X display (DISPLAY is not set)";
      return nullptr;
    }
    auto libraries = platform::x11::xcb_with(platform::x11::xcb_xfixes_library());
    if (!libraries) {
      why = libraries.error();
      return nullptr;
    }
    std::unique_ptr<X11Clipboard> self(new X11Clipboard(libraries->xcb, libraries->extension));
    if (!self->connect(why)) return nullptr;
    // The thread keeps a raw pointer; the destructor joins it before any member it uses goes away.
    self->thread_ = std::thread([p = self.get()] { p->loop(); });
    return self;
  }

  // The order matters: the thread is stopped and joined before the eventfd and the connection it
  // polls are closed.
  ~X11Clipboard() override {
    {
      std::lock_guard lock(jobs_mutex_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (c_) xcb_.xcb_disconnect(c_);
  }

  // While we own the clipboard, the held copy is returned instead of converting the selection from
  // ourselves.
  Content read_all() override {
    return run<Content>([this] {
      sync();
      if (owned_) return served_;
      return read_foreign();
    });
  }

  // The returned count includes this write even when taking ownership fails, because
  // take_ownership counts in both cases.
  std::uint64_t write(Content content) override {
    return run<std::uint64_t>([this, content = std::move(content)]() mutable {
      sync();
      take_ownership(std::move(content));
      return count_;
    });
  }

  // still_owner asks the server directly, so a lost selection is counted even before its event
  // would have been handled.
  std::uint64_t change_count() override {
    return run<std::uint64_t>([this] {
      sync();
      still_owner();
      return count_;
    });
  }

  // The deadline is computed on the caller's thread, so time spent queued behind other jobs counts
  // against `wait`.
  bool hand_over(std::chrono::milliseconds wait) override {
    return run<bool>([this, wait] { return ask_manager(Clock::now() + wait); });
  }

  Content owned_content() override {
    return run<Content>([this] {
      sync();
      still_owner();
      return owned_ ? served_ : Content();
    });
  }

  // Runs on the caller's thread without a job. It returns true at once if we never took ownership,
  // since owner_ starts false.
  bool wait_lost(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(lost_mutex_);
    return lost_changed_.wait_for(lock, timeout, [this] { return !owner_; });
  }

 private:
  X11Clipboard(const platform::x11::XcbApi& xcb, const platform::x11::XcbXfixesApi& xfixes)
      : xcb_(xcb), xfixes_(xfixes) {}

  // -- connection and atoms --------------------------------------------------

  bool connect(std::string& why) {
    int screen_number = 0;
    // A null name means DISPLAY; xcb_connect fills in the screen number taken from that name.
    c_ = xcb_.xcb_connect(nullptr, &screen_number);
    if (xcb_.xcb_connection_has_error(c_)) {
      why = "cannot connect to the X display";
      return false;
    }
    auto it = xcb_.xcb_setup_roots_iterator(xcb_.xcb_get_setup(c_));
    // Walks the setup's root list to the screen the display name chose.
    for (int i = 0; it.rem && i < screen_number; ++i) xcb_.xcb_screen_next(&it);
    if (!it.rem) {
      why = "the X display has no such screen";
      return false;
    }
    const xcb_screen_t* screen = it.data;
    // Asked by name: the extension's descriptor is data of its library,
    // which would tie the program to loading that library at start-up.
    Reply<xcb_query_extension_reply_t> fixes(
        xcb_.xcb_query_extension_reply(c_, xcb_.xcb_query_extension(c_, 6, "XFIXES"), nullptr));
    if (!fixes || !fixes->present) {
      why = "the X display lacks the XFIXES extension";
      return false;
    }
    // XFIXES events arrive numbered from this base; handle() adds the notify offset to it.
    fixes_event_ = fixes->first_event;
    // XFIXES expects the client to announce its version before other XFIXES requests.
    Reply<xcb_xfixes_query_version_reply_t> version(
        xfixes_.xcb_xfixes_query_version_reply(c_, xfixes_.xcb_xfixes_query_version(c_, 1, 0), nullptr));
    if (!version) {
      why = "the X display's XFIXES extension does not answer";
      return false;
    }

    // Interning costs one round trip per atom.
    clipboard_ = atom("CLIPBOARD");
    manager_ = atom("CLIPBOARD_MANAGER");
    targets_ = atom("TARGETS");
    timestamp_ = atom("TIMESTAMP");
    multiple_ = atom("MULTIPLE");
    save_targets_ = atom("SAVE_TARGETS");
    delete_ = atom("DELETE");
    incr_ = atom("INCR");
    transfer_ = atom("QUELLON_CLIPBOARD");
    clock_probe_ = atom("QUELLON_CLIPBOARD_TIME");

    // A hidden window: never mapped, only a place for properties and the
    // owner of the selection.
    win_ = xcb_.xcb_generate_id(c_);
    // PropertyNotify on this window is what server_time and incremental reads wait for.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_.xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, screen->root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_EVENT_MASK, &mask);
    // Which process serves the clipboard, as windows tell it.
    const auto pid = static_cast<std::uint32_t>(::getpid());
    xcb_.xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win_, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    // Reports every owner change of CLIPBOARD, including an owner's window being destroyed or its
    // client closing, so count_ can follow other clients.
    xfixes_.xcb_xfixes_select_selection_input(c_, win_, clipboard_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    xcb_.xcb_flush(c_);
    // The limit is in 4-byte units. With 65535 units, 262140 − 1024 = 261116 bytes; larger limits
    // are capped at 256 KiB.
    const std::uint32_t max_units = xcb_.xcb_get_maximum_request_length(c_);
    // Room for the request header; data beyond a chunk goes out incrementally.
    chunk_ = std::min<std::size_t>(256 * 1024, static_cast<std::size_t>(max_units) * 4 - 1024);
    // Non-blocking, so wake() never blocks; several wakes fold into one counter and one read.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) {
      why = "cannot create the clipboard thread's wake-up descriptor";
      return false;
    }
    return true;
  }

  // Returns NONE when the server gives no reply. Each call is a round trip, so answer() pays one
  // per entry on every request.
  xcb_atom_t atom(const std::string& name) {
    Reply<xcb_intern_atom_reply_t> r(xcb_.xcb_intern_atom_reply(
        c_, xcb_.xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  // An empty name means failure; read_foreign skips such targets.
  std::string atom_name(xcb_atom_t a) {
    Reply<xcb_get_atom_name_reply_t> r(xcb_.xcb_get_atom_name_reply(c_, xcb_.xcb_get_atom_name(c_, a), nullptr));
    if (!r) return {};
    return std::string(xcb_.xcb_get_atom_name_name(r.get()), static_cast<std::size_t>(xcb_.xcb_get_atom_name_name_length(r.get())));
  }

  // -- the owner thread ---------------------------------------------------------

  template <class R>
  R run(std::function<R()> job) {
    // The promise is shared so that the wrapper stays copyable for std::function. Exceptions
    // thrown by the job come back to the caller through future.get(). Called from the owner
    // thread, this would wait on itself forever.
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    {
      std::lock_guard lock(jobs_mutex_);
      jobs_.push_back([promise, job = std::move(job)] {
        try {
          promise->set_value(job());
        } catch (...) {
          promise->set_exception(std::current_exception());
        }
      });
    }
    wake();
    return future.get();
  }

  // Adds 1 to the eventfd counter, which makes the owner thread's poll return.
  void wake() {
    const std::uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  }

  // Each turn handles pending events, takes all queued jobs under the lock and runs them without
  // it, so callers can keep queueing. It then handles the events those jobs caused and sleeps
  // until X data or a wake arrives. A failed poll, such as one interrupted by a signal, simply
  // starts the next turn.
  void loop() {
    for (;;) {
      drain();
      if (xcb_.xcb_connection_has_error(c_)) {
        // Clearing owner_ first releases anyone blocked in wait_lost before the thread switches to
        // answering jobs on a dead connection.
        set_owner(false);
        fail_jobs();
        return;
      }
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(jobs_mutex_);
        if (stopping_) return;
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) job();
      drain();
      pollfd fds[2] = {{xcb_.xcb_get_file_descriptor(c_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) {
        std::uint64_t n = 0;
        (void)!::read(wake_fd_, &n, sizeof n);
      }
    }
  }

  // With the connection gone, jobs still answer (as an empty clipboard)
  // rather than leave their callers waiting.
  void fail_jobs() {
    // Requests on a broken connection get no replies, so jobs take their empty paths. Only
    // stopping_ ends this loop.
    for (;;) {
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(jobs_mutex_);
        if (stopping_) return;
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) job();
      pollfd fd{wake_fd_, POLLIN, 0};
      (void)::poll(&fd, 1, -1);
      std::uint64_t n = 0;
      (void)!::read(wake_fd_, &n, sizeof n);
    }
  }

  // Reads the socket without blocking and handles everything available.
  void drain() {
    while (auto* ev = xcb_.xcb_poll_for_event(c_)) {
      handle(ev);
      std::free(ev);
    }
  }

  // A round trip, so that every event the server sent before now (another
  // client taking the selection, say) is handled before the job goes on.
  void sync() {
    // GetInputFocus serves only as a cheap round trip. Once its reply is in, every earlier event
    // is already queued, and poll_for_queued_event handles those without reading the socket again.
    Reply<xcb_get_input_focus_reply_t>(xcb_.xcb_get_input_focus_reply(c_, xcb_.xcb_get_input_focus(c_), nullptr));
    while (auto* ev = xcb_.xcb_poll_for_queued_event(c_)) {
      handle(ev);
      std::free(ev);
    }
  }

  // Waits for the event `want` accepts, handling every other event meanwhile
  // (so we keep serving requests while we wait for someone else's answer).
  // nullptr at the deadline or when the connection breaks.
  xcb_generic_event_t* wait_for(Clock::time_point deadline, const std::function<bool(xcb_generic_event_t*)>& want) {
    // The accepted event is handed to the caller, who must free it. Each sleep is bounded by the
    // time left: with 300 ms to go, poll waits at most 300 ms.
    for (;;) {
      while (auto* ev = xcb_.xcb_poll_for_event(c_)) {
        if (want(ev)) return ev;
        handle(ev);
        std::free(ev);
      }
      if (xcb_.xcb_connection_has_error(c_)) return nullptr;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return nullptr;
      pollfd fd{xcb_.xcb_get_file_descriptor(c_), POLLIN, 0};
      (void)::poll(&fd, 1, static_cast<int>(left));
    }
  }

  // -- events ---------------------------------------------------------------------

  void handle(xcb_generic_event_t* ev) {
    // The top bit only marks events sent with SendEvent; masking it lets those match too.
    const std::uint8_t type = ev->response_type & 0x7f;
    if (type == XCB_SELECTION_REQUEST) {
      serve(reinterpret_cast<xcb_selection_request_event_t*>(ev));
    } else if (type == XCB_SELECTION_CLEAR) {
      auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(ev);
      if (e->selection == clipboard_) lost();
    } else if (type == fixes_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
      auto* e = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(ev);
      // Only our own writes make us the owner, and they are counted as made.
      if (e->selection == clipboard_ && e->owner != win_) {
        ++count_;
        if (owned_) forget();
      }
    } else if (type == XCB_PROPERTY_NOTIFY) {
      auto* e = reinterpret_cast<xcb_property_notify_event_t*>(ev);
      // Deletions on windows without an outgoing transfer are ignored by next_chunk, including our
      // own deletes of the transfer property.
      if (e->state == XCB_PROPERTY_DELETE) next_chunk(e->window, e->atom);
    }
  }

  // Counts a loss only while we still believe we own the clipboard, so repeated clears do not add
  // up.
  void lost() {
    if (!owned_) return;
    ++count_;
    forget();
  }

  // Someone else holds the clipboard now: what we served is no longer ours
  // to keep.
  void forget() {
    // shrink_to_fit returns the memory of possibly large content. Clearing outgoing_ stops sending
    // pieces of data we no longer hold.
    set_owner(false);
    owned_ = false;
    served_.clear();
    served_.shrink_to_fit();
    outgoing_.clear();
  }

  // What `wait_lost` waits on, kept beside the owner thread's own flag.
  void set_owner(bool owner) {
    {
      std::lock_guard lock(lost_mutex_);
      owner_ = owner;
    }
    lost_changed_.notify_all();
  }

  // A round trip comparing the server's current owner with our window.
  void still_owner() {
    if (!owned_) return;
    Reply<xcb_get_selection_owner_reply_t> r(
        xcb_.xcb_get_selection_owner_reply(c_, xcb_.xcb_get_selection_owner(c_, clipboard_), nullptr));
    if (!r || r->owner != win_) lost();
  }

  // -- serving our content ----------------------------------------------------------

  void serve(xcb_selection_request_event_t* r) {
    // A requestor that names no property gets its answer in a property named after the target.
    xcb_atom_t property = r->property == XCB_ATOM_NONE ? r->target : r->property;  // obsolete requestors
    // Requests stamped before we took ownership are refused. For example, with owned_time_ 5000, a
    // request at time 4000 gets property None.
    const bool ours = owned_ && r->selection == clipboard_ && r->owner == win_ &&
                      (r->time == XCB_CURRENT_TIME || r->time >= owned_time_);
    bool ok = false;
    if (ours) ok = answer(r->requestor, property, r->target);
    // A notify is always sent, with property None for a refusal, so the requestor never waits for
    // an answer that will not come.
    xcb_selection_notify_event_t n{};
    n.response_type = XCB_SELECTION_NOTIFY;
    n.time = r->time;
    n.requestor = r->requestor;
    n.selection = r->selection;
    n.target = r->target;
    n.property = ok ? property : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    xcb_.xcb_send_event(c_, 0, r->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
    xcb_.xcb_flush(c_);
  }

  bool answer(xcb_window_t requestor, xcb_atom_t property, xcb_atom_t target) {
    // TARGETS lists itself, TIMESTAMP and each entry's target in order. Any target not matched
    // below returns false, so the request is refused.
    if (target == targets_) {
      std::vector<xcb_atom_t> list{targets_, timestamp_};
      for (const auto& e : served_) list.push_back(atom(e.target));
      xcb_.xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32,
                          static_cast<std::uint32_t>(list.size()), list.data());
      return true;
    }
    if (target == timestamp_) {
      xcb_.xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_INTEGER, 32, 1, &owned_time_);
      return true;
    }
    for (const auto& e : served_) {
      if (atom(e.target) != target) continue;
      // An empty kind means the property's type is the target itself, the same rule read_foreign
      // uses when saving.
      const xcb_atom_t kind = e.kind.empty() ? target : atom(e.kind);
      const int format = (e.format == 16 || e.format == 32) ? e.format : 8;
      // The requestor's window is made to report property changes to us, since its deletions pace
      // the pieces. A new request on the same window and property replaces an unfinished transfer.
      if (e.data.size() > chunk_) {
        // Too big for one request: announce the size and send it in pieces,
        // each after the requestor deleted the one before.
        const std::uint32_t size = static_cast<std::uint32_t>(e.data.size());
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_.xcb_change_window_attributes(c_, requestor, XCB_CW_EVENT_MASK, &mask);
        xcb_.xcb_change_property(c_, XCB_PROP_MODE_REPLACE, requestor, property, incr_, 32, 1, &size);
        outgoing_[{requestor, property}] = Outgoing{e.data, 0, kind, format, Clock::now()};
        return true;
      }
      put(requestor, property, kind, format, e.data);
      return true;
    }
    return false;
  }

  void put(xcb_window_t w, xcb_atom_t property, xcb_atom_t kind, int format, std::string_view bytes) {
    // Lengths are counted in units of the format: 6 bytes at format 16 are sent as 3 units.
    const std::size_t unit = static_cast<std::size_t>(format / 8);
    xcb_.xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, property, kind, static_cast<std::uint8_t>(format),
                        static_cast<std::uint32_t>(bytes.size() / unit), bytes.data());
  }

  // The first piece goes out when the requestor deletes the INCR size property. For example, with
  // 600000 bytes and chunk_ 262144, pieces of 262144, 262144 and 75712 bytes follow, then an empty
  // piece.
  void next_chunk(xcb_window_t w, xcb_atom_t property) {
    auto it = outgoing_.find({w, property});
    if (it == outgoing_.end()) return;
    auto& o = it->second;
    const std::size_t unit = static_cast<std::size_t>(o.format / 8);
    // The piece size is rounded down to whole units of the format. Once offset reaches the end, n
    // is 0.
    const std::size_t n = std::min(chunk_ / unit * unit, o.data.size() - o.offset);
    put(w, property, o.kind, o.format, std::string_view(o.data).substr(o.offset, n));
    xcb_.xcb_flush(c_);
    if (n == 0) {
      outgoing_.erase(it);  // the empty piece ends the transfer
      return;
    }
    o.offset += n;
    o.touched = Clock::now();
    // Transfers whose requestor went silent are dropped after a while.
    for (auto i = outgoing_.begin(); i != outgoing_.end();)
      i = Clock::now() - i->second.touched > 10s ? outgoing_.erase(i) : std::next(i);
  }

  // -- writing ------------------------------------------------------------------------

  // A server time for taking the selection: ICCCM asks owners not to use
  // CurrentTime, and requestors compare against it.
  xcb_timestamp_t server_time() {
    // Appending zero bytes leaves the property unchanged, but the server still sends a
    // PropertyNotify carrying its current time. After one second without it, CurrentTime is used.
    xcb_.xcb_change_property(c_, XCB_PROP_MODE_APPEND, win_, clock_probe_, XCB_ATOM_STRING, 8, 0, nullptr);
    xcb_.xcb_flush(c_);
    auto* ev = wait_for(Clock::now() + 1s, [this](xcb_generic_event_t* e) {
      if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
      auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
      return p->window == win_ && p->atom == clock_probe_;
    });
    if (!ev) return XCB_CURRENT_TIME;
    const auto t = reinterpret_cast<xcb_property_notify_event_t*>(ev)->time;
    std::free(ev);
    return t;
  }

  // The server ignores SetSelectionOwner when the current owner's timestamp is later, so ownership
  // is confirmed by asking for the owner afterwards. count_ rises whether or not we won.
  void take_ownership(Content content) {
    const xcb_timestamp_t t = server_time();
    xcb_.xcb_set_selection_owner(c_, win_, clipboard_, t);
    Reply<xcb_get_selection_owner_reply_t> r(
        xcb_.xcb_get_selection_owner_reply(c_, xcb_.xcb_get_selection_owner(c_, clipboard_), nullptr));
    ++count_;
    if (!r || r->owner != win_) {
      forget();
      return;
    }
    owned_ = true;
    set_owner(true);
    // Kept for the request filter in serve and for answering TIMESTAMP.
    owned_time_ = t;
    served_ = std::move(content);
    outgoing_.clear();
  }

  // -- reading another owner's content ----------------------------------------------

  Content read_foreign() {
    // With no owner the result is empty. Otherwise TARGETS is read first, meta targets and
    // duplicates are skipped, and each remaining form is fetched within the shared deadline.
    Content out;
    Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_.xcb_get_selection_owner_reply(c_, xcb_.xcb_get_selection_owner(c_, clipboard_), nullptr));
    if (!owner || owner->owner == XCB_WINDOW_NONE) return out;
    // An owner that answers slowly or not at all costs a bounded time; the
    // forms not read by then are not saved.
    const auto deadline = Clock::now() + save_time;
    auto list = fetch(targets_, deadline);
    if (!list || list->format != 32) return out;
    // XCB returns format-32 items as 4 bytes each, so the byte count divided by four is the number
    // of atoms.
    std::vector<xcb_atom_t> targets(list->data.size() / 4);
    std::memcpy(targets.data(), list->data.data(), targets.size() * 4);
    std::vector<xcb_atom_t> done;
    for (xcb_atom_t t : targets) {
      if (t == targets_ || t == timestamp_ || t == multiple_ || t == save_targets_ || t == delete_ ||
          t == XCB_ATOM_NONE || std::find(done.begin(), done.end(), t) != done.end())
        continue;
      done.push_back(t);
      if (Clock::now() >= deadline) break;
      auto got = fetch(t, deadline);
      if (!got) continue;  // what cannot be read is not saved
      const std::string name = atom_name(t);
      if (name.empty()) continue;
      // The kind is left empty when the reply type equals the target, so answer() gives back the
      // same type.
      std::string kind = got->kind == t ? std::string() : atom_name(got->kind);
      out.push_back({name, std::move(got->data), std::move(kind), got->format});
    }
    return out;
  }

  struct Fetched {
    std::string data;
    xcb_atom_t kind = XCB_ATOM_NONE;
    int format = 8;
  };

  // Deleting the property first keeps a leftover value from being taken as this reply. Each
  // conversion waits at most one second, and never past the overall deadline.
  std::optional<Fetched> fetch(xcb_atom_t target, Clock::time_point deadline) {
    xcb_.xcb_delete_property(c_, win_, transfer_);
    xcb_.xcb_convert_selection(c_, win_, clipboard_, target, transfer_, XCB_CURRENT_TIME);
    xcb_.xcb_flush(c_);
    auto* ev = wait_for(std::min(deadline, Clock::now() + 1s), [this](xcb_generic_event_t* e) {
      if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
      return n->requestor == win_ && n->selection == clipboard_;
    });
    if (!ev) return std::nullopt;
    const auto property = reinterpret_cast<xcb_selection_notify_event_t*>(ev)->property;
    std::free(ev);
    // None means the owner refused this target.
    if (property == XCB_ATOM_NONE) return std::nullopt;
    auto first = take_property();
    if (!first) return std::nullopt;
    if (first->kind != incr_) return first;
    // Incremental: each piece arrives as a new value once we deleted the last.
    Fetched whole;
    // Reading the INCR reply with take_property deleted it, which tells the owner to send the
    // first piece. The type and format come from the first piece, and an empty piece ends the
    // transfer. Each piece waits at most two seconds, capped by the deadline.
    for (bool started = false;; started = true) {
      auto* note = wait_for(std::min(deadline, Clock::now() + 2s), [this](xcb_generic_event_t* e) {
        if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        auto* p = reinterpret_cast<xcb_property_notify_event_t*>(e);
        return p->window == win_ && p->atom == transfer_ && p->state == XCB_PROPERTY_NEW_VALUE;
      });
      if (!note) return std::nullopt;
      std::free(note);
      auto piece = take_property();
      if (!piece) return std::nullopt;
      if (!started) {
        whole.kind = piece->kind;
        whole.format = piece->format;
      }
      if (piece->data.empty()) return whole;
      whole.data += piece->data;
      if (whole.data.size() > max_fetch) return std::nullopt;
    }
  }

  // Reads and deletes our transfer property, all of it.
  std::optional<Fetched> take_property() {
    // Reads up to 1<<20 units (4 MiB) per request, so a 10 MiB value takes three requests. The
    // offset advances in 4-byte units and only the last read may be shorter. The property is
    // deleted once, after everything has been read.
    Fetched out;
    std::uint32_t offset = 0;  // in 32-bit units
    for (;;) {
      Reply<xcb_get_property_reply_t> r(xcb_.xcb_get_property_reply(
          c_, xcb_.xcb_get_property(c_, 0, win_, transfer_, XCB_GET_PROPERTY_TYPE_ANY, offset, 1 << 20), nullptr));
      if (!r || r->type == XCB_ATOM_NONE) return std::nullopt;
      out.kind = r->type;
      out.format = r->format ? r->format : 8;
      const int len = xcb_.xcb_get_property_value_length(r.get());
      out.data.append(static_cast<const char*>(xcb_.xcb_get_property_value(r.get())), static_cast<std::size_t>(len));
      if (out.data.size() > max_fetch) return std::nullopt;
      if (r->bytes_after == 0) break;
      offset += static_cast<std::uint32_t>(len / 4);
    }
    xcb_.xcb_delete_property(c_, win_, transfer_);
    xcb_.xcb_flush(c_);
    return out;
  }

  // Saving the user's content before a paste takes at most this long.
  static constexpr auto save_time = 3s;
  // Beyond this, one form of the clipboard is not worth holding in memory.
  static constexpr std::size_t max_fetch = 256u << 20;

  // -- the clipboard manager --------------------------------------------------------------

  bool ask_manager(Clock::time_point deadline) {
    // SAVE_TARGETS asks the CLIPBOARD_MANAGER owner to copy our content. Its requests for our
    // targets are served by the handle() calls inside wait_for. The handover succeeded only if the
    // manager's reply names a property.
    sync();
    still_owner();
    if (!owned_ || manager_ == XCB_ATOM_NONE) return false;
    Reply<xcb_get_selection_owner_reply_t> m(
        xcb_.xcb_get_selection_owner_reply(c_, xcb_.xcb_get_selection_owner(c_, manager_), nullptr));
    if (!m || m->owner == XCB_WINDOW_NONE) return false;
    xcb_.xcb_convert_selection(c_, win_, manager_, save_targets_, transfer_, XCB_CURRENT_TIME);
    xcb_.xcb_flush(c_);
    // While the manager copies our content, we serve its requests.
    auto* ev = wait_for(deadline, [this](xcb_generic_event_t* e) {
      if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
      auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(e);
      return n->requestor == win_ && n->selection == manager_;
    });
    if (!ev) return false;
    const bool done = reinterpret_cast<xcb_selection_notify_event_t*>(ev)->property != XCB_ATOM_NONE;
    std::free(ev);
    return done;
  }

  // offset counts bytes already sent; touched is the time of the last piece, used for pruning.
  struct Outgoing {
    std::string data;
    std::size_t offset = 0;
    xcb_atom_t kind = XCB_ATOM_NONE;
    int format = 8;
    Clock::time_point touched;
  };

  const platform::x11::XcbApi& xcb_;
  const platform::x11::XcbXfixesApi& xfixes_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t win_ = XCB_WINDOW_NONE;
  std::uint8_t fixes_event_ = 0;
  xcb_atom_t clipboard_ = 0, manager_ = 0, targets_ = 0, timestamp_ = 0, multiple_ = 0, save_targets_ = 0,
             delete_ = 0, incr_ = 0, transfer_ = 0, clock_probe_ = 0;
  // Replaced in connect() by the value derived from the server's request limit.
  std::size_t chunk_ = 64 * 1024;
  std::thread thread_;
  int wake_fd_ = -1;
  std::mutex jobs_mutex_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  // Guards only owner_, which other threads read in wait_lost. owned_ and the fields below it are
  // touched only by the owner thread.
  std::mutex lost_mutex_;
  std::condition_variable lost_changed_;
  bool owner_ = false;

  // Owner-thread state.
  bool owned_ = false;
  xcb_timestamp_t owned_time_ = 0;
  Content served_;
  // Read by callers only through jobs, so it needs no lock.
  std::uint64_t count_ = 0;
  std::map<std::pair<xcb_window_t, xcb_atom_t>, Outgoing> outgoing_;
};

}  // namespace

// Returns nullptr, with the reason in `why`, when there is no display, XCB or XFIXES is
// unavailable, or the connection fails.
std::unique_ptr<Clipboard> x11_clipboard(std::string& why) { return X11Clipboard::open(why); }

}  // namespace platform::clipboard
