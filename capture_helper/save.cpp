/*
 * Writes the system and microphone spools of 16 kHz mono float samples as a 16-bit PCM WAV, then
 * keeps or deletes the raw spool data depending on the result. SpooledAudioReader reads a spool
 * whose first fileCount samples are in a file and whose remaining samples are in memory. ChunkWalk
 * runs two readers side by side chunk by chunk and pads the shorter with zeros. The writer
 * functions stream those chunks into a WAVStreamWriter inside withWriter, which removes the
 * partial file on any error, and a peak pass runs first when scaling may be needed. saveRecording
 * tries stereo and falls back to a mixed mono file; finalizeRecording then deletes the spool files
 * after a save or when there is no data, and keeps them with a dump of the memory part after a
 * failure.
 */
#include "capture_helper/save.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.hpp"

namespace audiotap {

// Wraps an errno value so describeError can turn it back into errno text.
void throwPosix(int code) { throw std::system_error(code, std::generic_category()); }

std::string describeError(const std::exception& e) {
  // System errors are described from their errno value; other exceptions use what().
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) return base::fs::errno_text(se->code().value());
  return e.what();
}

// ---- reading spools ----

SpooledAudioReader::SpooledAudioReader(const SpooledAudio& audio) : audio_(audio) {
  // A spool with nothing in a file opens nothing, and read then uses only memory.
  if (audio.fileCount < 1) return;
  // Samples are said to be in a file, but the spool has no path for it.
  if (!audio.path) throwPosix(ENOENT);
  fd_ = ::open(audio.path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throwPosix(errno);
}

SpooledAudioReader::~SpooledAudioReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::int64_t SpooledAudioReader::read(std::int64_t start, std::int64_t n, float* into) {
  // Clamps to the samples that exist. Example: count 100, start 90, n 32 reads 10; a start past
  // the end reads 0.
  const std::int64_t count = std::max<std::int64_t>(0, std::min(n, audio_.count() - start));
  std::int64_t pos = start;
  const std::int64_t end = start + count;
  auto* out = reinterpret_cast<char*>(into);
  // File part: positioned reads until complete.
  const std::int64_t fileEnd = std::min(end, audio_.fileCount);
  while (pos < fileEnd) {
    const auto want = static_cast<std::size_t>((fileEnd - pos) * 4);
    std::size_t got = 0;
    // pread may return less than asked, so it loops. EINTR is retried, and a zero-length read
    // means the file is shorter than fileCount, which is reported as EIO.
    while (got < want) {
      const ssize_t r = ::pread(fd_, out + got, want - got, static_cast<off_t>(pos * 4 + static_cast<std::int64_t>(got)));
      if (r < 0) {
        if (errno == EINTR) continue;
        throwPosix(errno);
      }
      if (r == 0) throwPosix(EIO);
      got += static_cast<std::size_t>(r);
    }
    // The outer loop runs at most once, because pos jumps straight to fileEnd.
    out += want;
    pos = fileEnd;
  }
  // Memory part.
  if (pos < end) {
    const auto& mem = *audio_.memory;
    // Memory holds the samples after the file part. Example: fileCount 1000 and pos 1200 read
    // memory[200].
    std::memcpy(out, mem.data() + (pos - audio_.fileCount), static_cast<std::size_t>(end - pos) * 4);
  }
  return count;
}

// ---- the WAV file ----

namespace {
void putLE(std::uint8_t* p, std::uint32_t v, int bytes) {
  // Little-endian, lowest byte first.
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
}  // namespace

bool wavFits(int numChannels, std::int64_t frames) {
  // The RIFF size field is 32 bits and holds 36 plus 2 bytes per sample. For mono, that allows at
  // most 2147483629 frames, about 37 hours at 16 kHz.
  return frames >= 0 && frames * numChannels * 2 + 36 <= 0xFFFFFFFFLL;
}

std::array<std::uint8_t, 44> wavHeader(int numChannels, std::int64_t frames, std::uint32_t sampleRate) {
  std::array<std::uint8_t, 44> h{};
  const auto channels = static_cast<std::uint32_t>(numChannels);
  // The frame count has to be known up front, because the header is written once and nothing here
  // rewrites it. Example: mono at 16 kHz gives a byte rate of 32000 and a block align of 2.
  const auto dataSize = static_cast<std::uint32_t>(frames * numChannels * 2);
  std::memcpy(&h[0], "RIFF", 4);
  putLE(&h[4], 36 + dataSize, 4);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  putLE(&h[16], 16, 4);
  putLE(&h[20], 1, 2);
  putLE(&h[22], channels, 2);
  putLE(&h[24], sampleRate, 4);
  putLE(&h[28], sampleRate * channels * 2, 4);
  putLE(&h[32], channels * 2, 2);
  putLE(&h[34], 16, 2);
  std::memcpy(&h[36], "data", 4);
  putLE(&h[40], dataSize, 4);
  return h;
}

WAVStreamWriter::WAVStreamWriter(const std::string& path, int numChannels, std::int64_t frames,
                                 std::uint32_t sampleRate, std::int64_t bufferSamples)
    : path_(path), buf_(static_cast<std::size_t>(std::max<std::int64_t>(bufferSamples, 1)), 0) {
  // Refused before the file is touched: a wrapped size field would lie.
  if (!wavFits(numChannels, frames)) throwPosix(EFBIG);
  // Only the user may read a recording of their meetings.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd_ < 0) throwPosix(errno);
  const auto header = wavHeader(numChannels, frames, sampleRate);
  if (posixWriteFully(fd_, header.data(), header.size()) != static_cast<std::int64_t>(header.size())) {
    // errno is saved before close, which could overwrite it.
    const int e = errno;
    ::close(fd_);
    fd_ = -1;
    throwPosix(e);
  }
}

WAVStreamWriter::~WAVStreamWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void WAVStreamWriter::drain() {
  if (used_ == 0) return;
  // Two bytes per buffered sample.
  const auto bytes = used_ * 2;
  if (posixWriteFully(fd_, buf_.data(), bytes) != static_cast<std::int64_t>(bytes)) throwPosix(errno);
  used_ = 0;
}

void WAVStreamWriter::close() {
  drain();
  const int fd = fd_;
  // fd_ is cleared before close, so even a failed close is never repeated by the destructor.
  fd_ = -1;
  if (::close(fd) != 0) throwPosix(errno);
}

void WAVStreamWriter::discard() noexcept {
  // Errors from close and unlink are ignored, which keeps this usable in cleanup paths.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  struct stat st;
  // Only a regular file: never unlink a device or anything we did not make.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path_.c_str());
}

// ---- writers ----

namespace {

// Walks two sources chunk by chunk; each chunk is zero beyond what a source
// holds.
class ChunkWalk {
 public:
  // The walk covers the longer source, and the chunk size is at least 1.
  ChunkWalk(const SpooledAudio& a, const SpooledAudio& b, std::int64_t chunk)
      : ra_(a), rb_(b), chunk_(std::max<std::int64_t>(chunk, 1)),
        frames_(std::max(a.count(), b.count())),
        bufA_(static_cast<std::size_t>(chunk_)), bufB_(static_cast<std::size_t>(chunk_)) {}

  // Calls fn(a, b, n) for each chunk.
  template <class Fn>
  void run(Fn&& fn) {
    for (std::int64_t start = 0; start < frames_; start += chunk_) {
      const auto n = std::min(chunk_, frames_ - start);
      fill(ra_, start, n, bufA_);
      fill(rb_, start, n, bufB_);
      fn(bufA_.data(), bufB_.data(), static_cast<std::size_t>(n));
    }
  }
  std::int64_t frames() const { return frames_; }

 private:
  static void fill(SpooledAudioReader& r, std::int64_t start, std::int64_t n, std::vector<float>& buf) {
    const auto got = r.read(start, n, buf.data());
    // Fills with zeros where the reader returned fewer samples, which happens past that source's
    // end.
    std::fill(buf.begin() + got, buf.begin() + n, 0.0f);
  }
  // Each reader holds its own file descriptor for as long as the walk exists.
  SpooledAudioReader ra_, rb_;
  std::int64_t chunk_, frames_;
  std::vector<float> bufA_, bufB_;
};

// Runs `body` with a fresh writer; a failure removes the partial file.
template <class Body>
void withWriter(const std::string& path, int channels, std::int64_t frames, std::uint32_t rate,
                std::int64_t bufferSamples, Body&& body) {
  // The writer is constructed outside the try, so if construction throws there is nothing to
  // discard.
  WAVStreamWriter writer(path, channels, frames, rate, bufferSamples);
  try {
    body(writer);
    // close is inside the try, so a failed final flush or close also deletes the file.
    writer.close();
  } catch (...) {
    writer.discard();
    throw;
  }
}

void checkFits(int channels, std::int64_t frames) {
  if (!wavFits(channels, frames)) throwPosix(EFBIG);
}

}  // namespace

std::optional<float> spooledPeakAbs(const SpooledAudio& audio, std::int64_t chunk) {
  // An empty spool gives nullopt, and callers then never scale it. The second source is walked
  // only to satisfy ChunkWalk, and its buffer is ignored.
  if (audio.count() < 1) return std::nullopt;
  SpooledAudio none;
  ChunkWalk walk(audio, none, chunk);
  float peak = 0;
  walk.run([&](const float* a, const float*, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(a[i]));
  });
  return peak;
}

void writeSpooledMixedMonoWAV(const std::string& path, const SpooledAudio& system, const SpooledAudio& mic,
                              std::uint32_t sampleRate, std::int64_t chunk) {
  const auto frames = std::max(system.count(), mic.count());
  checkFits(1, frames);
  // Two passes: the first finds the peak of the sum and the second writes. Example: system 0.8
  // plus mic 0.6 peaks at 1.4, so every mixed sample is divided by 1.4. A peak of 1.0 or less
  // leaves samples unscaled.
  float peak = 0;
  bool seen = false;
  {
    ChunkWalk walk(system, mic, chunk);
    walk.run([&](const float* s, const float* m, std::size_t n) {
      seen = true;
      for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(s[i] + m[i]));
    });
  }
  const bool scale = seen && peak > 1.0f;
  ChunkWalk walk(system, mic, chunk);
  // One output sample per frame, so the buffer holds one chunk; stereo uses two chunks because it
  // writes two samples per frame.
  withWriter(path, 1, frames, sampleRate, chunk, [&](WAVStreamWriter& w) {
    walk.run([&](const float* s, const float* m, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        float v = s[i] + m[i];
        if (scale) v = v / peak;
        w.put(v);
      }
    });
  });
}

void writeSpooledStereoWAV(const std::string& path, const SpooledAudio& left, const SpooledAudio& right,
                           std::uint32_t sampleRate, std::int64_t chunk) {
  const auto frames = std::max(left.count(), right.count());
  checkFits(2, frames);
  // Each channel is scaled on its own, and only when its own peak is above 1. Each peak costs a
  // full read of that spool.
  const auto leftPeak = spooledPeakAbs(left, chunk);
  const auto rightPeak = spooledPeakAbs(right, chunk);
  const bool scaleL = leftPeak && *leftPeak > 1.0f;
  const bool scaleR = rightPeak && *rightPeak > 1.0f;
  ChunkWalk walk(left, right, chunk);
  withWriter(path, 2, frames, sampleRate, 2 * chunk, [&](WAVStreamWriter& w) {
    walk.run([&](const float* l, const float* r, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) {
        // Samples are interleaved, left then right, for every frame.
        w.put(scaleL ? l[i] / *leftPeak : l[i]);
        w.put(scaleR ? r[i] / *rightPeak : r[i]);
      }
    });
  });
}

void writeSpooledMonoWAV(const std::string& path, const SpooledAudio& source, std::uint32_t sampleRate,
                         std::int64_t chunk) {
  // Written as is, with no peak pass and no scaling.
  checkFits(1, source.count());
  SpooledAudio none;
  ChunkWalk walk(source, none, chunk);
  withWriter(path, 1, source.count(), sampleRate, chunk, [&](WAVStreamWriter& w) {
    walk.run([&](const float* s, const float*, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) w.put(s[i]);
    });
  });
}

// ---- the save ----

namespace {

std::string summary(const std::string& outputPath, const SpooledAudio& sys, const SpooledAudio& mic,
                    std::int64_t frames, const char* tail) {
  // The duration assumes 16 kHz and is truncated to whole seconds. Example: 1,000,000 frames is 62
  // s, shown as 01:02.
  const auto seconds = static_cast<std::int64_t>(static_cast<double>(frames) / 16000.0);
  char mmss[64];
  std::snprintf(mmss, sizeof mmss, "%02lld:%02lld", static_cast<long long>(seconds / 60),
                static_cast<long long>(seconds % 60));
  return "録音時間: " + std::string(mmss) + "\n" + "システム: " + std::to_string(sys.count()) +
         " samples / マイク: " + std::to_string(mic.count()) + tail + "保存完了: " + outputPath + "\n";
}

}  // namespace

SaveOutcome saveRecording(const std::string& outputPath, const SpooledAudio& sys, const SpooledAudio& mic,
                          bool stereo, bool debugSplit, std::int64_t chunk, const LogFn& log) {
  const auto frames = std::max(sys.count(), mic.count());
  // No samples in either spool means no file is written.
  if (frames < 1) {
    log("音声データがありません。\n");
    return SaveOutcome::noData;
  }
  // Failures of the debug files are ignored, and the log line is written either way.
  if (debugSplit) {
    const auto stem = removePathExtension(outputPath);
    try {
      writeSpooledMonoWAV(stem + ".sys.wav", sys, 16000, chunk);
    } catch (const std::exception&) {
    }
    try {
      writeSpooledMonoWAV(stem + ".mic.wav", mic, 16000, chunk);
    } catch (const std::exception&) {
    }
    log("[debug-split] system/mic を別 WAV に保存: " + stem + ".sys.wav / .mic.wav\n");
  }
  if (stereo) {
    try {
      writeSpooledStereoWAV(outputPath, sys, mic, 16000, chunk);
      log(summary(outputPath, sys, mic, frames, " samples (2ch: L=system R=mic)\n"));
      return SaveOutcome::saved;
    } catch (const std::exception& e) {
      // withWriter has already removed any partial stereo file before the mono write reuses the
      // path.
      log("2ch の保存に失敗したので mono で保存します: " + describeError(e) + "\n");
    }
  }
  try {
    writeSpooledMixedMonoWAV(outputPath, sys, mic, 16000, chunk);
  } catch (const std::exception& e) {
    log("保存エラー: " + describeError(e) + "\n");
    return SaveOutcome::failed;
  }
  log(summary(outputPath, sys, mic, frames, " samples\n"));
  return SaveOutcome::saved;
}

std::string memoryPartPath(const std::string& spoolPath) {
  const std::string ext = ".f32";
  // Example: a.f32 becomes a.memory.f32, while a.raw becomes a.raw.memory.f32. A path that is only
  // .f32 is not shortened.
  if (spoolPath.size() > ext.size() && spoolPath.compare(spoolPath.size() - ext.size(), ext.size(), ext) == 0)
    return spoolPath.substr(0, spoolPath.size() - ext.size()) + ".memory.f32";
  return spoolPath + ".memory.f32";
}

namespace {

// Writes the samples a spool could only hold in memory to a file beside it,
// so that nothing recorded is lost when the WAV could not be written.
void keepMemoryPart(const std::string& label, const SpooledAudio& audio, const LogFn& log) {
  const auto n = audio.memoryCount();
  // Uses the spool's actual file path, or the requested one if no file was made; with neither,
  // nothing is written.
  const auto& beside = audio.path ? audio.path : audio.requestedPath;
  if (n < 1 || !beside) return;
  const auto target = memoryPartPath(*beside);
  const auto bytes = static_cast<std::size_t>(n) * 4;
  int error = 0;
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno;
  } else {
    if (posixWriteFully(fd, audio.memory->data(), bytes) != static_cast<std::int64_t>(bytes)) error = errno;
    // A close error is recorded only when the write succeeded, so the first errno is the one
    // reported, and any error removes the partial target.
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) ::unlink(target.c_str());
  }
  if (error == 0) {
    log("SCK_SPOOL_MEMORY_KEPT: メモリに貯めていた録音の生データをファイルに書き出しました (" + label + "): " + target +
        " (float32・16kHz・mono・" + std::to_string(n) + " サンプル・" +
        (audio.path ? *audio.path + " の続き" : std::string("録音の最初から")) + ")\n");
  } else {
    log("⚠️  メモリに貯めていた録音の生データを書き出せませんでした (" + label + "): " + target + " (errno " +
        std::to_string(error) + ")\n");
  }
}

}  // namespace

SaveOutcome finalizeRecording(const std::string& outputPath, SampleSpool& system, SampleSpool& mic, bool stereo,
                              bool debugSplit, std::int64_t chunk, const LogFn& log) {
  // Both spools are finished before the save reads them.
  const auto sys = system.finish();
  const auto micAudio = mic.finish();
  const auto outcome = saveRecording(outputPath, sys, micAudio, stereo, debugSplit, chunk, log);
  const std::pair<const char*, const SpooledAudio*> spools[] = {{"system", &sys}, {"mic", &micAudio}};
  for (const auto& [label, audio] : spools) {
    // After a failure, the spool file and the in-memory samples are kept; after a save or when
    // there is no data, the spool file is deleted.
    if (outcome == SaveOutcome::failed) {
      if (audio->path) {
        std::string extra;
        if (audio->memoryCount() > 0)
          extra = "・ファイルに書けなかった " + std::to_string(audio->memoryCount()) + " サンプルは含まない";
        log("SCK_SPOOL_KEPT: 録音の生データを残しました (" + std::string(label) + "): " + *audio->path +
            " (float32・16kHz・mono・" + std::to_string(audio->fileCount) + " サンプル" + extra + ")\n");
      }
      keepMemoryPart(label, *audio, log);
      continue;
    }
    if (!audio->path) continue;
    // A file that is already gone (ENOENT) is not reported.
    if (::unlink(audio->path->c_str()) != 0) {
      const int error = errno;
      if (error != ENOENT)
        log("⚠️  一時ファイルを消せませんでした: " + *audio->path + " (errno " + std::to_string(error) + ")\n");
    }
  }
  return outcome;
}

}  // namespace audiotap
