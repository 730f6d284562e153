#pragma once
// Dictation's sounds: three of our own for a take's start, stop and cancel,
// and a fourth for errors (asked for by the name "Funk"). They are WAV files
// (16-bit PCM, mono, 44,100 Hz) built into the program and played through
// PulseAudio; tests hear what was played through a sink that only records
// (dictation/sounds_test_support.hpp).
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dictation::sounds {

inline constexpr double builtin_volume = 0.4;
inline constexpr double named_volume = 0.3;
// The name under which the error sound is asked for.
inline constexpr const char* error_sound = "Funk";

// The bytes of the sound of that name ("start", "stop", "cancel" or "Funk");
// empty for any other name.
std::string_view wav(std::string_view name);
bool builtin(std::string_view name);

class SoundSink {
 public:
  virtual ~SoundSink() = default;
  // Starts playing and returns at once; an unknown name plays nothing.
  virtual void play(const std::string& name, double volume) = 0;
};

// Plays on the default PulseAudio sink, each sound on a worker of its own.
std::shared_ptr<SoundSink> pulse_sink();

// The PCM samples of a WAV file of ours scaled by `volume` (data chunk only);
// empty when the bytes are not such a file.
std::string scaled_pcm(std::string_view wav, double volume);

}  // namespace dictation::sounds
