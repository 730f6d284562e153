/*
 * Plays short built-in sounds. A name selects a WAV image linked into the binary, its data chunk
 * is copied with every 16-bit sample scaled by the volume, and the PCM is written to the sound
 * server in a blocking runtime job. scaled_pcm walks the RIFF chunks and yields nothing for
 * malformed input, and play then does nothing.
 */
#include "dictation/sounds.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/log.hpp"
#include "base/runtime.hpp"
#include "platform/audio/pulse_library.hpp"

// Made by the build from dictation/sounds/*.wav.
namespace dictation::sounds::embedded {
extern const unsigned char start_wav[];
extern const unsigned long start_wav_size;
extern const unsigned char stop_wav[];
extern const unsigned long stop_wav_size;
extern const unsigned char cancel_wav[];
extern const unsigned long cancel_wav_size;
extern const unsigned char error_wav[];
extern const unsigned long error_wav_size;
}  // namespace dictation::sounds::embedded

namespace dictation::sounds {

namespace {

std::string_view view(const unsigned char* data, unsigned long size) {
  return {reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)};
}

// Little-endian 32-bit read; the caller keeps at + 4 within the string.
std::uint32_t le32(std::string_view s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

class PulseSink : public SoundSink {
 public:
  void play(const std::string& name, double volume) override {
    // An unknown name gives an empty view and no job.
    const auto bytes = wav(name);
    if (bytes.empty()) return;
    std::string pcm = scaled_pcm(bytes, volume);
    if (pcm.empty()) return;
    // The PCM is moved into the job, so play returns at once.
    base::runtime().spawn_blocking([pcm = std::move(pcm)] {
      // A sound is a courtesy: without the sound server's library the take
      // goes on in silence, and the log says which library was missing.
      auto simple = platform::audio::pulse_simple_library();
      if (!simple) {
        base::log::warn("[dictation] sound: " + simple.error());
        return;
      }
      const platform::audio::PulseSimpleApi& pulse_simple = simple->simple;
      const platform::audio::PulseApi& pulse = simple->pulse;
      // The sample format is fixed here rather than read from the file's fmt chunk.
      pa_sample_spec spec{PA_SAMPLE_S16LE, 44100, 1};
      int error = 0;
      pa_simple* s = pulse_simple.pa_simple_new(nullptr, "Quellon", PA_STREAM_PLAYBACK, nullptr, "dictation", &spec,
                                                nullptr, nullptr, &error);
      if (!s) {
        base::log::debug(std::string("[dictation] sound: ") + pulse.pa_strerror(error));
        return;
      }
      // Draining waits only after a successful write; the stream is freed either way.
      if (pulse_simple.pa_simple_write(s, pcm.data(), pcm.size(), &error) == 0)
        pulse_simple.pa_simple_drain(s, &error);
      pulse_simple.pa_simple_free(s);
    });
  }
};

}  // namespace

std::string_view wav(std::string_view name) {
  using namespace embedded;
  if (name == "start") return view(start_wav, start_wav_size);
  if (name == "stop") return view(stop_wav, stop_wav_size);
  if (name == "cancel") return view(cancel_wav, cancel_wav_size);
  if (name == error_sound) return view(error_wav, error_wav_size);
  return {};
}

// The error sound is not counted among these.
bool builtin(std::string_view name) { return name == "start" || name == "stop" || name == "cancel"; }

std::string scaled_pcm(std::string_view w, double volume) {
  // RIFF header, then chunks; ours have "fmt " then "data".
  if (w.size() < 12 || w.substr(0, 4) != "RIFF" || w.substr(8, 4) != "WAVE") return {};
  std::size_t at = 12;
  while (at + 8 <= w.size()) {
    const auto id = w.substr(at, 4);
    const std::size_t size = le32(w, at + 4);
    // A chunk claiming more bytes than remain gives empty PCM.
    if (at + 8 + size > w.size()) return {};
    if (id == "data") {
      // An odd size is rounded down to whole samples: 1001 bytes give 1000.
      std::string out(w.substr(at + 8, size & ~std::size_t{1}));
      // Out-of-range volumes are clamped: 1.5 plays at full level, and -0.2 gives silence.
      const double v = std::clamp(volume, 0.0, 1.0);
      for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
        std::int16_t sample;
        std::memcpy(&sample, out.data() + i, 2);
        // lround rounds halves away from zero: 1001 at 0.5 becomes 501.
        sample = static_cast<std::int16_t>(std::lround(sample * v));
        std::memcpy(out.data() + i, &sample, 2);
      }
      return out;
    }
    // Chunks are padded to even sizes, so a 5-byte chunk advances 8 + 5 + 1 bytes.
    at += 8 + size + (size & 1);
  }
  return {};
}

std::shared_ptr<SoundSink> pulse_sink() { return std::make_shared<PulseSink>(); }

}  // namespace dictation::sounds
