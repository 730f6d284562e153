// Stands in for a meeting application: one process that plays to the default
// sink and records from the default source at the same time, until killed.
// With --paused-microphone it only holds a record stream that stays corked,
// as an application whose microphone is paused. Tests copy it under a
// meeting application's executable name.
#include <atomic>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

namespace {

int paused_microphone() {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "meeting");
  if (!context || pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 1;
  pa_stream* stream = nullptr;
  for (;;) {
    if (pa_mainloop_iterate(loop, 1, nullptr) < 0) return 1;
    const auto state = pa_context_get_state(context);
    if (!PA_CONTEXT_IS_GOOD(state)) {
      std::fprintf(stderr, "cannot connect\n");
      return 1;
    }
    if (state == PA_CONTEXT_READY && !stream) {
      const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
      stream = pa_stream_new(context, "call microphone", &spec, nullptr);
      if (!stream || pa_stream_connect_record(stream, nullptr, nullptr, PA_STREAM_START_CORKED) < 0) {
        std::fprintf(stderr, "cannot open the record stream\n");
        return 1;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--paused-microphone") return paused_microphone();
  const pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
  int error = 0;
  pa_simple* play = pa_simple_new(nullptr, "meeting", PA_STREAM_PLAYBACK, nullptr, "call audio", &spec, nullptr,
                                  nullptr, &error);
  pa_simple* rec = pa_simple_new(nullptr, "meeting", PA_STREAM_RECORD, nullptr, "call microphone", &spec, nullptr,
                                 nullptr, &error);
  if (!play || !rec) {
    std::fprintf(stderr, "cannot open streams: %d\n", error);
    return 1;
  }
  std::printf("streams open\n");
  std::fflush(stdout);
  std::thread reader([rec] {
    std::vector<char> buf(640);
    while (pa_simple_read(rec, buf.data(), buf.size(), nullptr) >= 0) {
    }
  });
  std::vector<char> silence(640, 0);  // 20 ms
  while (pa_simple_write(play, silence.data(), silence.size(), nullptr) >= 0) {
  }
  reader.join();
  return 0;
}
