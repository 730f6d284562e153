/*
 * Runs push-to-talk dictation. A single loop in run() turns key events and background signals into
 * takes; start() builds each take's Live bundle of microphone audio, a streaming transcription
 * task, a refinement watcher and a silence watchdog, and announce, finish or cancel end it. Engine
 * is a copyable handle over one Shared block, so copies held by background tasks see the same
 * closed flag and current take, while the inserter reaches it only through weak hooks. finish
 * passes each take to a task whose Done is chained after the previous one, so inserted text keeps
 * take order.
 */
#include "dictation/engine.hpp"

#include <fmt/format.h>

#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "dictation/audio.hpp"
#include "dictation/contention.hpp"
#include "dictation/timing.hpp"
#include "dictionary/dictionary.hpp"

namespace dictation {

using namespace std::chrono_literals;
using Json = base::json::Ordered;
using Clock = std::chrono::steady_clock;

namespace {

// Target passed to emit_to for every overlay state and level update.
constexpr const char* kOverlay = "dictation-overlay";

// Messages shown to the user: those returned by start() travel through the loop's deferred path,
// the rest go straight to error() or an overlay state.
constexpr const char* kBusyRecording = "録音中は音声入力を使えません";
constexpr const char* kSignIn = "ログインすると音声入力を使えます";
constexpr const char* kMicPermission = "マイクの許可が必要です。Quellon の設定を開いてください";
constexpr const char* kMicFailed = "マイクを使えませんでした";
constexpr const char* kStoppedForRecording = "録音を始めたので、音声入力を止めました";
constexpr const char* kNothingHeard = "聞き取れませんでした";
constexpr const char* kNoSession = "聞き取りを始められませんでした";
constexpr const char* kStreamLost = "聞き取りを終えられませんでした";
constexpr const char* kNotFinished = "聞き取りが終わりませんでした。もう一度お試しください";

// Sleeps `d` unless `stop` asks first; whether the whole time passed.
bool sleep_for(std::stop_token stop, Clock::duration d) {
  // The local mutex and condition variable exist only to make the wait interruptible by `stop`;
  // nothing else notifies them.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, d, [] { return false; });
}

// The slot is emptied under its lock, but the task is aborted only after the lock is released.
void abort_pending(PendingSlot& slot) {
  std::optional<backend::Pending> old;
  {
    std::lock_guard lock(slot.mutex);
    old = std::move(slot.value);
    slot.value.reset();
  }
  if (old) old->task.abort();
}

// Moves the pending refinement out so the caller owns it; the slot is left empty for any later
// speculate call.
std::optional<backend::Pending> take_pending(PendingSlot& slot) {
  std::lock_guard lock(slot.mutex);
  auto out = std::move(slot.value);
  slot.value.reset();
  return out;
}

// Returns a copy of the session ticket, or nothing while the slot is empty.
std::optional<std::string> read_ticket(TicketSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.value;
}

}  // namespace

// The permit is set under the lock before waking waiters, so none can miss it; a second notify, as
// when a take is announced and then finished, changes nothing.
void Go::notify() {
  {
    std::lock_guard lock(mutex_);
    permit_ = true;
  }
  cv_.notify_all();
}

// True once the permit is set, false if `stop` is requested first; the session task treats false
// as giving up without taking a session.
bool Go::wait(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  return cv_.wait(lock, stop, [&] { return permit_; });
}

// State shared by every copy of Engine: `current` is the take whose overlay updates still count,
// `takes` hands out numbers from 1 so 0 never names a take, and `last_done` links each processing
// run to the one before it.
struct Engine::Shared {
  std::shared_ptr<AppHandle> app;
  backend::Client client;
  std::shared_ptr<ActiveFlag> active = std::make_shared<ActiveFlag>();
  std::atomic<bool> sound{true};
  std::atomic<std::uint64_t> current{0};
  std::mutex last_done_mutex;
  Done last_done;
  std::atomic<bool> closed{false};
  std::shared_ptr<Inserter> inserter;
  std::shared_ptr<std::atomic<std::uint16_t>> v_key_cell;
  std::atomic<std::uint64_t> takes{1};
  std::shared_ptr<mic::WarmMic> mic;
  std::shared_ptr<CmdChannel> cmd_tx;
  std::shared_ptr<sounds::SoundSink> sounds;

  Shared(std::shared_ptr<AppHandle> a, backend::Client c) : app(std::move(a)), client(std::move(c)) {}
};

Engine::Engine(std::shared_ptr<AppHandle> app, backend::Client client, EngineParts parts)
    : s_(std::make_shared<Shared>(std::move(app), std::move(client))) {
  // Any part left out of EngineParts gets a default here, so callers can inject a command channel,
  // sound sink or microphone.
  s_->v_key_cell = parts.v_key_cell ? std::move(parts.v_key_cell)
                                    : std::make_shared<std::atomic<std::uint16_t>>(platform::x11::default_v_key);
  s_->cmd_tx = parts.commands ? std::move(parts.commands) : std::make_shared<CmdChannel>();
  s_->sounds = parts.sounds ? std::move(parts.sounds) : sounds::pulse_sink();
  s_->mic = parts.mic ? std::move(parts.mic) : std::make_shared<mic::WarmMic>();
  // Insertion reaches back into the engine only through these, and holds
  // no strong reference to it.
  std::weak_ptr<Shared> weak = s_;
  InsertHooks hooks;
  // Once the shared state is gone, insertion sees the engine as closed, inactive and with no
  // current take.
  hooks.closed = [weak] {
    auto s = weak.lock();
    return !s || s->closed.load();
  };
  hooks.active = [weak] {
    auto s = weak.lock();
    return s && s->active->get();
  };
  hooks.current = [weak] {
    auto s = weak.lock();
    return s ? s->current.load() : 0;
  };
  hooks.overlay = [weak](const std::string& state, Json extra) {
    if (auto s = weak.lock()) {
      // A temporary Engine around the locked state reuses ui(), which still honours `closed`.
      Engine e(s);
      e.ui(state, extra);
    }
  };
  hooks.run_on_main = [weak](std::function<void()> fn) {
    auto s = weak.lock();
    return s && s->app->run_on_main(std::move(fn));
  };
  s_->inserter = std::make_shared<Inserter>(std::move(hooks), s_->v_key_cell);
}

const std::shared_ptr<ActiveFlag>& Engine::active() const { return s_->active; }
void Engine::set_sound(bool on) const { s_->sound.store(on); }
bool Engine::closed() const { return s_->closed.load(); }
void Engine::close() const { s_->closed.store(true); }
const std::shared_ptr<mic::WarmMic>& Engine::mic() const { return s_->mic; }
std::uint64_t Engine::current() const { return s_->current.load(); }
std::optional<std::string> Engine::last_text() const { return s_->inserter->last_text(); }
const backend::Client& Engine::client() const { return s_->client; }

// ---- overlay, sounds ------------------------------------------------------------

void Engine::ui(const std::string& state, const Json& extra) const {
  if (s_->closed.load()) return;
  Json payload = Json::object();
  payload["state"] = state;
  // Keys of `extra` are copied over the payload, so an extra "state" key would replace the given
  // state; a non-object `extra` is ignored.
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) payload[it.key()] = it.value();
  s_->app->emit_to(kOverlay, "dictation-overlay", payload);
}

void Engine::ui_of(std::uint64_t take, const std::string& state, const Json& extra) const {
  // Updates for a take that is no longer current are dropped, so a late result cannot overwrite a
  // newer take's overlay.
  if (s_->current.load() != take) return;
  ui(state, extra);
}

void Engine::error(const std::string& message) const { ui("error", Json{{"message", message}}); }

void Engine::sound(const std::string& name) const {
  if (!s_->sound.load()) return;
  // Built-in and named sounds use separate volume constants; playback is posted to the main thread
  // and whether that was accepted is ignored.
  const double volume = sounds::builtin(name) ? sounds::builtin_volume : sounds::named_volume;
  (void)s_->app->run_on_main([sink = s_->sounds, name, volume] { sink->play(name, volume); });
}

// ---- the command loop -----------------------------------------------------------

void Engine::run(std::shared_ptr<CmdChannel> commands) const {
  const auto loop_start = Clock::now();
  Keys keys;
  std::optional<Live> live;
  struct Deferred {
    std::uint64_t seq;
    std::string message;
  };
  // A failed start's message waits here: the key release shows it, the ShowError timer shows it if
  // its `seq` still matches, Escape or other input drops it, and any other key event drops it and
  // is then fed on as usual.
  std::optional<Deferred> deferred;
  std::uint64_t seq = 0;

  // Moves the live take out and leaves `live` empty, so the loop never keeps a take that finish or
  // cancel has consumed.
  auto take_live = [&]() {
    std::optional<Live> out = std::move(live);
    live.reset();
    return out;
  };

  for (;;) {
    bool closed_channel = false;
    auto cmd = commands->try_recv(closed_channel);
    if (!cmd && !closed_channel && live && !live->announced && keys.state() == Keys::State::Held) {
      // A press still held is announced only once it has gone unjoined by
      // another key for a while: until then it may be a shortcut, which
      // stays silent.
      const auto left = live->shortcut_until - Clock::now();
      // Waits only for what remains of the shortcut window; a command arriving sooner is handled
      // first, and a window already over falls through to announcing.
      if (left > Clock::duration::zero()) cmd = commands->recv_for(left);
    }
    if (!cmd && !closed_channel) {
      // Everything queued behind a start is handled before the take is
      // announced: a quick tap starts and latches before "listening".
      if (live && !live->announced) announce(*live);
      cmd = commands->recv();
    }
    // When try_recv reports the channel closed, no further wait is made and an empty result ends
    // the loop; so does Shutdown, both reaching the cleanup below.
    if (!cmd || cmd->kind == Cmd::Kind::Shutdown) break;

    switch (cmd->kind) {
      case Cmd::Kind::Key: {
        // Pasting the last text bypasses the key machine and leaves any deferred error and the
        // active flag untouched.
        if (cmd->event == TapEvent::PasteLast) {
          paste_last();
          break;
        }
        if (deferred) {
          auto d = std::move(*deferred);
          deferred.reset();
          if (cmd->event == TapEvent::HotkeyUp) {
            error(d.message);
            break;
          }
          if (cmd->event == TapEvent::Escape || cmd->event == TapEvent::OtherInput) break;
        }
        // Times are given to Keys relative to the loop's start; an event stamped before the loop
        // began counts as zero.
        const auto at = cmd->at > loop_start ? cmd->at - loop_start : Clock::duration::zero();
        const auto action = keys.feed(cmd->event, std::chrono::duration_cast<Keys::Time>(at));
        if (action) {
          switch (*action) {
            case KeyAction::Start:
              // A Start while a take is live is ignored; the active flag goes up before start()
              // runs and is set again from the key state at the end of this case.
              if (!live) {
                s_->active->set(true);
                auto started = start();
                if (started) {
                  live = std::move(*started);
                  // The shortcut window counts from the key event's own time, not from when
                  // start() returned.
                  live->shortcut_until = cmd->at + shortcut_window;
                } else {
                  // On failure the keys are reset and the message deferred under a fresh `seq`;
                  // the timer posts ShowError with that number, so a stale timer finds a newer or
                  // missing entry and shows nothing.
                  keys.reset();
                  ++seq;
                  deferred = Deferred{seq, started.error()};
                  base::runtime().after(scaled(400ms), [tx = s_->cmd_tx, n = seq] {
                    tx->send(Cmd::of(Cmd::Kind::ShowError, n));
                  });
                }
              }
              break;
            case KeyAction::Latch:
              // Before announcement the latch is only recorded and announce() shows it; a latch
              // with no live take, e.g. after a failed start, resets the keys.
              if (live) {
                live->latched = true;
                if (live->announced) ui("listening", Json{{"latched", true}, {"app", live->front.name}});
              } else {
                keys.reset();
              }
              break;
            case KeyAction::Finish:
              // Finish and Cancel end a take visibly, Abort hides it; each does nothing when no
              // take is live.
              if (auto l = take_live()) finish(std::move(*l), false);
              break;
            case KeyAction::Cancel:
              if (auto l = take_live()) cancel(std::move(*l), false, std::nullopt);
              break;
            case KeyAction::Abort:
              if (auto l = take_live()) cancel(std::move(*l), true, std::nullopt);
              break;
          }
        }
        // Active stays up while a take is live or Keys is not Idle.
        s_->active->set(live.has_value() || keys.state() != Keys::State::Idle);
        break;
      }
      case Cmd::Kind::CancelForRecording:
        // A recording taking over always clears the keys and the active flag; a live take shows
        // the stopped-for-recording message instead of the cancel sound.
        keys.reset();
        if (auto l = take_live()) cancel(std::move(*l), false, std::string(kStoppedForRecording));
        s_->active->set(false);
        break;
      case Cmd::Kind::StreamFailed:
      case Cmd::Kind::SessionLimit:
      case Cmd::Kind::MicSilent:
        // Signals carry the take they were raised for, so one for an ended take is ignored; only
        // MicSilent marks the finished take as cut.
        if (live && live->take == cmd->n) {
          keys.reset();
          auto l = take_live();
          finish(std::move(*l), cmd->kind == Cmd::Kind::MicSilent);
          s_->active->set(false);
        }
        break;
      case Cmd::Kind::ShowError:
        // Shown only if no key event has taken or replaced the deferred message since the timer
        // was set.
        if (deferred && deferred->seq == cmd->n) {
          auto message = std::move(deferred->message);
          deferred.reset();
          error(message);
        }
        break;
      case Cmd::Kind::Shutdown:
        break;
    }
  }

  // Shutdown: nothing more reaches the overlay from any copy of the engine.
  s_->closed.store(true);
  // A take still live at shutdown is cancelled with hide set, and the microphone is force-closed
  // even when no take was live.
  if (auto l = take_live()) cancel(std::move(*l), true, std::nullopt);
  s_->mic->force_close();
  s_->active->set(false);
}

// ---- starting a take ------------------------------------------------------------

base::Result<Live> Engine::start() const {
  // Contention, then sign-in, then microphone permission: each refusal returns before a take
  // number is used.
  if (dictation_api::mic_contention(s_->app->shell()).any()) return base::err(kBusyRecording);
  if (!s_->client.has_token()) {
    s_->app->emit_to("main", "dictation-token-needed", Json());
    return base::err(kSignIn);
  }
  // A token that still works but needs refresh only prompts the main window; the start goes on.
  if (s_->client.token_needs_refresh()) s_->app->emit_to("main", "dictation-token-needed", Json());
  // Only permission status 3 lets the start continue; every other value is refused.
  if (audio::mic_permission() != 3) return base::err(kMicPermission);

  Live live;
  // The overlay stays with the previous take until this press is announced:
  // a shortcut pressed while that take refines must not hide its end.
  live.take = s_->takes.fetch_add(1);
  live.front = front::frontmost();
  {
    // A dictionary that fails to load becomes an empty one, and the take starts anyway.
    auto loaded = dictionary::load_dictionary();
    live.dictionary = std::make_shared<const dictionary::DictionaryData>(
        loaded ? std::move(*loaded) : dictionary::DictionaryData{});
  }

  live.audio = std::make_shared<base::Channel<std::string>>();
  struct Opened {
    std::mutex mutex;
    bool value = false;
  };
  auto opened = std::make_shared<Opened>();
  // With the microphone cold, a thread shows "preparing" after 80 ms (scaled) unless begin() has
  // returned by then; `opened` under its mutex decides which comes first, and preparing_shown
  // records it for cancel.
  if (!s_->mic->is_open()) {
    base::runtime().spawn_thread([self = *this, opened, app_name = live.front.name, shown = live.preparing_shown] {
      std::this_thread::sleep_for(scaled(80ms));
      std::lock_guard lock(opened->mutex);
      if (!opened->value) {
        shown->store(true);
        self.ui("preparing", Json{{"app", app_name}});
      }
    });
  }

  live.go = std::make_shared<Go>();
  // The session is taken only once the press is a take: a shortcut neither
  // asks for one nor uses up the one kept ready.
  auto session = base::runtime().spawn_task(
      [client = s_->client, go = live.go](std::stop_token stop) -> base::Result<backend::Session, backend::BackendError> {
        // A press that never becomes a take is stopped through `stop`, and this returns an error
        // instead of a session.
        if (!go->wait(stop)) return base::err(backend::BackendError{backend::BackendErrorKind::Other, ""});
        return client.take_session(stop);
      });
  live.session_task = session.abort_handle();

  struct LastChunk {
    std::mutex mutex;
    Clock::time_point at = Clock::now();
  };
  // Time of the latest audio chunk, shared by the microphone callback and the watchdog.
  auto last_chunk = std::make_shared<LastChunk>();

  // Runs for each chunk: stamps the time, forwards the audio to the stream, and sends level
  // updates only once the take is shown.
  auto began = s_->mic->begin(
      [audio = live.audio, last_chunk, app = s_->app, shown = live.shown](std::string chunk, float level) {
        {
          std::lock_guard lock(last_chunk->mutex);
          last_chunk->at = Clock::now();
        }
        audio->send(std::move(chunk));
        if (shown->load()) app->emit_to(kOverlay, "dictation-level", Json(level));
      },
      s_->app->shell());
  {
    std::lock_guard lock(opened->mutex);
    opened->value = true;
  }
  // If the microphone cannot open, the still-waiting session task is aborted and the overlay
  // hidden; a recording holding the microphone maps to the busy-recording message, anything else
  // is logged.
  if (!began) {
    session.abort();
    ui("hidden");
    if (began.error() == mic::BLOCKED_BY_RECORDING) return base::err(kBusyRecording);
    base::log::warn(fmt::format("[dictation] マイクを開けなかった: {}", began.error()));
    return base::err(kMicFailed);
  }

  live.heard = std::make_shared<base::Latest<std::string>>(std::string());
  live.ticket = std::make_shared<TicketSlot>();
  soniox::TaskInputs in;
  in.session_task = session;
  in.hint_terms = backend::hint_terms(*live.dictionary);
  in.audio = live.audio;
  in.heard = live.heard;
  in.ticket = live.ticket;
  in.take = live.take;
  // Failure and session-limit reports come back as commands tagged with this take, so the loop can
  // ignore them once the take has ended.
  in.stream_failed = [tx = s_->cmd_tx](std::uint64_t take) { tx->send(Cmd::of(Cmd::Kind::StreamFailed, take)); };
  in.session_limit = [tx = s_->cmd_tx](std::uint64_t take) { tx->send(Cmd::of(Cmd::Kind::SessionLimit, take)); };
  in.token_needed = [app = s_->app] { app->emit_to("main", "dictation-token-needed", Json()); };
  live.stream = soniox::spawn_task(std::move(in));

  live.pending = std::make_shared<PendingSlot>();
  live.speculator = base::runtime().spawn_task(
      [self = *this, heard = live.heard, pending = live.pending, ticket = live.ticket,
       dictionary = live.dictionary](std::stop_token stop) {
        // Waits for the heard text to change, then for it to rest unchanged for 300 ms (scaled)
        // before trying a refinement; with no scaling, changes at 0, 200 and 400 ms give one
        // attempt near 700 ms.
        std::uint64_t seen = heard->get().second;
        const auto rest = scaled(300ms);
        for (;;) {
          // A change first; the sender gone ends the watch.
          std::optional<std::pair<std::string, std::uint64_t>> changed;
          // Polls in 50 ms steps so a stop request or a closed sender is noticed while no text
          // arrives.
          while (!(changed = heard->wait_changed(seen, 50ms)))
            if (stop.stop_requested() || heard->closed()) return 0;
          seen = changed->second;
          // Then rest: every change starts the wait again.
          for (;;) {
            if (stop.stop_requested()) return 0;
            auto again = heard->wait_changed(seen, rest);
            if (!again) {
              if (heard->closed()) return 0;
              break;
            }
            seen = again->second;
          }
          // The text read after the rest may be newer than `seen`; speculate itself skips a repeat
          // of the pending text.
          const std::string text = heard->get().first;
          if (worth_speculating(text)) self.speculate(*pending, *ticket, dictionary, text);
        }
        return 0;
      });

  {
    // Stamped again just before the watchdog starts, so setup time does not count as silence.
    std::lock_guard lock(last_chunk->mutex);
    last_chunk->at = Clock::now();
  }
  live.watchdog = base::runtime().spawn_task([last_chunk, tx = s_->cmd_tx, take = live.take](std::stop_token stop) {
    const auto tick = scaled(1s);
    const auto second = scaled(1s);
    while (sleep_for(stop, tick)) {
      Clock::duration since;
      {
        std::lock_guard lock(last_chunk->mutex);
        since = Clock::now() - last_chunk->at;
      }
      // Whole seconds are compared after truncation: 2.9 s gives 2 and passes, 3.0 s gives 3 and
      // sends MicSilent once before the watchdog stops.
      if (since / second > 2) {
        tx->send(Cmd::of(Cmd::Kind::MicSilent, take));
        break;
      }
    }
    return 0;
  });
  return live;
}

// The take becomes current before anything is shown and its session wait is released; `shown` is
// set last, so level updates follow the listening state.
void Engine::announce(Live& live) const {
  live.announced = true;
  s_->current.store(live.take);
  live.go->notify();
  sound("start");
  ui("listening", Json{{"latched", live.latched}, {"app", live.front.name}});
  live.shown->store(true);
}

// The handles are reset after aborting, and the null checks make a second call do nothing.
void Engine::stop_speculation(Live& live) const {
  if (live.speculator) live.speculator->abort();
  if (live.watchdog) live.watchdog->abort();
  live.speculator.reset();
  live.watchdog.reset();
}

// Every part of the take is torn down before choosing what to show: a message wins, an unannounced
// press only clears a "preparing" it caused, hide clears silently, otherwise the cancel sound and
// state.
void Engine::cancel(Live live, bool hide, const std::optional<std::string>& message) const {
  stop_speculation(live);
  abort_pending(*live.pending);
  s_->mic->force_close();
  // Closing the audio channel ends the stream's input, yet the stream is aborted rather than
  // joined.
  live.audio->close();
  live.stream.abort();
  live.session_task.abort();
  if (message) {
    error(*message);
  } else if (!live.announced) {
    // A shortcut, or a take let go before it was shown: nothing to hear,
    // and on screen only what a slow microphone may have put there.
    if (live.preparing_shown->load()) ui("hidden");
  } else if (hide) {
    ui("hidden");
  } else {
    sound("cancel");
    ui("cancelled");
  }
}

void Engine::speculate(PendingSlot& pending, TicketSlot& ticket, const backend::Dictionary& dictionary,
                       const std::string& text) const {
  // Nothing is sent without a ticket or for empty text. Under the pending lock, text the same as
  // the pending request is skipped and different text aborts and replaces it, so at most one
  // refinement is pending per slot.
  const auto t = read_ticket(ticket);
  if (!t || text.empty()) return;
  std::lock_guard lock(pending.mutex);
  if (pending.value && backend::same_text(pending.value->text, text)) return;
  if (pending.value) pending.value->task.abort();
  pending.value = s_->client.speculate(*t, text, dictionary);
}

void Engine::paste_last() const { s_->inserter->paste_last(); }

void Engine::insert(const std::string& text, const FrontApp& front, std::uint64_t take, bool cut) const {
  s_->inserter->insert(text, front, take, cut);
}

// ---- finishing a take -----------------------------------------------------------

void Engine::finish(Live live, bool mic_silent) const {
  // A take that ends before it was shown is still one: its end is shown.
  if (!live.announced) s_->current.store(live.take);
  // Unlike cancel, the stream keeps running to deliver its final transcript, and the session wait
  // is released so a take finished before announcement still gets a session.
  stop_speculation(live);
  live.go->notify();
  s_->mic->force_close();
  live.audio->close();
  sound("stop");
  ui_of(live.take, "refining");
  // Each finish swaps its Done into last_done under the mutex and keeps the previous one, chaining
  // processing runs in the order the takes finished.
  auto done = std::make_shared<base::Latest<bool>>(false);
  Done previous;
  {
    std::lock_guard lock(s_->last_done_mutex);
    previous = std::move(s_->last_done);
    s_->last_done = done;
  }
  (void)base::runtime().spawn_task(
      [self = *this, live = std::move(live), previous = std::move(previous), mic_silent, done](std::stop_token) mutable {
        self.process(std::move(live), std::move(previous), mic_silent, std::move(done));
        return 0;
      });
}

void Engine::process(Live live, Done previous, bool mic_silent, Done done) const {
  // One last speculation on the final heard text, so a refinement may already run while the stream
  // is joined.
  speculate(*live.pending, *live.ticket, live.dictionary, live.heard->get().first);

  Transcript transcript;
  bool timed_out = false;
  // The stream gets up to 15 s (scaled); on timeout the heard text becomes a cut transcript, and a
  // failed join becomes the stream-lost error.
  auto result = live.stream.join_until(Clock::now() + scaled(15s), timed_out);
  if (timed_out) {
    live.stream.abort();
    transcript = transcript_after_timeout(live.heard->get().first);
  } else if (result) {
    transcript = std::move(*result);
  } else {
    transcript = Transcript{"", std::string(kStreamLost), false};
  }

  // Called on every path: waits for the previous take's processing, then marks this one done and
  // closes it so the next take's wait_done returns.
  auto signal_done = [&] {
    wait_done(previous);
    done->set(true);
    done->close();
  };

  // After shutdown nothing is inserted, but the chain is still completed so the next take is not
  // held up.
  if (s_->closed.load()) {
    abort_pending(*live.pending);
    signal_done();
    return;
  }

  (void)base::runtime().spawn_task([client = s_->client](std::stop_token stop) {
    (void)client.prefetch(stop);
    return 0;
  });

  auto pending = take_pending(*live.pending);
  const auto ticket = read_ticket(*live.ticket);
  if (transcript.error) {
    // On a stream error with a ticket at hand, the longer text by code points becomes a cut
    // transcript without error; e.g. "" from the stream against heard "hello" keeps "hello".
    const std::string s = heard_so_far(transcript.text, live.heard->get().first);
    if (!s.empty() && ticket) transcript = Transcript{s, std::nullopt, true};
  }
  const bool cut = mic_silent || transcript.cut;

  auto drop_pending = [&] {
    if (pending) pending->task.abort();
  };
  // An error with an empty message only hides the overlay; every failure path aborts any pending
  // refinement, and ui_of leaves a newer take's overlay alone.
  if (transcript.error) {
    drop_pending();
    if (transcript.error->empty()) {
      ui_of(live.take, "hidden");
    } else {
      sound(sounds::error_sound);
      ui_of(live.take, "error", Json{{"message", *transcript.error}});
    }
  } else if (transcript.text.empty()) {
    drop_pending();
    ui_of(live.take, "error", Json{{"message", kNothingHeard}});
  } else if (!ticket) {
    drop_pending();
    ui_of(live.take, "error", Json{{"message", kNoSession}});
  } else {
    // finish consumes the pending refinement; the callback waits for the previous take before
    // inserting, and since wait_done empties `previous`, the later wait in signal_done returns at
    // once.
    s_->client.finish(std::move(pending), *ticket, transcript.text, live.dictionary,
                      [&](const std::string& text) {
                        wait_done(previous);
                        insert(text, live.front, live.take, cut);
                      });
  }
  signal_done();
}

// ---- free functions -------------------------------------------------------------

bool worth_speculating(std::string_view text) {
  // Only trailing white space is looked past.
  const auto trimmed = base::text::trim_white_space(text);
  if (trimmed.empty()) return false;
  // Cuts `text` back to the end of its trimmed part, keeping leading white space, so the ending
  // test sees the last visible character; e.g. "ok? " becomes "ok?".
  const std::string_view t = text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
  static constexpr std::string_view enders[] = {"!", "?", "。", "？", "！"};
  bool ends = false;
  for (auto e : enders) ends = ends || (t.size() >= e.size() && t.substr(t.size() - e.size()) == e);
  if (!ends) return false;
  // The limit counts code points of the untrimmed text, trailing white space included: 299
  // characters plus two trailing spaces make 301 and fail.
  return base::utf8::count_scalars(text) <= 300;
}

Transcript transcript_after_timeout(std::string_view heard) {
  const auto t = base::text::trim_white_space(heard);
  // Trimmed heard text becomes a cut transcript; white space only, or nothing, gives the
  // not-finished error.
  if (!t.empty()) return Transcript{std::string(t), std::nullopt, true};
  return Transcript{"", std::string(kNotFinished), false};
}

std::string heard_so_far(std::string_view a, std::string_view b) {
  const auto ta = base::text::trim_white_space(a);
  const auto tb = base::text::trim_white_space(b);
  // Ties keep `a`: "abc" against "xyz" returns "abc".
  return std::string(base::utf8::count_scalars(tb) > base::utf8::count_scalars(ta) ? tb : ta);
}

// An empty handle returns at once. Otherwise it waits in 1 s steps until the value is true or the
// Latest is closed, then empties the handle so a second call returns immediately.
void wait_done(Done& done) {
  if (!done) return;
  auto [value, version] = done->get();
  while (!value && !done->closed()) {
    auto next = done->wait_changed(version, 1s);
    if (next) std::tie(value, version) = *next;
  }
  done.reset();
}

}  // namespace dictation
