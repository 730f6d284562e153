// Stands in for a meeting application: one process that plays to the default
// sink and records from the default source at the same time, until killed.
// Tests copy it under a meeting application's executable name.
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <pulse/simple.h>

int main() {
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
