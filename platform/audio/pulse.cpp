/*
 * Wraps the PulseAudio client library behind PulseClient and RecordStream. connect() creates a
 * threaded event loop and a context, waits until the context is ready, and subscribes to source,
 * sink and server events. Each query then takes the loop's lock, starts a library operation and
 * sleeps on the loop until its callback signals. A RecordStream holds the client's Impl through a
 * shared_ptr, so the loop and context outlive every stream, and audio arrives as float samples in
 * callbacks on the loop thread.
 */
#include "platform/audio/pulse.hpp"

#include <atomic>
#include <mutex>

#include "platform/audio/pulse_library.hpp"

namespace platform::audio {

// A client holds the library connect() loaded; its streams use the same.
struct PulseClient::Impl {
  explicit Impl(const PulseApi& api) : pulse(api) {}

  const PulseApi& pulse;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  std::mutex handlerMutex;
  // The handler is read on the loop thread and set from other threads, so it has its own mutex.
  std::function<void(Change, std::uint32_t)> handler;

  // The loop is stopped first so no callback runs while the context is disconnected and released;
  // the loop itself is freed last.
  ~Impl() {
    if (loop) pulse.pa_threaded_mainloop_stop(loop);
    if (context) {
      pulse.pa_context_disconnect(context);
      pulse.pa_context_unref(context);
    }
    if (loop) pulse.pa_threaded_mainloop_free(loop);
  }

  // Holds the event loop's lock unless already on its thread.
  class Lock {
   public:
    // The loop thread already holds the lock while it runs callbacks, and locking again there is
    // not allowed, so the lock is taken only from other threads.
    explicit Lock(const Impl& impl)
        : pulse_(impl.pulse), loop_(impl.loop), held_(!pulse_.pa_threaded_mainloop_in_thread(loop_)) {
      if (held_) pulse_.pa_threaded_mainloop_lock(loop_);
    }
    ~Lock() {
      if (held_) pulse_.pa_threaded_mainloop_unlock(loop_);
    }

   private:
    const PulseApi& pulse_;
    pa_threaded_mainloop* loop_;
    bool held_;
  };

  // Wakes whoever waits on the event loop.
  void signal() const { pulse.pa_threaded_mainloop_signal(loop, 0); }

  std::string lastError() const { return pulse.pa_strerror(pulse.pa_context_errno(context)); }

  // Runs one query and waits for it; `op` is what the pa_context_* call gave.
  bool await(pa_operation* op) {
    // A null operation means the request could not be started, and callers then report
    // lastError(). The caller must hold the loop lock: each wait releases it while sleeping so
    // callbacks can run, and the query's callback calls signal() to wake this check.
    if (!op) return false;
    while (pulse.pa_operation_get_state(op) == PA_OPERATION_RUNNING) pulse.pa_threaded_mainloop_wait(loop);
    pulse.pa_operation_unref(op);
    return true;
  }
};

namespace {

std::string prop(const PulseApi& pulse, pa_proplist* p, const char* key) {
  const char* v = pulse.pa_proplist_gets(p, key);
  return v ? v : "";
}

// Splits the event code into facility and type: a new source gives sourceAdded and a removed sink
// gives sinkRemoved; any other type on those two facilities gives their changed value, and any
// other facility, server included, gives Change::server.
Change changeOf(pa_subscription_event_type_t t) {
  const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) {
    if (type == PA_SUBSCRIPTION_EVENT_NEW) return Change::sourceAdded;
    if (type == PA_SUBSCRIPTION_EVENT_REMOVE) return Change::sourceRemoved;
    return Change::sourceChanged;
  }
  if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
    if (type == PA_SUBSCRIPTION_EVENT_NEW) return Change::sinkAdded;
    if (type == PA_SUBSCRIPTION_EVENT_REMOVE) return Change::sinkRemoved;
    return Change::sinkChanged;
  }
  return Change::server;
}

}  // namespace

PulseClient::PulseClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
PulseClient::~PulseClient() = default;

base::Result<std::shared_ptr<PulseClient>> PulseClient::connect(const std::string& appName) {
  auto library = pulse_library();
  if (!library) return base::err("PulseAudio: " + library.error());
  // Impl is shared from the start so that streams made later can keep it alive; on any early
  // return its destructor releases whatever was already created.
  auto impl = std::make_shared<Impl>(**library);
  const PulseApi& pulse = impl->pulse;
  impl->loop = pulse.pa_threaded_mainloop_new();
  if (!impl->loop) return base::err("PulseAudio: cannot create the event loop");
  pa_proplist* props = pulse.pa_proplist_new();
  pulse.pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, appName.c_str());
  impl->context = pulse.pa_context_new_with_proplist(pulse.pa_threaded_mainloop_get_api(impl->loop), appName.c_str(), props);
  pulse.pa_proplist_free(props);
  if (!impl->context) return base::err("PulseAudio: cannot create a context");
  // The callbacks get a raw pointer, which stays valid because the destructor stops the loop
  // before Impl is gone.
  auto* raw = impl.get();
  pulse.pa_context_set_state_callback(
      impl->context, [](pa_context*, void* u) { static_cast<Impl*>(u)->signal(); }, raw);
  pulse.pa_context_set_subscribe_callback(
      impl->context,
      [](pa_context*, pa_subscription_event_type_t t, uint32_t index, void* u) {
        auto* self = static_cast<Impl*>(u);
        // The handler is copied under the mutex and called after the mutex is released, so it may
        // call onChange itself and a replacement cannot race with the call.
        std::function<void(Change, std::uint32_t)> handler;
        {
          std::lock_guard lock(self->handlerMutex);
          handler = self->handler;
        }
        if (handler) handler(changeOf(t), index);
      },
      raw);
  // With NOAUTOSPAWN, connecting fails when no server is running instead of starting one.
  if (pulse.pa_context_connect(impl->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return base::err("PulseAudio: " + impl->lastError());
  // The lock is taken before the loop starts, so no state callback can signal before this thread
  // waits.
  pulse.pa_threaded_mainloop_lock(impl->loop);
  if (pulse.pa_threaded_mainloop_start(impl->loop) < 0) {
    pulse.pa_threaded_mainloop_unlock(impl->loop);
    return base::err("PulseAudio: cannot start the event loop");
  }
  for (;;) {
    const auto state = pulse.pa_context_get_state(impl->context);
    if (state == PA_CONTEXT_READY) break;
    // A failed or terminated state ends the wait with the context's error; the lock is released
    // first because Impl's destructor is about to stop the loop.
    if (!PA_CONTEXT_IS_GOOD(state)) {
      auto message = "PulseAudio: " + impl->lastError();
      pulse.pa_threaded_mainloop_unlock(impl->loop);
      return base::err(message);
    }
    pulse.pa_threaded_mainloop_wait(impl->loop);
  }
  const auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK |
                                                        PA_SUBSCRIPTION_MASK_SERVER);
  // Awaited while the lock is still held, so the subscription is in place before connect()
  // returns.
  impl->await(pulse.pa_context_subscribe(
      impl->context, mask, [](pa_context*, int, void* u) { static_cast<Impl*>(u)->signal(); }, raw));
  pulse.pa_threaded_mainloop_unlock(impl->loop);
  return std::shared_ptr<PulseClient>(new PulseClient(std::move(impl)));
}

bool PulseClient::connected() const {
  const PulseApi& pulse = impl_->pulse;
  Impl::Lock lock(*impl_);
  return pulse.pa_context_get_state(impl_->context) == PA_CONTEXT_READY;
}

base::Result<std::vector<SourceInfo>> PulseClient::sources() {
  const PulseApi& pulse = impl_->pulse;
  // Query lives on this stack frame; the await below returns only after the list has ended, so the
  // callback never outlives it.
  struct Query {
    Impl* impl;
    std::vector<SourceInfo> out;
  } q{impl_.get(), {}};
  Impl::Lock lock(*impl_);
  const bool ok = impl_->await(pulse.pa_context_get_source_info_list(
      impl_->context,
      [](pa_context*, const pa_source_info* i, int eol, void* u) {
        auto* q = static_cast<Query*>(u);
        // The library calls once per source and a final time with eol set; that last call, or a
        // null entry, wakes await.
        if (eol || !i) {
          q->impl->signal();
          return;
        }
        SourceInfo s;
        s.index = i->index;
        s.name = i->name ? i->name : "";
        s.description = i->description ? i->description : "";
        s.monitor = i->monitor_of_sink != PA_INVALID_INDEX;
        s.hardware = (i->flags & PA_SOURCE_HARDWARE) != 0;
        s.bus = prop(q->impl->pulse, i->proplist, PA_PROP_DEVICE_BUS);
        s.formFactor = prop(q->impl->pulse, i->proplist, PA_PROP_DEVICE_FORM_FACTOR);
        s.deviceClass = prop(q->impl->pulse, i->proplist, PA_PROP_DEVICE_CLASS);
        s.rate = i->sample_spec.rate;
        s.channels = i->sample_spec.channels;
        q->out.push_back(std::move(s));
      },
      &q));
  if (!ok) return base::err("PulseAudio: " + impl_->lastError());
  return std::move(q.out);
}

base::Result<ServerInfo> PulseClient::server() {
  const PulseApi& pulse = impl_->pulse;
  struct Query {
    Impl* impl;
    ServerInfo out;
  } q{impl_.get(), {}};
  Impl::Lock lock(*impl_);
  const bool ok = impl_->await(pulse.pa_context_get_server_info(
      impl_->context,
      [](pa_context*, const pa_server_info* i, void* u) {
        auto* q = static_cast<Query*>(u);
        if (i) {
          q->out.defaultSink = i->default_sink_name ? i->default_sink_name : "";
          q->out.defaultSource = i->default_source_name ? i->default_source_name : "";
        }
        // Server info comes in a single callback, so it always signals; a null reply leaves both
        // names empty.
        q->impl->signal();
      },
      &q));
  if (!ok) return base::err("PulseAudio: " + impl_->lastError());
  return q.out;
}

base::Result<std::string> PulseClient::sinkMonitor(const std::string& sinkName) {
  const PulseApi& pulse = impl_->pulse;
  struct Query {
    Impl* impl;
    std::optional<std::string> monitor;
  } q{impl_.get(), {}};
  Impl::Lock lock(*impl_);
  const bool ok = impl_->await(pulse.pa_context_get_sink_info_by_name(
      impl_->context, sinkName.c_str(),
      [](pa_context*, const pa_sink_info* i, int eol, void* u) {
        auto* q = static_cast<Query*>(u);
        // Only a real entry with a monitor name fills the result; the end of the list or an error
        // wakes the waiter.
        if (!eol && i && i->monitor_source_name) q->monitor = i->monitor_source_name;
        if (eol || !i) q->impl->signal();
      },
      &q));
  if (!ok || !q.monitor) return base::err("PulseAudio: no sink named \"" + sinkName + "\"");
  return *q.monitor;
}

// Passing an empty function turns notifications off, since the subscribe callback skips an empty
// handler.
void PulseClient::onChange(std::function<void(Change, std::uint32_t)> handler) {
  std::lock_guard lock(impl_->handlerMutex);
  impl_->handler = std::move(handler);
}

// ---- record streams ----

struct RecordStream::Impl {
  explicit Impl(std::shared_ptr<PulseClient::Impl> c) : client(std::move(c)), pulse(client->pulse) {}

  std::shared_ptr<PulseClient::Impl> client;  // keeps the event loop alive
  const PulseApi& pulse;
  pa_stream* stream = nullptr;
  RecordOptions options;
  Format format;
  // Written on the loop thread and read from other threads by running(), hence atomic.
  std::atomic<bool> running{false};
  bool ready = false;

  void onRead() {
    const void* data = nullptr;
    size_t bytes = 0;
    // Each fragment taken with peek must be dropped before the next one is seen, so the loop runs
    // peek, deliver and drop until nothing is readable.
    while (pulse.pa_stream_readable_size(stream) > 0) {
      // A failed or empty peek ends this round; any remaining data waits for the next read
      // callback.
      if (pulse.pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (no data) is skipped; the listener notices the time gap.
      if (data && options.onData) {
        // Frames are whole interleaved float samples: 3840 bytes of stereo float are 3840 / (4 ×
        // 2) = 480 frames; a fragment shorter than one frame is not passed on.
        const auto frames = bytes / (sizeof(float) * format.channels);
        if (frames > 0) options.onData(static_cast<const float*>(data), frames, format);
      }
      // Holes are dropped too; without the drop, peek would return the same fragment again.
      pulse.pa_stream_drop(stream);
    }
  }

  void onState() {
    const auto state = pulse.pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) {
      ready = true;
      running = true;
    } else if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      // The exchange makes onEnd fire at most once per run, and only if the stream had reached
      // READY; a failure before that is reported by record() instead.
      const bool wasRunning = running.exchange(false);
      if (wasRunning && options.onEnd)
        options.onEnd(pulse.pa_strerror(pulse.pa_context_errno(client->context)));
    }
    // Every state change wakes record(), which waits on the loop for READY or failure.
    client->signal();
  }

  void disconnect() {
    // A second call returns here, so stop() and the destructor can both run safely one after the
    // other.
    if (!stream) return;
    // Callbacks are cleared first so the library cannot call into this Impl once it has been
    // freed.
    pulse.pa_stream_set_read_callback(stream, nullptr, nullptr);
    pulse.pa_stream_set_state_callback(stream, nullptr, nullptr);
    pulse.pa_stream_disconnect(stream);
    pulse.pa_stream_unref(stream);
    stream = nullptr;
    running = false;
  }
};

RecordStream::RecordStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stopping takes the client's loop lock; Impl keeps the client alive, so that loop still exists
// here.
RecordStream::~RecordStream() { stop(); }

bool RecordStream::running() const { return impl_->running; }

Format RecordStream::format() const { return impl_->format; }

void RecordStream::stop() {
  PulseClient::Impl::Lock lock(*impl_->client);
  impl_->disconnect();
}

base::Result<std::unique_ptr<RecordStream>> PulseClient::record(RecordOptions options) {
  const PulseApi& pulse = impl_->pulse;
  Format format;
  // Without an explicit format, the source's own rate and channel count are used, found by
  // matching its name in sources().
  if (options.format) {
    format = *options.format;
  } else {
    auto list = sources();
    if (!list) return base::err(list.error());
    bool found = false;
    for (const auto& s : *list) {
      if (s.name == options.source) {
        format = {s.rate, s.channels};
        found = true;
      }
    }
    if (!found) return base::err("PulseAudio: no source named \"" + options.source + "\"");
  }
  // A zero rate or channel count cannot make a stream, and more than PA_CHANNELS_MAX fits neither
  // the channel map nor the uint8_t cast below.
  if (format.rate == 0 || format.channels == 0 || format.channels > PA_CHANNELS_MAX)
    return base::err("PulseAudio: unusable format");

  auto impl = std::make_unique<RecordStream::Impl>(impl_);
  impl->options = std::move(options);
  impl->format = format;

  Impl::Lock lock(*impl_);
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, format.rate, static_cast<uint8_t>(format.channels)};
  pa_channel_map map;
  pulse.pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
  impl->stream = pulse.pa_stream_new(impl_->context, impl->options.streamName.c_str(), &spec, &map);
  if (!impl->stream) return base::err("PulseAudio: " + impl_->lastError());
  auto* raw = impl.get();
  pulse.pa_stream_set_state_callback(
      impl->stream, [](pa_stream*, void* u) { static_cast<RecordStream::Impl*>(u)->onState(); }, raw);
  pulse.pa_stream_set_read_callback(
      impl->stream, [](pa_stream*, size_t, void* u) { static_cast<RecordStream::Impl*>(u)->onRead(); }, raw);
  pa_buffer_attr attr;
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
  // A length of -1 leaves that value to the server; only fragsize is set, in bytes: 480 fragment
  // frames of stereo float give 480 × 2 × 4 = 3840 bytes.
  attr.fragsize = impl->options.fragmentFrames * format.channels * static_cast<uint32_t>(sizeof(float));
  // ADJUST_LATENCY lets the server size its buffering from fragsize. DONT_MOVE keeps the stream
  // from following another device when its source goes away, so the stream ends instead and onEnd
  // is called.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
  if (pulse.pa_stream_connect_record(impl->stream, impl->options.source.c_str(), &attr, flags) < 0) {
    auto message = "PulseAudio: " + impl_->lastError();
    // disconnect clears the callbacks and releases the stream before the Impl is destroyed on
    // return.
    impl->disconnect();
    return base::err(message);
  }
  for (;;) {
    const auto state = pulse.pa_stream_get_state(impl->stream);
    if (state == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(state)) {
      auto message = "PulseAudio: " + impl_->lastError();
      impl->disconnect();
      return base::err(message);
    }
    pulse.pa_threaded_mainloop_wait(impl_->loop);
  }
  // On success the stream has already reached READY, so running() is true from the start.
  return std::unique_ptr<RecordStream>(new RecordStream(std::move(impl)));
}

}  // namespace platform::audio
