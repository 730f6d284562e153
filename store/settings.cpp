#include "store/settings.hpp"

#include <array>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>

#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/service_config.hpp"
#include "base/utf8.hpp"
#include "store/data_guard.hpp"

namespace base::json_record {

using store::AppSettings;

// File order. Every key may be missing from a stored file; a missing key keeps
// the value the record starts with.
template <>
const Schema& schema_for<AppSettings>() {
  static constexpr std::array fields{
      field<&AppSettings::slack_webhook_url>("slack_webhook_url"),
      field<&AppSettings::default_participants>("default_participants"),
      field<&AppSettings::audio_source>("audio_source"),
      field<&AppSettings::audio_retention_days>("audio_retention_days"),
      field<&AppSettings::icloud_sync_enabled>("icloud_sync_enabled"),
      field<&AppSettings::icloud_sync_choice>("icloud_sync_choice"),
      field<&AppSettings::launch_at_login>("launch_at_login"),
      field<&AppSettings::meeting_detection>("meeting_detection"),
      field<&AppSettings::finish_notification>("finish_notification"),
      field<&AppSettings::auto_title>("auto_title"),
      field<&AppSettings::stereo_recording>("stereo_recording"),
      field<&AppSettings::dictation_enabled>("dictation_enabled"),
      field<&AppSettings::dictation_hotkey>("dictation_hotkey"),
      field<&AppSettings::dictation_sound>("dictation_sound"),
  };
  static const Schema schema{"struct AppSettings", fields};
  return schema;
}

}  // namespace base::json_record

namespace store {

namespace jr = base::json_record;

namespace {

// Held from the load to the end of the write by every writer, and by readers
// for the whole load, so a reader never quarantines a file that a writer has
// just replaced.
std::mutex settings_mutex;

fs::path settings_path() { return base::paths::data_dir() / "settings.json"; }

enum class LoadFailure { none, unreadable, corrupt };

struct Loaded {
  AppSettings settings;
  LoadFailure failure = LoadFailure::none;
};

Loaded load_locked() {
  const fs::path path = settings_path();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {first_run_settings()};
  // A FIFO or a device there holds no settings: damage, moved aside without
  // being read.
  if (is_special_file(st)) {
    (void)quarantine_corrupt_file(path);
    return {{}, LoadFailure::corrupt};
  }
  auto text = base::fs::read_file(path);
  if (!text) return {{}, LoadFailure::unreadable};
  // Bytes that are not UTF-8 are damage like text that does not parse: moved
  // aside whole, so the next save cannot overwrite the only copy.
  base::Result<AppSettings> parsed = base::err(std::string("not UTF-8"));
  if (base::utf8::is_valid(*text)) parsed = read_settings(*text);
  if (!parsed) {
    (void)quarantine_corrupt_file(path);
    return {{}, LoadFailure::corrupt};
  }
  AppSettings settings = std::move(*parsed);
  if (settings.icloud_sync_choice) settings.icloud_sync_enabled = *settings.icloud_sync_choice;
  return {std::move(settings)};
}

std::string failure_text(LoadFailure failure) {
  return failure == LoadFailure::unreadable ? settings_read_failed : settings_corrupt;
}

// dotenv single quotes keep a value literal (no variable expansion); inside
// them a backslash and a quote are escaped with a backslash.
std::string dotenv_quoted(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

bool fits_one_line(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

base::Status<> write_locked(const AppSettings& settings) {
  // The .env text is checked first, so a value that cannot go there never
  // reaches settings.json either.
  auto env = env_file_text(settings);
  if (!env) return base::err(env_write_failed);
  if (!atomic_write_text(settings_path(), settings_pretty(settings))) return base::err(settings_write_failed);
  if (!atomic_write_text(base::paths::project_root() / ".env", *env)) return base::err(env_write_failed);
  return base::ok_status();
}

template <class Flag>
bool get_flag(Flag flag, bool fallback) {
  auto loaded = load_settings();
  if (!loaded) return fallback;
  return ((*loaded).*flag).value_or(fallback);
}

base::Status<> set_flag(std::optional<bool> AppSettings::*flag, bool enabled) {
  return update_settings([&](AppSettings& s) { s.*flag = enabled; });
}

}  // namespace

AppSettings first_run_settings() { return AppSettings{}; }

AppSettings blank_settings() {
  AppSettings s;
  s.icloud_sync_enabled = false;
  return s;
}

base::Result<AppSettings> load_settings() {
  std::lock_guard lock(settings_mutex);
  Loaded loaded = load_locked();
  if (loaded.failure != LoadFailure::none) return base::err(failure_text(loaded.failure));
  return std::move(loaded.settings);
}

base::Status<> write_settings(const AppSettings& settings) {
  std::lock_guard lock(settings_mutex);
  return write_locked(settings);
}

base::Status<> save_settings(const AppSettings& given) {
  std::lock_guard lock(settings_mutex);
  Loaded loaded = load_locked();
  if (loaded.failure == LoadFailure::unreadable) return base::err(settings_read_failed);
  AppSettings next = loaded.failure == LoadFailure::corrupt ? blank_settings() : std::move(loaded.settings);
  next.slack_webhook_url = given.slack_webhook_url;
  next.default_participants = given.default_participants;
  next.audio_source = given.audio_source;
  next.audio_retention_days = given.audio_retention_days;
  return write_locked(next);
}

base::Status<> update_settings(const std::function<void(AppSettings&)>& change) {
  std::lock_guard lock(settings_mutex);
  Loaded loaded = load_locked();
  if (loaded.failure != LoadFailure::none) return base::err(failure_text(loaded.failure));
  change(loaded.settings);
  return write_locked(loaded.settings);
}

bool get_auto_title() { return get_flag(&AppSettings::auto_title, true); }
base::Status<> set_auto_title(bool enabled) { return set_flag(&AppSettings::auto_title, enabled); }
bool get_meeting_detection() { return get_flag(&AppSettings::meeting_detection, true); }
base::Status<> set_meeting_detection(bool enabled) { return set_flag(&AppSettings::meeting_detection, enabled); }
bool get_finish_notification() { return get_flag(&AppSettings::finish_notification, true); }
base::Status<> set_finish_notification(bool enabled) {
  return set_flag(&AppSettings::finish_notification, enabled);
}
bool get_stereo_recording() { return get_flag(&AppSettings::stereo_recording, false); }
base::Status<> set_stereo_recording(bool enabled) { return set_flag(&AppSettings::stereo_recording, enabled); }

std::string settings_pretty(const AppSettings& settings) { return jr::write_record(settings, true); }

base::Result<AppSettings> read_settings(std::string_view text) {
  AppSettings settings;
  if (auto r = jr::read_text(text, jr::record_target(settings)); !r) return base::err(r.error());
  return settings;
}

base::Result<std::string> env_file_text(const AppSettings& settings) {
  const std::string backend = base::service_config::backend_url();
  const std::string token = base::service_config::app_token();
  // The texts name only the key: a value here may be a secret.
  if (!fits_one_line(backend)) return base::err("QUELLON_BACKEND_URL holds a line break or NUL");
  if (!fits_one_line(token)) return base::err("QUELLON_APP_TOKEN holds a line break or NUL");
  if (!fits_one_line(settings.slack_webhook_url)) return base::err("SLACK_WEBHOOK_URL holds a line break or NUL");
  std::string text = "QUELLON_BACKEND_URL=" + dotenv_quoted(backend) + "\n";
  text += "QUELLON_APP_TOKEN=" + dotenv_quoted(token) + "\n";
  if (!settings.slack_webhook_url.empty()) text += "SLACK_WEBHOOK_URL=" + dotenv_quoted(settings.slack_webhook_url) + "\n";
  return text;
}

void from_json(const base::json::Ordered& value, AppSettings& out) {
  AppSettings settings;
  if (auto r = jr::read_value(value, jr::record_target(settings)); !r) throw std::runtime_error(r.error());
  out = std::move(settings);
}

void to_json(base::json::Ordered& out, const AppSettings& value) { out = jr::to_ordered(value); }

}  // namespace store
