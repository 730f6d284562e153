// The iCloud client's plain-text log and the filter that keeps unchanged
// re-announcements of recordings out of it.
#include <cstdio>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/fs.hpp"
#include "store/private_log.hpp"
#include "store/secrets.hpp"
#include "sync/cloudkit.hpp"

namespace icloud {

namespace fs = std::filesystem;

fs::path log_path() {
  std::string home = base::fs::env("HOME").value_or("");
  return fs::path(home + "/.quellon/data/cloudkit_ffi.log");
}

namespace {

std::string one_line(const std::string& message) {
  std::string out;
  out.reserve(message.size());
  for (char c : message) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void log_to_file(const std::string& message) {
  // What the page or the library passes may hold a secret (a webhook, an ID
  // token): hidden as in the diagnostic log, in the file and on stderr alike.
  const std::string text = one_line(store::redact_known_secrets(message));
  const fs::path path = log_path();
  (void)base::fs::create_dirs(path.parent_path(), base::fs::private_dir_mode);
  // Opened by the rule of every log of the data folder: nothing planted at
  // its name is written through or waited on (UI calls log here, and each
  // waits for this line), and the size that decides the rotation is the one
  // of the file written to.
  store::append_rotated_log_line(path, log_rotate_bytes, fmt::format("[{}] {}", base::unix_seconds(), text), ".old");
  const std::string err = fmt::format("[cloudkit] {}\n", text);
  std::fwrite(err.data(), 1, err.size(), stderr);
}

void cloudkit_log_react(const std::string& message) { log_to_file("[react] " + message); }

}  // namespace icloud

namespace cloudkit_log_quiet {

using Json = base::json::Ordered;

namespace {

bool non_empty_string(const Json& event, const char* key) {
  auto it = event.find(key);
  return it != event.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

const std::string* string_member(const Json& event, const char* key) {
  if (!event.is_object()) return nullptr;
  auto it = event.find(key);
  if (it == event.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool is_new_recording(const Json& event) {
  const std::string* name = string_member(event, "event");
  return name != nullptr && *name == "new_recording";
}

std::string key_of(const Json& event) {
  const std::string* id = string_member(event, "recording_id");
  return id ? *id : std::string();
}

}  // namespace

std::string signature(const Json& event) {
  if (!event.is_object()) return "|false|false";
  const std::string* status = string_member(event, "processing_status");
  return fmt::format("{}|{}|{}", status ? *status : std::string(), non_empty_string(event, "transcript"),
                     non_empty_string(event, "summary"));
}

bool RepeatLogFilter::should_log_batch(const std::vector<Json>& events, std::uint64_t now) {
  if (events.empty()) return false;
  bool log = false;
  for (const auto& event : events) {
    if (!is_new_recording(event)) {
      log = true;
      break;
    }
    auto it = seen_.find(key_of(event));
    if (it == seen_.end() || it->second.first != signature(event)) {
      log = true;
      break;
    }
    const std::uint64_t last = it->second.second;
    if ((last > now ? 0 : now - last) >= quiet_seconds) {
      log = true;
      break;
    }
  }
  if (log) {
    for (const auto& event : events)
      if (is_new_recording(event)) seen_[key_of(event)] = {signature(event), now};
  }
  return log;
}

}  // namespace cloudkit_log_quiet
