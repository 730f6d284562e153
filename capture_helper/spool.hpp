#pragma once
// One source's 16 kHz mono float samples during a recording. Producers append
// to a pending buffer under a short lock; the session's tick (and a size
// threshold) store pending samples to a headerless little-endian float32 file,
// so hours of audio never sit in memory and a crash leaves the audio behind.
// When the file cannot be created or written, or the disk runs low, the spool
// keeps the rest of the recording in memory.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture_helper/constants.hpp"

namespace audiotap {

// The two file-system functions a spool uses, replaceable in tests.
struct SpoolIO {
  // Writes the bytes; returns how many were written (errno tells why when
  // fewer).
  std::function<std::int64_t(int fd, const void* bytes, std::size_t n)> write;
  // Free space available to the user on the file's volume; nullopt when
  // unknown.
  std::function<std::optional<std::int64_t>(int fd)> freeBytes;

  static SpoolIO posix();
};

// Loops on write(2) until everything is written; EINTR is retried, a write of
// 0 bytes sets errno to EIO and stops, any other error stops. Returns the
// total written.
std::int64_t posixWriteFully(int fd, const void* bytes, std::size_t n);
// fstatfs(2): blocks available to unprivileged users × block size.
std::optional<std::int64_t> posixFreeBytes(int fd);

// What a finished spool holds: the file's `fileCount` samples followed by
// `memory`.
struct SpooledAudio {
  std::optional<std::string> path;  // the file actually created
  std::int64_t fileCount = 0;
  std::shared_ptr<const std::vector<float>> memory = std::make_shared<std::vector<float>>();
  // Where the file was to be created (also when it never was); a failed save
  // writes the memory part beside it.
  std::optional<std::string> requestedPath;

  std::int64_t memoryCount() const { return memory ? static_cast<std::int64_t>(memory->size()) : 0; }
  std::int64_t count() const { return fileCount + memoryCount(); }
};

class SampleSpool {
 public:
  SampleSpool(std::string label, std::optional<std::string> path, std::int64_t tailCapacity,
              SpoolIO io = SpoolIO::posix(), LogFn log = logToStderr);
  ~SampleSpool();
  SampleSpool(const SampleSpool&) = delete;
  SampleSpool& operator=(const SampleSpool&) = delete;

  const std::string& label() const { return label_; }

  // Any thread. Ignored when empty or after `finish`.
  void append(std::span<const float> samples);
  // Stores everything pending.
  void flush();
  // The last `maxSamples` samples of the rolling tail.
  std::vector<float> snapshotTail(std::int64_t maxSamples) const;
  // Stops taking samples, stores the rest, closes the file. A second call
  // returns the same result and does nothing else.
  SpooledAudio finish();

 private:
  void takeAndStore();
  void store(std::vector<float>& batch);  // ioLock_ held, lock_ not held
  void switchToMemory(const std::string& reason);
  void spill(const float* from, std::size_t n);

  const std::string label_;
  const std::optional<std::string> requestedPath_;
  const SpoolIO io_;
  const LogFn log_;
  const std::int64_t tailCapacity_;

  mutable std::mutex lock_;  // pending_, tail_, finished_
  std::vector<float> pending_;
  std::vector<float> tail_;
  bool finished_ = false;

  std::mutex ioLock_;  // file state, spilled_, result_; taken before lock_
  int fd_ = -1;
  std::optional<std::string> createdPath_;
  std::int64_t fileSamples_ = 0;
  bool memoryOnly_;
  std::shared_ptr<std::vector<float>> spilled_ = std::make_shared<std::vector<float>>();
};

// Appends `count` zero samples in pieces of at most one second, each piece
// treated exactly like an `append`.
void appendSilence(std::int64_t count, SampleSpool& spool);

}  // namespace audiotap
