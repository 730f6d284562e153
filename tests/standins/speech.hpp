#pragma once
// The real-time speech stand-in (`/transcribe-websocket`), apart from the
// network: a connection script walked as the client's messages arrive, and
// the record of what the client sent (its configuration message, every text
// message, the audio). server.cpp carries the script's output to the wire.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace standins {

using Json = nlohmann::ordered_json;

// One step of a connection script (see README.md, "Speech stream").
struct SpeechStep {
  enum class On { previous, config, audio, finalize, end_of_audio };
  On on = On::previous;
  int count = 1;  // for `audio`: the n-th binary message since the step became current
  int delay_ms = 0;
  std::optional<std::string> text;    // a text message (JSON written compactly, or raw text)
  std::optional<std::string> binary;  // a binary message
  bool close = false;                 // then a close frame (1000)
  bool drop = false;                  // then drop the connection without a close frame
};

struct SpeechScript {
  int refuse = 0;  // answer the upgrade with this status instead of accepting
  std::vector<SpeechStep> steps;
};

// Throws std::runtime_error naming the problem.
SpeechScript parse_speech_script(const Json& script, const std::string& where);
// The integer member `key` of a scenario's object, `fallback` when absent;
// throws std::runtime_error naming `where` when it is not an integer from
// `min_value` to 1,000,000,000. The speech scripts and the route entries
// read their counts and delays alike.
int int_member(const Json& obj, const char* key, int fallback, int min_value, const std::string& where);
// Without a scenario: a provisional token after the first chunk; at finalize
// the fixed final text and "<fin>"; at the end of audio a close.
SpeechScript default_speech_script();

struct SpeechOutgoing {
  enum class Kind { text, binary, close, drop };
  Kind kind = Kind::text;
  std::string data;
  int delay_ms = 0;  // before this item, counted from the previous one
};

class SpeechSession {
 public:
  explicit SpeechSession(SpeechScript script);
  std::vector<SpeechOutgoing> on_open();
  std::vector<SpeechOutgoing> on_text(std::string_view text);
  std::vector<SpeechOutgoing> on_binary(std::string_view data);
  // The log line's members: the configuration (raw and parsed), the
  // messages in order (text in full, binary by size), the audio's byte count
  // and FNV-1a hash, and who ended the connection.
  Json summary(const std::string& ended_by) const;

 private:
  void run(SpeechStep::On event, std::vector<SpeechOutgoing>& out);
  void emit(const SpeechStep& step, std::vector<SpeechOutgoing>& out);

  SpeechScript script_;
  std::size_t next_ = 0;
  int audio_seen_ = 0;  // binary messages since the current step became current
  bool ended_ = false;  // a close or drop was scripted
  std::optional<std::string> config_;
  Json messages_ = Json::array();
  std::uint64_t audio_bytes_ = 0;
  std::uint64_t audio_hash_ = 1469598103934665603ull;
};

// FNV-1a (64 bit) of `data`, continuing from `hash`; as 16 hex digits by
// `fnv1a_hex`. Tests compare the audio they sent with the log this way.
std::uint64_t fnv1a(std::string_view data, std::uint64_t hash = 1469598103934665603ull);
std::string fnv1a_hex(std::uint64_t hash);

}  // namespace standins
