#pragma once
// The dictation engine: one command loop that receives the key tap's events
// and the notices of a take's tasks, runs the gesture machine, starts, ends
// and cancels takes, drives the overlay through events and plays the sounds.
// Finishing a take (final transcript, refinement under a bound, insertion in
// the order the takes ended) runs on a task of its own per take.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/json.hpp"
#include "base/runtime.hpp"
#include "dictation/app_handle.hpp"
#include "dictation/backend.hpp"
#include "dictation/event_tap.hpp"
#include "dictation/insert.hpp"
#include "dictation/keys.hpp"
#include "dictation/mic.hpp"
#include "dictation/soniox.hpp"
#include "dictation/sounds.hpp"

namespace dictation {

struct Cmd {
  enum class Kind { Key, CancelForRecording, StreamFailed, SessionLimit, MicSilent, ShowError, Shutdown };
  Kind kind = Kind::Shutdown;
  TapEvent event = TapEvent::HotkeyDown;   // Key
  std::chrono::steady_clock::time_point at;  // Key: when the tap saw it
  std::uint64_t n = 0;                     // take number, or the deferred error's sequence number

  static Cmd key(TapEvent e, std::chrono::steady_clock::time_point at) { return {Kind::Key, e, at, 0}; }
  static Cmd of(Kind kind, std::uint64_t n = 0) { return {kind, TapEvent::HotkeyDown, {}, n}; }
};
using CmdChannel = base::Channel<Cmd>;

// Releases a take's session task once the take is announced (or ends); a
// notice given before anyone waits is kept.
class Go {
 public:
  void notify();
  // False when `stop` was requested first.
  bool wait(std::stop_token stop);

 private:
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool permit_ = false;
};

struct PendingSlot {
  std::mutex mutex;
  std::optional<backend::Pending> value;
};
using TicketSlot = soniox::TaskInputs::TicketSlot;
using Done = std::shared_ptr<base::Latest<bool>>;

// The take in progress.
struct Live {
  FrontApp front;
  base::Task<Transcript> stream;
  std::shared_ptr<base::Latest<std::string>> heard;
  std::shared_ptr<TicketSlot> ticket;
  backend::Dictionary dictionary;
  std::shared_ptr<PendingSlot> pending;
  std::shared_ptr<Go> go;
  base::AbortHandle session_task;
  std::shared_ptr<base::Channel<std::string>> audio;
  std::uint64_t take = 0;
  std::optional<base::Task<int>> speculator;
  std::optional<base::Task<int>> watchdog;
  bool announced = false;
  bool latched = false;
  // Until then a press joined by another key is a shortcut, not a take.
  std::chrono::steady_clock::time_point shortcut_until;
  // Set once "preparing" was shown (a microphone slow to open).
  std::shared_ptr<std::atomic<bool>> preparing_shown = std::make_shared<std::atomic<bool>>(false);
  // Set at the announcement: until then the overlay gets no levels either.
  std::shared_ptr<std::atomic<bool>> shown = std::make_shared<std::atomic<bool>>(false);
};

// How long a hotkey press must go unjoined by another key before it is a
// take: right Control and AltGr are also used in shortcuts and characters,
// which must stay silent. The take's audio is kept from the press on.
inline constexpr auto shortcut_window = std::chrono::milliseconds(150);

// What an engine is made with besides its application handle and client.
struct EngineParts {
  std::shared_ptr<std::atomic<std::uint16_t>> v_key_cell;
  std::shared_ptr<CmdChannel> commands;
  std::shared_ptr<sounds::SoundSink> sounds;  // default: PulseAudio
  std::shared_ptr<mic::WarmMic> mic;          // default: the microphone of `audio::default_input`
};

class Engine {
 public:
  Engine(std::shared_ptr<AppHandle> app, backend::Client client, EngineParts parts);

  // The command loop; returns at Shutdown or when the channel is closed.
  // Runs on the calling thread (activation gives it a thread of its own).
  void run(std::shared_ptr<CmdChannel> commands) const;

  base::Result<Live> start() const;
  void announce(Live& live) const;
  void cancel(Live live, bool hide, const std::optional<std::string>& message) const;
  void finish(Live live, bool mic_silent) const;
  void error(const std::string& message) const;
  void ui(const std::string& state, const base::json::Ordered& extra = base::json::Ordered()) const;
  void ui_of(std::uint64_t take, const std::string& state,
             const base::json::Ordered& extra = base::json::Ordered()) const;
  void sound(const std::string& name) const;
  void speculate(PendingSlot& pending, TicketSlot& ticket, const backend::Dictionary& dictionary,
                 const std::string& text) const;
  void stop_speculation(Live& live) const;
  void paste_last() const;
  void insert(const std::string& text, const FrontApp& front, std::uint64_t take, bool cut) const;

  // Shared state.
  const std::shared_ptr<ActiveFlag>& active() const;
  void set_sound(bool on) const;
  bool closed() const;
  // From now on nothing reaches the overlay (deactivation).
  void close() const;
  const std::shared_ptr<mic::WarmMic>& mic() const;
  std::uint64_t current() const;
  std::optional<std::string> last_text() const;
  const backend::Client& client() const;

  struct Shared;

 private:
  explicit Engine(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}
  void process(Live live, Done previous, bool mic_silent, Done done) const;
  std::shared_ptr<Shared> s_;
};

// Whether heard text is worth refining early: it ends a sentence and has at
// most 300 characters.
bool worth_speculating(std::string_view text);
// The transcript of a take whose stream did not answer in time.
Transcript transcript_after_timeout(std::string_view heard);
// The longer (in characters) of the two texts, each trimmed; the first on a tie.
std::string heard_so_far(std::string_view a, std::string_view b);
// Waits until the previous take signalled done (or is gone); at once when
// there is none.
void wait_done(Done& done);

}  // namespace dictation
