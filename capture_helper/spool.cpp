/*
 * Collects samples of one source as float32, on disk while it can and in memory after that. append
 * adds to pending_ (and to a trimmed tail_ used for health checks) under lock_ and flushes once
 * the auto-flush threshold is reached. flush and finish take ioLock_, swap pending_ out and pass
 * the batch to store. store opens the file on first use and checks free space before each write;
 * after an open or write failure, or low space, it closes the file and spills every later batch to
 * the shared memory vector. finish refuses further appends, stores the last batch and returns what
 * was kept where.
 */
#include "capture_helper/spool.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace audiotap {

// Returns the bytes actually written and retries EINTR. A 0-byte write sets errno to EIO, and
// other failures leave write's errno, so callers compare the result with n.
std::int64_t posixWriteFully(int fd, const void* bytes, std::size_t n) {
  const auto* p = static_cast<const char*>(bytes);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (w == 0) {
      errno = EIO;
      break;
    }
    done += static_cast<std::size_t>(w);
  }
  return static_cast<std::int64_t>(done);
}

std::optional<std::int64_t> posixFreeBytes(int fd) {
  struct statfs st;
  if (::fstatfs(fd, &st) != 0) return std::nullopt;
  // Space available to unprivileged writers, as blocks times block size; nullopt when fstatfs
  // fails.
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_bsize);
}

SpoolIO SpoolIO::posix() { return SpoolIO{posixWriteFully, posixFreeBytes}; }

SampleSpool::SampleSpool(std::string label, std::optional<std::string> path, std::int64_t tailCapacity,
                         SpoolIO io, LogFn log)
    : label_(std::move(label)),
      requestedPath_(std::move(path)),
      io_(std::move(io)),
      log_(std::move(log)),
      tailCapacity_(tailCapacity),
      memoryOnly_(!requestedPath_) {}

SampleSpool::~SampleSpool() {
  if (fd_ >= 0) ::close(fd_);
}

void SampleSpool::append(std::span<const float> samples) {
  // Returns before taking a lock, so an empty append never opens the spool file.
  if (samples.empty()) return;
  std::size_t pendingCount;
  {
    std::lock_guard lock(lock_);
    // Once finish has run, further samples are dropped.
    if (finished_) return;
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    if (tailCapacity_ > 0) {
      tail_.insert(tail_.end(), samples.begin(), samples.end());
      const auto cap = static_cast<std::size_t>(tailCapacity_);
      // Trimmed only at twice the capacity, so the cost is amortised.
      if (tail_.size() > 2 * cap) tail_.erase(tail_.begin(), tail_.end() - static_cast<std::ptrdiff_t>(cap));
    }
    pendingCount = pending_.size();
  }
  // Called after lock_ is released, because takeAndStore takes lock_ again.
  if (static_cast<std::int64_t>(pendingCount) >= kSpoolAutoFlushSamples) flush();
}

void SampleSpool::flush() {
  std::lock_guard io(ioLock_);
  takeAndStore();
}

void SampleSpool::takeAndStore() {
  std::vector<float> batch;
  {
    std::lock_guard lock(lock_);
    // The swap leaves pending_ empty, so appends can go on while the batch is written under
    // ioLock_ only.
    batch.swap(pending_);
  }
  if (!batch.empty()) store(batch);
}

std::vector<float> SampleSpool::snapshotTail(std::int64_t maxSamples) const {
  std::lock_guard lock(lock_);
  // A negative maximum is treated as 0. The newest samples are returned, oldest first.
  const auto n = std::min<std::size_t>(tail_.size(), static_cast<std::size_t>(std::max<std::int64_t>(maxSamples, 0)));
  return std::vector<float>(tail_.end() - static_cast<std::ptrdiff_t>(n), tail_.end());
}

SpooledAudio SampleSpool::finish() {
  {
    std::lock_guard lock(lock_);
    // Set before the last store, so a later append cannot add samples after the file is closed.
    finished_ = true;
  }
  std::lock_guard io(ioLock_);
  takeAndStore();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // createdPath_ is set only when the open succeeded, so a spool that never reached disk reports
  // no file path.
  return SpooledAudio{createdPath_, fileSamples_, spilled_, requestedPath_};
}

void SampleSpool::spill(const float* from, std::size_t n) { spilled_->insert(spilled_->end(), from, from + n); }

void SampleSpool::store(std::vector<float>& batch) {
  const auto n = static_cast<std::int64_t>(batch.size());
  // The file opens lazily on the first non-empty batch, truncating any earlier contents.
  // memoryOnly_ stops it from being reopened after a switch.
  if (!memoryOnly_ && fd_ < 0 && requestedPath_) {
    const int fd = ::open(requestedPath_->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      switchToMemory("一時ファイルを作れません (errno " + std::to_string(errno) + ")");
    } else {
      fd_ = fd;
      createdPath_ = requestedPath_;
    }
  }
  if (fd_ < 0) {
    spill(batch.data(), batch.size());
    return;
  }
  if (auto free = io_.freeBytes ? io_.freeBytes(fd_) : std::nullopt) {
    // After this write at least the file's own size plus the reserve must
    // remain free.
    if (*free - n * 4 < (fileSamples_ + n) * 4 + kSpoolMinFreeBytes) {
      switchToMemory("ディスクの空きが少ない (" + std::to_string(*free / 1048576) + "MB)");
      spill(batch.data(), batch.size());
      return;
    }
  }
  const auto bytes = static_cast<std::size_t>(n) * 4;
  // A negative result counts as 0, and errno is saved at once so the message reports the write's
  // own error.
  const std::int64_t written = std::max<std::int64_t>(io_.write(fd_, batch.data(), bytes), 0);
  const int error = errno;
  // Only whole samples count: 2002 of 4000 bytes gives 500 samples, the file is cut back to 2000
  // bytes, and samples from index 500 on are spilled.
  fileSamples_ += written / 4;
  if (written >= static_cast<std::int64_t>(bytes)) return;
  // No partial sample may stay in the file.
  (void)!::ftruncate(fd_, static_cast<off_t>(fileSamples_ * 4));
  switchToMemory("一時ファイルに書けません (errno " + std::to_string(error) + ")");
  const auto from = static_cast<std::size_t>(written / 4);
  spill(batch.data() + from, batch.size() - from);
}

// Permanent: memoryOnly_ stays set, so no later store tries the file again.
void SampleSpool::switchToMemory(const std::string& reason) {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  memoryOnly_ = true;
  log_("\nSCK_SPOOL_MEMORY (" + label_ + "): " + reason + "。ここから先はメモリに貯めます (録音は続けます)\n");
}

// Appends zeros in pieces of at most 16000 from one shared buffer. For example, 40000 gives 16000,
// 16000 and 8000, and a count of 0 or less appends nothing.
void appendSilence(std::int64_t count, SampleSpool& spool) {
  static const std::vector<float> zeros(16000, 0.0f);
  while (count >= 1) {
    const auto piece = std::min<std::int64_t>(count, 16000);
    spool.append(std::span<const float>(zeros.data(), static_cast<std::size_t>(piece)));
    count -= piece;
  }
}

}  // namespace audiotap
