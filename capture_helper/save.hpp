#pragma once
// Turns the two finished spools into the WAV the application expects: one
// 16 kHz mono 16-bit file in which system audio and microphone are summed and,
// only when the sum would clip, divided by its peak. Optionally a stereo file
// (system left, microphone right) and per-source diagnosis files. Everything
// is streamed in chunks, so memory use does not grow with the meeting.
#include <array>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "capture_helper/constants.hpp"
#include "capture_helper/spool.hpp"

namespace audiotap {

enum class SaveOutcome { noData, saved, failed };

// Failures are std::system_error in the generic (POSIX) category carrying
// errno: EIO when a read or write returns 0 bytes, ENOENT when a spool with
// file samples has no path, EFBIG when the recording does not fit the WAV
// header's 32-bit sizes.
[[noreturn]] void throwPosix(int code);

// Reads samples by index across a spool's file part and memory part.
class SpooledAudioReader {
 public:
  explicit SpooledAudioReader(const SpooledAudio& audio);
  ~SpooledAudioReader();
  SpooledAudioReader(const SpooledAudioReader&) = delete;
  SpooledAudioReader& operator=(const SpooledAudioReader&) = delete;
  // Reads up to n samples from index `start`; returns how many.
  std::int64_t read(std::int64_t start, std::int64_t n, float* into);

 private:
  const SpooledAudio& audio_;
  int fd_ = -1;
};

// Writes a WAV whose header already carries the final frame count, so the
// file never needs patching.
class WAVStreamWriter {
 public:
  WAVStreamWriter(const std::string& path, int numChannels, std::int64_t frames, std::uint32_t sampleRate,
                  std::int64_t bufferSamples = kSpoolChunkSamples);
  ~WAVStreamWriter();
  WAVStreamWriter(const WAVStreamWriter&) = delete;
  WAVStreamWriter& operator=(const WAVStreamWriter&) = delete;

  void put(float x) {
    buf_[used_++] = toPCM16(x);
    if (used_ == buf_.size()) drain();
  }
  void close();
  // Removes the file this writer created when it is a regular file: a failed
  // save must not leave a full-length header over missing audio.
  void discard() noexcept;

  // x ≥ 1 and NaN give 32767; otherwise max(x, −1) × 32767 truncated toward
  // zero, so −1 gives −32767.
  static std::int16_t toPCM16(float x) {
    if (!(x < 1.0f)) return 32767;
    return static_cast<std::int16_t>((x < -1.0f ? -1.0f : x) * 32767.0f);
  }

 private:
  void drain();
  std::string path_;
  int fd_ = -1;
  std::vector<std::int16_t> buf_;
  std::size_t used_ = 0;
};

// The 44 header bytes (all integers little-endian).
std::array<std::uint8_t, 44> wavHeader(int numChannels, std::int64_t frames, std::uint32_t sampleRate);
// True when frames × channels × 2 + 36 fits the header's 32-bit size fields.
bool wavFits(int numChannels, std::int64_t frames);

// Largest absolute sample; nullopt for an empty source.
std::optional<float> spooledPeakAbs(const SpooledAudio& audio, std::int64_t chunk);

void writeSpooledMixedMonoWAV(const std::string& path, const SpooledAudio& system, const SpooledAudio& mic,
                              std::uint32_t sampleRate, std::int64_t chunk);
void writeSpooledStereoWAV(const std::string& path, const SpooledAudio& left, const SpooledAudio& right,
                           std::uint32_t sampleRate, std::int64_t chunk);
void writeSpooledMonoWAV(const std::string& path, const SpooledAudio& source, std::uint32_t sampleRate,
                         std::int64_t chunk);

SaveOutcome saveRecording(const std::string& outputPath, const SpooledAudio& sys, const SpooledAudio& mic,
                          bool stereo, bool debugSplit, std::int64_t chunk = kSpoolChunkSamples,
                          const LogFn& log = logToStderr);

// Finishes both spools, saves, then removes the spool files, or keeps them
// and says so when the WAV could not be written.
SaveOutcome finalizeRecording(const std::string& outputPath, SampleSpool& system, SampleSpool& mic, bool stereo,
                              bool debugSplit, std::int64_t chunk = kSpoolChunkSamples,
                              const LogFn& log = logToStderr);

// Where a failed save puts the samples a spool held only in memory: beside the
// spool, "x.sck-mic.f32" giving "x.sck-mic.memory.f32", same format, and
// continuing the spool file in time.
std::string memoryPartPath(const std::string& spoolPath);

// Error text embedded in the save lines.
std::string describeError(const std::exception& e);

}  // namespace audiotap
