#pragma once
// A sound sink for tests: it plays nothing and keeps what it was asked to
// play, so a test can hear which sounds a take made and how loud.
#include <mutex>
#include <string>
#include <vector>

#include "dictation/sounds.hpp"

namespace dictation::sounds {

class RecordingSink : public SoundSink {
 public:
  struct Played {
    std::string name;
    double volume;
  };
  void play(const std::string& name, double volume) override {
    std::lock_guard lock(mutex_);
    played_.push_back({name, volume});
  }
  std::vector<Played> played() const {
    std::lock_guard lock(mutex_);
    return played_;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& p : played_) out.push_back(p.name);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Played> played_;
};

}  // namespace dictation::sounds
