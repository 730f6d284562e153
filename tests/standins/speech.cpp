/*
 * Turns a JSON connection script into a list of steps and walks that list as one WebSocket
 * client's messages arrive, while recording what the client sent. parse_speech_script checks a
 * scenario's script and renders each step's message ahead of time. A SpeechSession keeps a cursor
 * into the steps: it is fed on_open, then on_text and on_binary in arrival order, and each call
 * returns the items to send. The first text message is always taken as the configuration; later
 * empty texts mean end of audio, and JSON objects of type "finalize" mean finalize. summary
 * gathers the recorded traffic for the log line once the connection ends.
 */
#include "tests/standins/speech.hpp"

#include <cstdio>
#include <set>
#include <stdexcept>

namespace standins {

namespace {

// Compact output without ASCII escaping, so non-ASCII text goes out as UTF-8; invalid UTF-8 is
// replaced instead of throwing.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Only these four words can be written in a script; On::previous is what a step gets when "on" is
// absent. A non-string value also ends at the throw.
SpeechStep::On parse_on(const Json& v, const std::string& where) {
  if (v == "config") return SpeechStep::On::config;
  if (v == "audio") return SpeechStep::On::audio;
  if (v == "finalize") return SpeechStep::On::finalize;
  if (v == "end_of_audio") return SpeechStep::On::end_of_audio;
  throw std::runtime_error(where + ": \"on\" must be \"config\", \"audio\", \"finalize\" or \"end_of_audio\"");
}

}  // namespace

int int_member(const Json& obj, const char* key, int fallback, int min_value, const std::string& where) {
  if (!obj.contains(key)) return fallback;
  const Json& v = obj.at(key);
  // The upper bound keeps the later get<int> within int range; a float such as 2.0 is refused as
  // not an integer.
  if (!v.is_number_integer() || v.get<long long>() < min_value || v.get<long long>() > 1'000'000'000)
    throw std::runtime_error(where + ": \"" + key + "\" must be an integer >= " + std::to_string(min_value));
  return v.get<int>();
}

std::uint64_t fnv1a(std::string_view data, std::uint64_t hash) {
  for (unsigned char c : data) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string fnv1a_hex(std::uint64_t hash) {
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(hash));
  return out;
}

SpeechScript parse_speech_script(const Json& script, const std::string& where) {
  if (!script.is_object()) throw std::runtime_error(where + ": a connection script must be an object");
  // Unknown members are refused, so a misspelt key fails the test instead of being ignored.
  for (const auto& [k, v] : script.items())
    if (k != "refuse" && k != "steps") throw std::runtime_error(where + ": unknown member \"" + k + "\"");
  SpeechScript out;
  out.refuse = int_member(script, "refuse", 0, 0, where);
  // 0 means accept the upgrade; any other value must be an HTTP error status, e.g. 503.
  if (out.refuse != 0 && (out.refuse < 400 || out.refuse > 599))
    throw std::runtime_error(where + ": \"refuse\" must be a status 400-599");
  // A script without steps accepts the connection and then never sends anything.
  if (!script.contains("steps")) return out;
  const Json& steps = script.at("steps");
  if (!steps.is_array()) throw std::runtime_error(where + ": \"steps\" must be an array");
  static const std::set<std::string> known{"on", "count", "delay_ms", "tokens", "finished", "json",
                                           "text", "binary", "close", "drop"};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const std::string at = where + ".steps[" + std::to_string(i) + "]";
    const Json& s = steps[i];
    if (!s.is_object()) throw std::runtime_error(at + ": a step must be an object");
    for (const auto& [k, v] : s.items())
      if (!known.count(k)) throw std::runtime_error(at + ": unknown member \"" + k + "\"");
    SpeechStep step;
    if (s.contains("on")) step.on = parse_on(s.at("on"), at);
    step.count = int_member(s, "count", 1, 1, at);
    step.delay_ms = int_member(s, "delay_ms", 0, 0, at);
    // "tokens" and "finished" together build one message, so they count once;
    // {"text":"a","binary":"b"} counts 2 and is refused.
    const int messages = int(s.contains("tokens") || s.contains("finished")) + int(s.contains("json")) +
                         int(s.contains("text")) + int(s.contains("binary"));
    if (messages > 1) throw std::runtime_error(at + ": give one of \"tokens\"/\"finished\", \"json\", \"text\", \"binary\"");
    if (s.contains("tokens") || s.contains("finished")) {
      Json m = Json::object();
      // "finished" alone still yields an empty token list: {"finished":true} becomes
      // {"tokens":[],"finished":true}.
      m["tokens"] = s.value("tokens", Json::array());
      if (!m["tokens"].is_array()) throw std::runtime_error(at + ": \"tokens\" must be an array");
      if (s.contains("finished")) m["finished"] = s.at("finished");
      step.text = dump(m);
    } else if (s.contains("json")) {
      step.text = dump(s.at("json"));
    } else if (s.contains("text")) {
      if (!s.at("text").is_string()) throw std::runtime_error(at + ": \"text\" must be text");
      step.text = s.at("text").get<std::string>();
    } else if (s.contains("binary")) {
      if (!s.at("binary").is_string()) throw std::runtime_error(at + ": \"binary\" must be text");
      step.binary = s.at("binary").get<std::string>();
    }
    // A step may carry only a delay, a close or a drop, with no message.
    step.close = s.value("close", false);
    step.drop = s.value("drop", false);
    if (step.close && step.drop) throw std::runtime_error(at + ": \"close\" and \"drop\" exclude each other");
    out.steps.push_back(std::move(step));
  }
  return out;
}

SpeechScript default_speech_script() {
  SpeechScript s;
  SpeechStep heard;
  heard.on = SpeechStep::On::audio;
  heard.text = R"({"tokens":[{"text":"これは","is_final":false}]})";
  SpeechStep done;
  done.on = SpeechStep::On::finalize;
  done.text = R"({"tokens":[{"text":"これは音声入力のテストです。","is_final":true},{"text":"<fin>","is_final":true}]})";
  SpeechStep end;
  end.on = SpeechStep::On::end_of_audio;
  end.close = true;
  s.steps = {heard, done, end};
  return s;
}

SpeechSession::SpeechSession(SpeechScript script) : script_(std::move(script)) {}

void SpeechSession::emit(const SpeechStep& step, std::vector<SpeechOutgoing>& out) {
  // The step's delay goes on its first item only and the rest follow at once. A step with delay_ms
  // 200, a text and close sends the text after 200 ms and the close right after it.
  int delay = step.delay_ms;
  auto push = [&](SpeechOutgoing::Kind kind, std::string data) {
    out.push_back(SpeechOutgoing{kind, std::move(data), delay});
    delay = 0;
  };
  if (step.text) push(SpeechOutgoing::Kind::text, *step.text);
  if (step.binary) push(SpeechOutgoing::Kind::binary, *step.binary);
  if (step.close) push(SpeechOutgoing::Kind::close, {});
  if (step.drop) push(SpeechOutgoing::Kind::drop, {});
  // Once ended, run fires nothing more on this connection.
  if (step.close || step.drop) ended_ = true;
}

// Fires steps from next_ in order. A step waiting on previous fires at once, a step waiting on
// this event fires, and an audio step fires only on its count-th binary message. Example: steps
// audio with count 2, then finalize. The first binary sets audio_seen_ to 1 and returns; the
// second makes it 2 and emits, and the finalize step then waits.
void SpeechSession::run(SpeechStep::On event, std::vector<SpeechOutgoing>& out) {
  while (!ended_ && next_ < script_.steps.size()) {
    const SpeechStep& step = script_.steps[next_];
    bool fires = step.on == SpeechStep::On::previous;
    if (!fires && step.on == event) {
      if (event == SpeechStep::On::audio)
        fires = ++audio_seen_ >= step.count;
      else
        fires = true;
    }
    if (!fires) return;
    emit(step, out);
    ++next_;
    // Reset so the next audio step counts from zero; binary messages that arrive while a non-audio
    // step is current are not counted.
    audio_seen_ = 0;
    // One event triggers at most one waiting step; the steps after it fire
    // on their own only when they wait for nothing.
    event = SpeechStep::On::previous;
  }
}

std::vector<SpeechOutgoing> SpeechSession::on_open() {
  std::vector<SpeechOutgoing> out;
  // Only steps without "on" can fire here, such as a message sent as soon as the connection opens.
  run(SpeechStep::On::previous, out);
  return out;
}

std::vector<SpeechOutgoing> SpeechSession::on_text(std::string_view text) {
  // Every text is recorded, the configuration included, before it is interpreted.
  messages_.push_back(Json{{"text", std::string(text)}});
  std::vector<SpeechOutgoing> out;
  // The first text message is the configuration whatever its content, even an empty one.
  if (!config_) {
    config_ = std::string(text);
    run(SpeechStep::On::config, out);
    return out;
  }
  if (text.empty()) {
    run(SpeechStep::On::end_of_audio, out);
    return out;
  }
  // Parsing without exceptions: non-JSON text, non-objects and other types are logged but trigger
  // nothing.
  Json parsed = Json::parse(text.begin(), text.end(), nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object() && parsed.value("type", Json()) == "finalize")
    run(SpeechStep::On::finalize, out);
  return out;
}

std::vector<SpeechOutgoing> SpeechSession::on_binary(std::string_view data) {
  // Binary messages are logged by size only; their bytes feed the running hash, so the summary's
  // hash covers all chunks in order.
  messages_.push_back(Json{{"binary", data.size()}});
  audio_bytes_ += data.size();
  audio_hash_ = fnv1a(data, audio_hash_);
  std::vector<SpeechOutgoing> out;
  run(SpeechStep::On::audio, out);
  return out;
}

Json SpeechSession::summary(const std::string& ended_by) const {
  Json line = Json::object();
  line["config_text"] = config_ ? Json(*config_) : Json(nullptr);
  Json config = nullptr;
  if (config_) {
    // An unparsable configuration leaves "config" null while "config_text" still holds the raw
    // text.
    Json parsed = Json::parse(config_->begin(), config_->end(), nullptr, false);
    if (!parsed.is_discarded()) config = parsed;
  }
  line["config"] = config;
  line["messages"] = messages_;
  line["audio"] = Json{{"bytes", audio_bytes_}, {"fnv1a", fnv1a_hex(audio_hash_)}};
  line["ended_by"] = ended_by;
  return line;
}

}  // namespace standins
