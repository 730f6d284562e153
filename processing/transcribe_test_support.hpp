#pragma once
// Fixtures of the transcription tests: a private data folder pointed at a
// stand-in processing service, a fake clock that records every wait, a fake
// sleep-guard source, the progress events, the app events, and audio files.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock_test_support.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"
#include "processing/upload_support.hpp"

namespace processing::testing {

namespace fs = std::filesystem;
using Json = base::json::Ordered;
using base::testing::ScopedEnv;
using base::testing::TempDir;

// A fake clock whose waits are kept, so the spacing of retries and polls can
// be read back; nothing really sleeps.
class RecordingClock : public base::FakeClock {
 public:
  void sleep_for(std::chrono::nanoseconds d) const override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    }
    FakeClock::sleep_for(d);
  }
  std::vector<std::chrono::milliseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::chrono::milliseconds> sleeps_;
};

class FakeInhibitors : public upload_support::SleepInhibitors {
 public:
  std::uint32_t acquire() override {
    std::lock_guard lock(mutex_);
    ++acquired;
    return refuse ? 0 : ++next_;
  }
  void release(std::uint32_t id) override {
    std::lock_guard lock(mutex_);
    ++released;
    released_ids.push_back(id);
  }
  bool refuse = false;
  int acquired = 0;
  int released = 0;
  std::vector<std::uint32_t> released_ids;

 private:
  std::mutex mutex_;
  std::uint32_t next_ = 0;
};

// Collects the "upload-progress" events as (sent, total) pairs.
class ProgressEvents {
 public:
  ProgressEvents()
      : scoped_([this](const std::string& event, const Json& payload) {
          std::lock_guard lock(mutex_);
          names_.push_back(event);
          payloads_.push_back(payload);
        }) {}
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& p : payloads_) out.emplace_back(p["sent"].get<std::uint32_t>(), p["total"].get<std::uint32_t>());
    return out;
  }
  std::vector<Json> payloads() const {
    std::lock_guard lock(mutex_);
    return payloads_;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
  std::vector<Json> payloads_;
  upload_support::ScopedEmitter scoped_;  // last: gone before what it fills
};

// A private data folder whose processing service is `base_url`.
struct ServiceEnv {
  explicit ServiceEnv(const std::string& base_url)
      : url("QUELLON_PROCESSING_URL", base_url) {}
  TempDir dir;
  ScopedEnv data{"QUELLON_DATA_DIR", (dir / "data").string()};
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv root{"QUELLON_DEV_ROOT", (dir / "root").string()};
  ScopedEnv token{"QUELLON_APP_TOKEN", "test-token-0123"};
  ScopedEnv scale{"QUELLON_TEST_PROCESSING_TIME_SCALE", std::nullopt};
  ScopedEnv limits{"QUELLON_TEST_PROCESSING_LIMIT_SCALE", std::nullopt};
  ScopedEnv url;
  fs::path data_dir() const { return dir / "data"; }
  fs::path output_dir() const { return base::paths::output_dir(); }
};

// The app events of one kind, in order.
inline std::vector<Json> app_events(const fs::path& data, const std::string& kind) {
  std::vector<Json> out;
  std::error_code ec;
  if (!fs::exists(data / "app_events.jsonl", ec)) return out;
  const std::string text = base::testing::read(data / "app_events.jsonl");
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    auto line = base::json::parse(std::string_view(text).substr(pos, end - pos));
    pos = end + 1;
    if (line && (*line)["kind"] == kind) out.push_back((*line)["detail"]);
  }
  return out;
}

// `size` bytes of a fixed pattern (a FLAC's stand-in for the upload route).
inline void write_bytes(const fs::path& path, std::uint64_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 12)) & 0xff);
  base::testing::write(path, bytes);
}

// Audio made by ffmpeg's own sources: a tone, or digital silence.
inline void write_audio(const fs::path& path, bool silent, double seconds = 2.0) {
  const std::string source = silent ? "anullsrc=r=16000:cl=mono" : "sine=frequency=440:sample_rate=16000";
  auto made = base::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", source, "-t", std::to_string(seconds),
                         path.string()},
                        std::chrono::seconds(60));
  ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
}

inline bool file_mode_is_private(const fs::path& path) {
  return (fs::status(path).permissions() & fs::perms::all) == (fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace processing::testing
