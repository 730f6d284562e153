#pragma once
// Test support for the desktop-integration tests: a headless shell that also
// records dialog button texts and exit requests, and the app events written
// so far.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/testing.hpp"
#include "shell/headless.hpp"
#include "store/event_log.hpp"

namespace app::testing {

class RecordingShell : public shell::HeadlessShell {
 public:
  base::Result<bool> message_dialog(const shell::MessageDialog& dialog) override {
    {
      std::lock_guard lock(mutex_);
      shown_.push_back(dialog);
    }
    return HeadlessShell::message_dialog(dialog);
  }
  void request_exit(int code) override {
    std::lock_guard lock(mutex_);
    exits_.push_back(code);
  }
  std::vector<shell::MessageDialog> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::vector<int> exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }

  // A "main" window, shown and focused unless asked otherwise.
  void add_main(bool visible = true) {
    shell::WindowOptions o;
    o.label = "main";
    o.visible = visible;
    (void)create_window(o);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<shell::MessageDialog> shown_;
  std::vector<int> exits_;
};

// (kind, compact detail) of every line of app_events.jsonl.
inline std::vector<std::pair<std::string, std::string>> app_events() {
  std::vector<std::pair<std::string, std::string>> out;
  auto path = base::paths::data_dir() / store::app_events_file;
  if (!std::filesystem::exists(path)) return out;
  std::string text = base::testing::read(path);
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    auto line = base::json::parse(text.substr(pos, nl - pos));
    if (line) out.emplace_back((*line)["kind"].get<std::string>(), base::json::dump_compact((*line)["detail"]));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  return out;
}

using Events = std::vector<std::pair<std::string, std::string>>;

// Every event of one name that reached the backend listeners, as compact
// payload texts.
struct EventTap {
  std::mutex mutex;
  std::vector<std::string> payloads;
  EventTap(shell::Shell& shell, const std::string& event) {
    shell.listen(event, [this](const std::string&, const base::json::Ordered& payload) {
      std::lock_guard lock(mutex);
      payloads.push_back(base::json::dump_compact(payload));
    });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return payloads;
  }
};

}  // namespace app::testing
