#pragma once
// The dictation side's only caller of the web backend: speech sessions (the
// short-lived credentials and address of the real-time speech service), kept
// prefetched and fresh while the user dictates, and the refinement of
// dictated text with the user's dictionary, which may start early on
// provisional text (speculation).
//
// Waiting operations block the calling task and take a stop token: a task
// that is aborted abandons its request (and releases the fetch lock).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "dictionary/dictionary.hpp"

namespace dictation::backend {

using Json = base::json::Ordered;
using Dictionary = std::shared_ptr<const dictionary::DictionaryData>;

struct Session {
  std::string ws_url;   // always begins with "wss://"
  std::string api_key;  // never empty
  std::string ticket;   // never empty
  std::string model;
  std::uint32_t max_session_sec = 600;  // 30..3600
  std::chrono::steady_clock::time_point received_at;  // process clock
  double lifetime_sec = 0;       // 0..3600, at received_at
  double received_wall_sec = 0;  // Unix seconds at receipt

  // The larger of the monotonic and the wall-clock time since receipt (time
  // asleep counts), never below 0; and what is left of the lifetime.
  double age_sec() const;
  double remaining_sec() const;
};

enum class BackendErrorKind { NoToken, Unauthorized, NotFound, Busy, Unreachable, Other };

struct BackendError {
  BackendErrorKind kind = BackendErrorKind::Other;
  std::string message;  // Other: "HTTP 500", the decoding failure or parse_session's text
};

struct Refined {
  std::string text;  // trimmed, never empty
  bool refined = true;
};

using RefineResult = base::Result<Refined, std::string>;

// A speculative refinement in flight.
struct Pending {
  std::string text;
  base::Task<RefineResult> task;
};

inline constexpr const char* kDefaultModel = "stt-rt-v5";
inline constexpr const char* kSpeechPath = "/transcribe-websocket";

// The speech service's default real-time URL (its host is configuration).
std::string default_ws_url();

class Client {
 public:
  explicit Client(std::string base_url);

  void set_token(std::optional<std::string> token) const;
  std::optional<std::string> bearer() const;
  bool has_token() const;
  bool token_needs_refresh() const;
  void mark_dictation() const;

  bool has_fresh() const;
  bool has_ready() const;
  std::optional<Session> take_usable(double margin_sec) const;

  base::Result<Session, BackendError> fetch_session(std::stop_token stop = {}) const;
  base::Status<BackendError> prefetch(std::stop_token stop = {}) const;
  void refresh_if_recent(std::stop_token stop = {}) const;
  base::Result<Session, BackendError> take_session(std::stop_token stop = {}) const;

  RefineResult refine(std::string ticket, const std::string& text, const Dictionary& dictionary,
                      std::stop_token stop = {}) const;
  Pending speculate(std::string ticket, std::string text, Dictionary dictionary) const;
  RefineResult final_text(std::optional<Pending> pending, std::string ticket, const std::string& text,
                          const Dictionary& dictionary, std::stop_token stop = {}) const;
  void finish(std::optional<Pending> pending, std::string ticket, const std::string& text,
              const Dictionary& dictionary, const std::function<void(const std::string&)>& step) const;

  const std::string& base() const;

  struct State;

 private:
  using Until = std::chrono::steady_clock::time_point;
  base::Result<Session, BackendError> fetch_until(std::stop_token stop, Until until) const;
  base::Result<Session, BackendError> take_session_until(std::stop_token stop, Until until) const;
  RefineResult refine_until(std::string ticket, const std::string& text, const Dictionary& dictionary,
                            std::stop_token stop, Until outer, std::string_view outer_message) const;
  base::http::Request request(std::string_view path, std::string body) const;
  std::shared_ptr<State> state_;
};

// ---- the free functions ---------------------------------------------------------

base::Result<Session, std::string> parse_session(const Json& body, bool server_date_known, double local_now_sec,
                                                 double server_date_sec);
// An RFC 2822 date-time (surrounding white space ignored) as Unix seconds.
std::optional<double> parse_http_date(std::string_view text);
base::Result<Refined, std::string> parse_refined(const Json& body);
std::chrono::nanoseconds refine_deadline(std::string_view text);
std::vector<std::string> hint_terms(const dictionary::DictionaryData& dictionary);
bool same_text(std::string_view a, std::string_view b);

// "整えが {:.1} 秒で返りませんでした".
std::string timed_out_message(std::chrono::nanoseconds d);

}  // namespace dictation::backend
