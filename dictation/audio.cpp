/*
 * Turns raw 16-bit PCM into 1,280-byte chunks and passes each, with a loudness level, through
 * on_input to the context's deliver callback. The PCM comes from a PulseAudio record stream or
 * from a file read on a 40 ms timer. Both inputs use one Ctx that the Recorder owns. Teardown
 * clears its running flag first, so callbacks already in flight stop delivering before the input
 * is destroyed and the context is freed. The PulseAudio input has to be connected and then
 * started; open_pulse_input does both and returns the first error as the user's message.
 */
#include "dictation/audio.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/test_hooks.hpp"
#include "platform/audio/pulse_library.hpp"

namespace dictation::audio {

// Mean power over whole samples only: n counts byte pairs, so a trailing odd byte is skipped and a
// one-byte chunk yields 0.
float level_of(std::string_view chunk) {
  const std::size_t n = chunk.size() / 2;
  if (n == 0) return 0.0f;
  double sum = 0;
  const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.data());
  for (std::size_t i = 0; i < n; ++i) {
    // Builds the little-endian value unsigned first, then reinterprets it as signed, so the bytes
    // FF FF become -1.
    const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    // Scales to [-1, 1); -32768 maps to exactly -1, so a full-scale chunk has power 1.
    const double x = s / 32768.0;
    sum += x * x;
  }
  const double m = sum / static_cast<double>(n);
  // The 1e-12 keeps log10 finite for silence. Worked: a mean power of 0.001 is -30 dB, giving (-30
  // + 50) / 40 = 0.5; -50 dB gives 0 and -10 dB gives 1.
  const double level = (10.0 * std::log10(m + 1e-12) + 50.0) / 40.0;
  return static_cast<float>(std::clamp(level, 0.0, 1.0));
}

// Checks running before copying, so a stopped input delivers nothing. It then reads the flag again
// for its result, so a caller stops even if teardown began during the delivery.
bool on_input(Ctx& ctx, const void* data, std::size_t len) {
  if (len > 0 && ctx.running.load()) {
    // Copied because the source buffer belongs to the input and is reused once this returns.
    std::string chunk(static_cast<const char*>(data), len);
    const float level = level_of(chunk);
    ctx.deliver(std::move(chunk), level);
  }
  return ctx.running.load();
}

Recorder::Recorder(std::unique_ptr<Ctx> ctx, std::unique_ptr<Input> input)
    : ctx_(std::move(ctx)), input_(std::move(input)) {}

Recorder::~Recorder() {
  // Clears running before the input is destroyed, so callbacks still running see false and neither
  // deliver nor go on. The input goes before the context because its callbacks hold a reference to
  // that context.
  if (ctx_) ctx_->running.store(false);
  input_.reset();
  ctx_.reset();
}

int mic_permission() {
  const auto double_status = base::test_hooks::mic_auth();
  // No test value means the platform default: authorized.
  if (!double_status) return 3;
  const std::string& value = *double_status;
  if (value == "notDetermined") return 0;
  if (value == "restricted") return 1;
  if (value == "denied") return 2;
  if (value == "authorized") return 3;
  char* end = nullptr;
  // Otherwise the value must be a decimal number. Text that is not a number, is only partly
  // numeric, or is negative counts as not determined: "bogus" gives 0 and "7" is capped at 3.
  const long n = std::strtol(value.c_str(), &end, 10);
  // The empty test is needed because strtol leaves end on the terminating null for an empty
  // string, which would otherwise pass as 0.
  if (value.empty() || *end != '\0' || n < 0) return 0;
  return n > 3 ? 3 : static_cast<int>(n);
}

// ---- PulseAudio ----------------------------------------------------------------

namespace {

std::string open_failed(const char* call, int code) {
  return fmt::format("マイクを開けませんでした ({} {})", call, code);
}

std::string start_failed(const char* call, int code) {
  return fmt::format("録音を始められませんでした ({} {}・マイクの許可を確かめてください)", call, code);
}

// Owns a threaded main loop, a context and one record stream. connect() builds all three, start()
// installs the callbacks and connects the stream, and read() runs on the loop's thread.
class PulseInput final : public Input {
 public:
  PulseInput(const platform::audio::PulseApi& pulse, Ctx& ctx) : pulse_(pulse), ctx_(ctx) {}

  // Any member may still be null when connect or start failed partway, so each step checks its
  // own. Callbacks are detached under the loop lock before disconnecting, so no read or signal
  // reaches this object while it is being destroyed. The loop is stopped only after unlocking.
  ~PulseInput() override {
    if (loop_) {
      pulse_.pa_threaded_mainloop_lock(loop_);
      if (stream_) {
        pulse_.pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pulse_.pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pulse_.pa_stream_disconnect(stream_);
        pulse_.pa_stream_unref(stream_);
        stream_ = nullptr;
      }
      pulse_.pa_threaded_mainloop_unlock(loop_);
      pulse_.pa_threaded_mainloop_stop(loop_);
    }
    // The context is released once the loop thread has stopped, and the loop, whose API the
    // context was created on, is freed last.
    if (context_) {
      pulse_.pa_context_set_state_callback(context_, nullptr, nullptr);
      pulse_.pa_context_disconnect(context_);
      pulse_.pa_context_unref(context_);
    }
    if (loop_) pulse_.pa_threaded_mainloop_free(loop_);
  }

  // Connects to the server; the error is the user's message.
  base::Status<> connect() {
    loop_ = pulse_.pa_threaded_mainloop_new();
    if (!loop_) return base::err(open_failed("pa_threaded_mainloop_new", -PA_ERR_INTERNAL));
    pa_proplist* props = pulse_.pa_proplist_new();
    pulse_.pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Quellon");
    pulse_.pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, "phone");
    context_ = pulse_.pa_context_new_with_proplist(pulse_.pa_threaded_mainloop_get_api(loop_), "Quellon dictation", props);
    pulse_.pa_proplist_free(props);
    if (!context_) return base::err(open_failed("pa_context_new", -PA_ERR_INTERNAL));
    // Each context state change calls signal(), which wakes the wait in the loop below.
    pulse_.pa_context_set_state_callback(
        context_, [](pa_context*, void* u) { static_cast<PulseInput*>(u)->signal(); }, this);
    // With no autospawn, a missing server is reported as an error rather than started.
    if (int rc = pulse_.pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr); rc < 0)
      return base::err(open_failed("pa_context_connect", -pulse_.pa_context_errno(context_)));
    // Locked before the loop starts, so no state callback can signal between reading the state and
    // waiting; pa_threaded_mainloop_wait releases the lock while it sleeps.
    pulse_.pa_threaded_mainloop_lock(loop_);
    if (pulse_.pa_threaded_mainloop_start(loop_) < 0) {
      pulse_.pa_threaded_mainloop_unlock(loop_);
      return base::err(open_failed("pa_threaded_mainloop_start", -PA_ERR_INTERNAL));
    }
    // Waits until READY. Any failed or terminated state ends with the context's error code,
    // negated.
    for (;;) {
      const auto state = pulse_.pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        const int code = -pulse_.pa_context_errno(context_);
        pulse_.pa_threaded_mainloop_unlock(loop_);
        return base::err(open_failed("pa_context_connect", code));
      }
      pulse_.pa_threaded_mainloop_wait(loop_);
    }
    // One channel of signed 16-bit little-endian samples at 16 kHz: 40 ms is 16000 × 0.04 × 2 =
    // 1,280 bytes, matching kChunkBytes.
    const pa_sample_spec spec{PA_SAMPLE_S16LE, kSampleRate, 1};
    stream_ = pulse_.pa_stream_new(context_, "dictation", &spec, nullptr);
    if (!stream_) {
      const int code = -pulse_.pa_context_errno(context_);
      pulse_.pa_threaded_mainloop_unlock(loop_);
      return base::err(open_failed("pa_stream_new", code));
    }
    pulse_.pa_threaded_mainloop_unlock(loop_);
    return base::ok_status();
  }

  // Starts recording from the default source and waits until it runs.
  base::Status<> start() {
    // Relies on a successful connect(): loop_, stream_ and context_ are used without checks.
    pulse_.pa_threaded_mainloop_lock(loop_);
    pulse_.pa_stream_set_state_callback(
        stream_, [](pa_stream*, void* u) { static_cast<PulseInput*>(u)->signal(); },
        this);
    pulse_.pa_stream_set_read_callback(
        stream_, [](pa_stream*, size_t, void* u) { static_cast<PulseInput*>(u)->read(); }, this);
    pa_buffer_attr attr;
    // -1 leaves each field to the server. Only fragsize is set, so with ADJUST_LATENCY the server
    // aims to hand over fragments of one chunk.
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = kChunkBytes;
    int rc = pulse_.pa_stream_connect_record(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY);
    if (rc < 0) {
      const int code = -pulse_.pa_context_errno(context_);
      pulse_.pa_threaded_mainloop_unlock(loop_);
      return base::err(start_failed("pa_stream_connect_record", code));
    }
    // The same wait as in connect(): stream state changes signal the loop until the stream is
    // READY or has failed.
    for (;;) {
      const auto state = pulse_.pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) {
        const int code = -pulse_.pa_context_errno(context_);
        pulse_.pa_threaded_mainloop_unlock(loop_);
        return base::err(start_failed("pa_stream_connect_record", code));
      }
      pulse_.pa_threaded_mainloop_wait(loop_);
    }
    pulse_.pa_threaded_mainloop_unlock(loop_);
    return base::ok_status();
  }

 private:
  // On the client's event thread: whole 1,280-byte chunks, as the server
  // hands over fragments of its own size.
  void read() {
    const void* data = nullptr;
    size_t bytes = 0;
    // Drains everything readable within one callback.
    while (pulse_.pa_stream_readable_size(stream_) > 0) {
      // A peek failure or an empty peek stops the draining for this callback.
      if (pulse_.pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) return;
      // A null pointer with a nonzero size is a hole in the stream: it is dropped without adding
      // bytes.
      if (data) carry_.insert(carry_.end(), static_cast<const char*>(data), static_cast<const char*>(data) + bytes);
      pulse_.pa_stream_drop(stream_);
      std::size_t at = 0;
      // Cuts whole chunks from the front of carry_ and keeps the remainder for the next fragment.
      // For example, 3,000 carried bytes give two chunks and leave 440.
      while (carry_.size() - at >= kChunkBytes) {
        on_input(ctx_, carry_.data() + at, kChunkBytes);
        at += kChunkBytes;
      }
      // Removes only the bytes just delivered; the partial chunk stays at the front.
      carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }

  // Wakes whoever waits on the event loop.
  void signal() { pulse_.pa_threaded_mainloop_signal(loop_, 0); }

  const platform::audio::PulseApi& pulse_;
  Ctx& ctx_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::vector<char> carry_;
};

// ---- a file or FIFO in real time --------------------------------------------

class FileInput final : public Input {
 public:
  // Starts the reader thread at once. The descriptor was opened non-blocking, so each read returns
  // at once with whatever is there.
  FileInput(int fd, Ctx& ctx) : fd_(fd), ctx_(ctx) {
    thread_ = std::thread([this] { run(); });
  }
  // stop_ is set under the mutex before notifying, so the thread cannot miss the wake between its
  // check and its wait. Joining before the close keeps the descriptor valid for a read in
  // progress.
  ~FileInput() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
    ::close(fd_);
  }

 private:
  void run() {
    using namespace std::chrono_literals;
    std::vector<char> buffer(kChunkBytes);
    // Ticks on an absolute schedule: adding 40 ms to next rather than to now keeps the average
    // pace at one chunk per 40 ms even when a tick runs late.
    auto next = std::chrono::steady_clock::now() + 40ms;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        // wait_until returns true only once stop_ is set; a plain timeout goes on to read.
        if (wake_.wait_until(lock, next, [&] { return stop_; })) return;
      }
      next += 40ms;
      // What is there now, up to one chunk; a FIFO without a writer or a
      // file at its end gives nothing, like a microphone that went quiet.
      std::size_t got = 0;
      while (got < buffer.size()) {
        const ssize_t n = ::read(fd_, buffer.data() + got, buffer.size() - got);
        if (n > 0) {
          got += static_cast<std::size_t>(n);
          continue;
        }
        // An interrupted read is retried. EAGAIN, end of file and other errors end this tick's
        // reading.
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      // A short read is delivered as it is, such as 100 bytes at the file's end. Nothing read
      // means nothing is delivered and the next tick tries again; on_input returning false ends
      // the thread.
      if (got > 0 && !on_input(ctx_, buffer.data(), got)) return;
    }
  }

  int fd_;
  Ctx& ctx_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<Input>> open_pulse_input(Ctx& ctx) {
  auto library = platform::audio::pulse_library();
  // The loader's own detail is only logged; the user's message names the library file.
  if (!library) {
    base::log::warn("[dictation] microphone: " + library.error());
    return base::err(fmt::format("マイクを開けませんでした ({})", platform::audio::pulse_library_file));
  }
  // If connect or start fails, input is destroyed on return, and its destructor releases whatever
  // connect had built.
  auto input = std::make_unique<PulseInput>(**library, ctx);
  if (auto ok = input->connect(); !ok) return base::err(ok.error());
  if (auto ok = input->start(); !ok) return base::err(ok.error());
  return std::unique_ptr<Input>(std::move(input));
}

base::Result<std::unique_ptr<Input>> open_file_input(const std::filesystem::path& path, Ctx& ctx) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from blocking and makes later reads
  // non-blocking; O_CLOEXEC keeps the descriptor from child processes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // The code is the negated errno, e.g. -2 for a missing file.
  if (fd < 0) return base::err(open_failed("open", -errno));
  return std::unique_ptr<Input>(std::make_unique<FileInput>(fd, ctx));
}

OpenInput default_input() {
  return [](Ctx& ctx) -> base::Result<std::unique_ptr<Input>> {
    // The test hook is read on each open rather than once when the opener is made.
    if (auto file = base::test_hooks::dictation_mic_file()) return open_file_input(*file, ctx);
    return open_pulse_input(ctx);
  };
}

}  // namespace dictation::audio
