#pragma once
// The real-time speech-to-text stream of a take: one WebSocket to the speech
// service, a configuration message, the microphone's chunks as binary
// messages, the service's tokens read into the final and the heard text, and
// at the end of speech a finalize request and the wait for its end marker.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "dictation/backend.hpp"

namespace dictation {

// The result of a take's stream.
struct Transcript {
  std::string text;                  // trimmed; empty when nothing was recognised
  std::optional<std::string> error;  // the user's message when recognition failed
  bool cut = false;                  // finalize was sent but its end marker never came
  bool operator==(const Transcript&) const = default;
};

}  // namespace dictation

namespace dictation::soniox {

using Json = base::json::Ordered;

inline constexpr const char* kConnectFailed = "聞き取りのサービスにつながりませんでした";
inline constexpr const char* kDropped = "聞き取りの途中で接続が切れました";
inline constexpr const char* kRefused = "聞き取りを始められませんでした";
inline constexpr const char* kUnfinished = "聞き取りが終わりませんでした。もう一度お試しください";

// The configuration message (no credential: that travels in the upgrade
// request's header).
Json config(const std::string& model, const std::vector<std::string>& terms);
// Appends the final tokens of one message to `final_text`; whether "<fin>"
// was among them.
bool take_tokens(const Json& message, std::string& final_text);
// The text to return when the stream ended after finalize without "<fin>".
std::string text_without_fin(std::string_view final_text, std::string_view heard_text);

// The connection and its loop. Returns when the service finished, failed or
// the deadlines ran out; an empty result (nullopt) when `stop` was requested,
// in which case nothing more is sent.
std::optional<Transcript> stream(const std::string& url, const std::string& api_key, const std::string& model,
                                 const std::vector<std::string>& terms, base::Channel<std::string>& audio,
                                 const std::function<void(const std::string&)>& on_heard, std::stop_token stop = {});

// What the engine gives the stream task of a take.
struct TaskInputs {
  // Yields the take's session (or why there is none).
  base::Task<base::Result<backend::Session, backend::BackendError>> session_task;
  std::vector<std::string> hint_terms;
  // The microphone's chunks; the engine closes it at the end of speech.
  std::shared_ptr<base::Channel<std::string>> audio;
  // The text heard so far (closed when the task ends).
  std::shared_ptr<base::Latest<std::string>> heard;
  // The take's ticket slot, shared with the finishing of the take.
  struct TicketSlot {
    std::mutex mutex;
    std::optional<std::string> value;
  };
  std::shared_ptr<TicketSlot> ticket;
  std::uint64_t take = 0;
  // The engine's StreamFailed and SessionLimit commands, carrying the take number.
  std::function<void(std::uint64_t take)> stream_failed;
  std::function<void(std::uint64_t take)> session_limit;
  // Emits "dictation-token-needed" to the window "main".
  std::function<void()> token_needed;
  // Starts the never-cancelled session-limit timer; default: the runtime's
  // timer, scaled in tests.
  std::function<void(std::chrono::seconds delay, std::function<void()> fire)> start_timer;
};

// How long after the session arrived the take is told that its session ends:
// max(max_session_sec - 5, 10) seconds (the subtraction stops at zero).
std::chrono::seconds session_limit_delay(std::uint32_t max_session_sec);
// The message for a session that could not be had (empty for NotFound).
std::string session_failure_message(const backend::BackendError* error);

// The stream task's body; nullopt when it was aborted (nothing is sent then).
// The audio and heard channels are closed when it ends, either way.
std::optional<Transcript> run_task(TaskInputs inputs, std::stop_token stop = {});
// Spawns it on the runtime; aborting the task drops the connection without
// a close message and sends no command.
base::Task<Transcript> spawn_task(TaskInputs inputs);

}  // namespace dictation::soniox
