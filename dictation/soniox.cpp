/*
 * Streams one take's audio to the speech service over a WebSocket. A JSON configuration goes
 * first, then microphone chunks as binary messages, and token messages are folded into the final
 * and heard text. One select loop serves three arms: the audio channel, an inbox fed by a receiver
 * thread, and a deadline. When the audio channel closes, the loop sends finalize and waits a
 * bounded time for the fin marker. The connection is shared with a blocking closing job, so the
 * transcript returns before the socket is closed. run_task first awaits the session, reports
 * failures through the engine's callbacks, arms the session-limit timer, then calls stream.
 */
#include "dictation/soniox.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/ws_client.hpp"
#include "dictation/timing.hpp"

namespace dictation::soniox {

using namespace std::chrono_literals;
namespace ws = base::ws;

namespace {

constexpr auto kNetworkStep = 5s;    // connect, configuration, each send
constexpr auto kLongest = 3600s;     // a take whose speech never ends
constexpr auto kEndMarkerWait = 8s;  // after finalize
constexpr auto kAfterCut = 1s;       // after a failed send, for what was sent before the cut
constexpr auto kClosing = 1s;

std::string trimmed(std::string_view s) { return std::string(base::text::trim_white_space(s)); }

// Any control byte other than tab, or DEL, would break the Authorization header line, so such a
// key counts as a connection failure before any network work.
bool header_value_ok(std::string_view v) {
  for (char c : v) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 32 && b != '\t') || b == 127) return false;
  }
  return true;
}

// Empty text, the given message as error, and cut false.
Transcript failed(const char* message) { return Transcript{{}, std::string(message), false}; }

// Clamps to at least 1ms, so a tiny scaled step or an already passed instant never becomes a zero
// or negative timeout; for example 400µs truncates to 0ms and becomes 1ms.
std::chrono::milliseconds ms(std::chrono::nanoseconds d) {
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(d), 1ms);
}

// What the receiving half handed over: a message, or its end.
using Incoming = std::variant<ws::Message, ws::Error>;

}  // namespace

// Keys are inserted in sorted order and the Json type keeps insertion order, so the compact dump
// is the byte sequence the tests expect; context appears only when terms is non-empty.
Json config(const std::string& model, const std::vector<std::string>& terms) {
  Json c = Json::object();
  c["audio_format"] = "pcm_s16le";
  if (!terms.empty()) c["context"] = Json{{"terms", terms}};
  c["enable_endpoint_detection"] = false;
  c["language_hints"] = Json::array({"ja"});
  c["model"] = model;
  c["num_channels"] = 1;
  c["sample_rate"] = 16000;
  return c;
}

// Only tokens whose is_final is the boolean true and whose text is a string count. "<fin>" sets
// the result, "<end>" is dropped, and other texts are appended in order, including those after
// "<fin>". A non-object message, or one with missing, empty or non-array tokens, leaves final_text
// unchanged and returns false.
bool take_tokens(const Json& message, std::string& final_text) {
  if (!message.is_object()) return false;
  auto it = message.find("tokens");
  if (it == message.end() || !it->is_array() || it->empty()) return false;
  bool fin = false;
  for (const auto& token : *it) {
    if (!token.is_object()) continue;
    auto is_final = token.find("is_final");
    auto text = token.find("text");
    if (is_final == token.end() || !is_final->is_boolean() || !is_final->get<bool>()) continue;
    if (text == token.end() || !text->is_string()) continue;
    const auto& t = text->get_ref<const std::string&>();
    if (t == "<fin>")
      fin = true;
    else if (t != "<end>")
      final_text += t;
  }
  return fin;
}

std::string text_without_fin(std::string_view final_text, std::string_view heard_text) {
  auto f = base::text::trim_white_space(final_text);
  auto h = base::text::trim_white_space(heard_text);
  // Lengths are Unicode scalars of the trimmed texts, and heard wins only when strictly longer:
  // "今日は" (3) against heard "今日は晴れ" (5) gives the heard text.
  return std::string(base::utf8::count_scalars(h) > base::utf8::count_scalars(f) ? h : f);
}

std::optional<Transcript> stream(const std::string& url, const std::string& api_key, const std::string& model,
                                 const std::vector<std::string>& terms, base::Channel<std::string>& audio,
                                 const std::function<void(const std::string&)>& on_heard, std::stop_token stop) {
  if (!header_value_ok(api_key)) return failed(kConnectFailed);
  ws::ConnectOptions options;
  options.url = url;
  options.headers = {{"Authorization", "Bearer " + api_key}};
  options.timeout = ms(scaled(kNetworkStep));
  auto connected = ws::Client::connect(options);
  // A connection that completed after stop was requested is dropped with `connected`.
  if (stop.stop_requested()) return std::nullopt;
  if (!connected) {
    base::log::debug(fmt::format("[dictation] speech connection failed: {}", connected.error().message));
    return failed(kConnectFailed);
  }
  // The connection and its receiving half outlive this call: once the text
  // is final it goes back at once, and the socket is closed behind it.
  struct Line {
    std::unique_ptr<ws::Client> client;
    base::Channel<Incoming> inbox;
    std::atomic<bool> pump_stop{false};
    std::thread pump;
    ~Line() {
      pump_stop = true;
      if (pump.joinable()) pump.join();
    }
  };
  auto line = std::make_shared<Line>();
  line->client = std::move(*connected);
  ws::Client& client = *line->client;
  // A failed configuration send returns before the receiver starts, and `line` goes with it.
  if (!client.send_text(base::json::dump_compact(config(model, terms)), ms(scaled(kNetworkStep))))
    return failed(kConnectFailed);

  // The receiving half runs on a thread of its own and hands over through a
  // channel, so that the loop below can wait for it and for the audio at once.
  auto waker = std::make_shared<base::Waker>();
  base::Channel<Incoming>& inbox = line->inbox;
  // One waker watches both channels, so select wakes on audio or on a message from the receiver.
  inbox.watch(waker);
  audio.watch(waker);
  // A raw pointer is captured because the Line destructor joins this thread.
  line->pump = std::thread([l = line.get()] {
    while (!l->pump_stop.load()) {
      // A 100ms receive lets the thread see pump_stop. Time-outs are skipped; any other error is
      // forwarded once and ends the thread, and the loop reads it as the connection's end.
      auto m = l->client->receive(100ms);
      if (m) {
        l->inbox.send(std::move(*m));
      } else if (m.error().kind != ws::ErrorKind::timeout) {
        l->inbox.send(std::move(m.error()));
        return;
      }
    }
  });

  std::string final_text, heard_text;
  bool fin_seen = false, audio_open = true, finalize_sent = false, send_failed = false;
  auto deadline = deadline_in(kLongest);
  std::optional<std::string> error;

  enum class Event { chunk, audio_closed, message, deadline };
  Event event{};
  std::string chunk;
  std::optional<Incoming> incoming;
  const std::function<bool()> arms[] = {
      [&] {
        // Once the audio is closed or a send has failed, this arm stays quiet, so finalize is sent
        // at most once.
        if (!audio_open) return false;
        bool closed = false;
        if (auto c = audio.try_recv(closed)) {
          chunk = std::move(*c);
          event = Event::chunk;
          return true;
        }
        if (closed) event = Event::audio_closed;
        return closed;
      },
      [&] {
        incoming = inbox.try_recv();
        if (incoming) event = Event::message;
        return incoming.has_value();
      },
      [&] {
        if (std::chrono::steady_clock::now() < deadline) return false;
        event = Event::deadline;
        return true;
      },
  };

  for (bool more = true; more;) {
    if (!base::select(arms, *waker, deadline, stop)) {
      // Returning drops the last owner of `line`: the receiver is joined and the socket goes
      // without a close frame.
      if (stop.stop_requested()) return std::nullopt;
      continue;  // the deadline arm fires on the next pass
    }
    switch (event) {
      case Event::chunk:
        // The line is cut. What the service sent before may still wait
        // unread (a loop that fell behind the microphone reads the audio
        // first): the receiving half delivers it and then its own end, for
        // a short while, so words heard before the cut are not lost.
        if (!client.send_binary(chunk, ms(scaled(kNetworkStep)))) {
          send_failed = true;
          audio_open = false;
          // Shortens the deadline to one second but never lengthens it.
          deadline = std::min(deadline, deadline_in(kAfterCut));
        }
        break;
      case Event::audio_closed:
        audio_open = false;
        finalize_sent = true;
        (void)client.send_text(R"({"type":"finalize"})", ms(scaled(kNetworkStep)));
        // Replaces the deadline with the wait for the end marker.
        deadline = deadline_in(kEndMarkerWait);
        break;
      case Event::message: {
        if (std::holds_alternative<ws::Error>(*incoming)) {
          // An end of connection after finalize is no error; the text then comes from
          // text_without_fin.
          if (!finalize_sent) error = kDropped;
          more = false;
          break;
        }
        const auto& m = std::get<ws::Message>(*incoming);
        // Binary and unparsable messages are ignored.
        if (m.binary) break;
        auto parsed = base::json::parse(m.data);
        if (!parsed) break;
        const Json& message = *parsed;
        if (message.is_object() && message.contains("error_code")) {
          base::log::warn("[dictation] 聞き取りのサービスが断った: " + base::json::dump_compact(message.at("error_code")));
          error = kRefused;
          more = false;
          break;
        }
        const bool fin = take_tokens(message, final_text);
        // The heard text is all final text so far plus this message's non-final tokens; tokens
        // without a boolean is_final count as non-final. For example, final "今日" and non-final "は"
        // give "今日は".
        heard_text = final_text;
        if (message.is_object() && message.contains("tokens") && message.at("tokens").is_array()) {
          for (const auto& token : message.at("tokens")) {
            if (!token.is_object()) continue;
            auto is_final = token.find("is_final");
            if (is_final != token.end() && is_final->is_boolean() && is_final->get<bool>()) continue;
            auto text = token.find("text");
            if (text != token.end() && text->is_string()) heard_text += text->get_ref<const std::string&>();
          }
        }
        // Called for every parsed text message, even one without tokens.
        on_heard(trimmed(heard_text));
        if (fin) {
          fin_seen = true;
          more = false;
        } else if (message.is_object() && message.contains("finished") && message.at("finished").is_boolean() &&
                   message.at("finished").get<bool>()) {
          more = false;
        }
        break;
      }
      // A failed send ends as dropped. After finalize, any text ends without error, and the result
      // is marked cut. Otherwise, including an empty text after finalize or the hour passing, the
      // take is unfinished.
      case Event::deadline:
        if (send_failed) {
          error = kDropped;
          more = false;
          break;
        }
        if (finalize_sent && !text_without_fin(final_text, heard_text).empty()) {
          more = false;
          break;
        }
        error = kUnfinished;
        more = false;
        break;
    }
  }

  // Closing, after the transcript is handed back: an empty message, then the
  // close frame, within one second; then the receiving half ends.
  base::runtime().spawn_blocking([line = std::move(line)] {
    const auto closing_until = deadline_in(kClosing);
    if (line->client->send_text("", ms(closing_until - std::chrono::steady_clock::now())))
      (void)line->client->close(1000, ms(closing_until - std::chrono::steady_clock::now()));
  });

  Transcript out;
  // With fin seen or no finalize sent, the final text is used; after finalize without fin, the
  // longer of final and heard is used.
  out.text = fin_seen || !finalize_sent ? trimmed(final_text) : text_without_fin(final_text, heard_text);
  out.cut = finalize_sent && !fin_seen;
  out.error = std::move(error);
  return out;
}

std::chrono::seconds session_limit_delay(std::uint32_t max_session_sec) {
  // For example, 600 gives 595s, 15 gives 10 raised to 10s, and 3 gives 0 raised to 10s.
  const std::uint32_t less = max_session_sec > 5 ? max_session_sec - 5 : 0;
  return std::chrono::seconds(std::max<std::uint32_t>(less, 10));
}

std::string session_failure_message(const backend::BackendError* error) {
  using K = backend::BackendErrorKind;
  // A null error means the session task produced no result, and it reads like an unreachable
  // service.
  if (error == nullptr) return "インターネットにつながりません";
  switch (error->kind) {
    case K::NoToken:
    case K::Unauthorized:
      return "ログインすると音声入力を使えます";
    case K::NotFound:
      return "";
    case K::Busy:
      return "音声入力がいま混み合っています。少し待ってお試しください";
    case K::Unreachable:
      return "インターネットにつながりません";
    case K::Other:
      break;
  }
  return "音声入力を始められませんでした";
}

std::optional<Transcript> run_task(TaskInputs in, std::stop_token stop) {
  // Closes both channels on every return, stop included; either pointer may be null.
  struct CloseChannels {
    TaskInputs& in;
    ~CloseChannels() {
      if (in.audio) in.audio->close();
      if (in.heard) in.heard->close();
    }
  } close_channels{in};

  auto session = in.session_task.join(stop);
  if (stop.stop_requested()) return std::nullopt;
  // Every session failure calls stream_failed, only NoToken and Unauthorized call token_needed,
  // and no timer is started.
  if (!session || !*session) {
    const backend::BackendError* error = session ? &session->error() : nullptr;
    if (error && (error->kind == backend::BackendErrorKind::NoToken ||
                  error->kind == backend::BackendErrorKind::Unauthorized) && in.token_needed)
      in.token_needed();
    Transcript out{{}, session_failure_message(error), false};
    if (in.stream_failed) in.stream_failed(in.take);
    return out;
  }
  const backend::Session& s = **session;
  if (in.ticket) {
    std::lock_guard lock(in.ticket->mutex);
    // Written under the slot's mutex before streaming begins.
    in.ticket->value = s.ticket;
  }
  auto start_timer = in.start_timer ? in.start_timer : [](std::chrono::seconds delay, std::function<void()> fire) {
    base::runtime().after(scaled(delay), std::move(fire));
  };
  // The session-limit callback and the take are captured by value, because the timer can fire
  // after `in` is gone.
  start_timer(session_limit_delay(s.max_session_sec), [limit = in.session_limit, take = in.take] {
    if (limit) limit(take);
  });

  auto heard = in.heard;
  // in.audio must be non-null here.
  auto result = stream(s.ws_url, s.api_key, s.model, in.hint_terms, *in.audio,
                       [heard](const std::string& text) {
                         if (heard) heard->set_if_changed(text);
                       },
                       stop);
  // An aborted stream sends no command.
  if (!result) return std::nullopt;
  // A cut transcript without an error does not count as a failure.
  if (result->error && in.stream_failed) in.stream_failed(in.take);
  return result;
}

base::Task<Transcript> spawn_task(TaskInputs inputs) {
  return base::runtime().spawn_task([inputs = std::move(inputs)](std::stop_token stop) mutable {
    // An aborted task yields an empty Transcript.
    return run_task(std::move(inputs), stop).value_or(Transcript{});
  });
}

}  // namespace dictation::soniox
