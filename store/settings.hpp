#pragma once
// The user's preferences in settings.json (data folder) and the `.env` file in
// the project root that the outside processing scripts read.
//
// There is no settings object in memory: every reader loads the file anew and
// every writer replaces it whole. All writers (here and in other modules) go
// through `write_settings` or `update_settings`, which hold one process-wide
// lock from the load to the end of the write, so concurrent changes are never
// lost.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"

namespace store {

struct AppSettings {
  std::string slack_webhook_url;
  std::string default_participants;
  std::string audio_source;
  std::uint32_t audio_retention_days = 0;
  bool icloud_sync_enabled = true;
  std::optional<bool> icloud_sync_choice;  // when set, decides icloud_sync_enabled at load
  std::optional<bool> launch_at_login;
  std::optional<bool> meeting_detection;
  std::optional<bool> finish_notification;
  std::optional<bool> auto_title;
  std::optional<bool> stereo_recording;
  std::optional<bool> dictation_enabled;
  std::optional<std::string> dictation_hotkey;
  std::optional<bool> dictation_sound;
};

// What a fresh installation has: nothing set, iCloud sync on.
AppSettings first_run_settings();
// The fallback when stored settings cannot be loaded: like the first-run
// settings but with iCloud sync off.
AppSettings blank_settings();

inline constexpr const char* settings_read_failed = "データの読み込みに失敗しました。";
inline constexpr const char* settings_corrupt = "設定データが破損していたため退避しました。";
inline constexpr const char* settings_write_failed = "データの保存に失敗しました。";
inline constexpr const char* env_write_failed = "設定の保存に失敗しました。";

// Reads settings.json: first-run settings when there is no file; the read
// failure text when it cannot be read; when it does not parse, the file is
// moved aside and the corrupt text returned. `icloud_sync_choice`, when set,
// is copied into `icloud_sync_enabled`.
base::Result<AppSettings> load_settings();

// Replaces settings.json with `settings`, then regenerates `.env`.
base::Status<> write_settings(const AppSettings& settings);

// The general-settings save: takes `slack_webhook_url`, `default_participants`,
// `audio_source` and `audio_retention_days` from `given` and keeps every other
// key as stored. A settings file that exists but cannot be read is never
// replaced (its load error is returned); a corrupt one has been moved aside by
// the load, and the save then starts from the blank settings.
base::Status<> save_settings(const AppSettings& given);

// Load, change and write under the settings lock: the way every setter
// changes its keys. A load failure is returned and nothing is written.
base::Status<> update_settings(const std::function<void(AppSettings&)>& change);

// The four single-flag commands. Getters never fail: they answer the flag's
// default when the settings cannot be loaded.
bool get_auto_title();
base::Status<> set_auto_title(bool enabled);
bool get_meeting_detection();
base::Status<> set_meeting_detection(bool enabled);
bool get_finish_notification();
base::Status<> set_finish_notification(bool enabled);
bool get_stereo_recording();
base::Status<> set_stereo_recording(bool enabled);

// The file's rendering (keys in file order, unset optional keys left out) and
// the strict reader of settings.json's text.
std::string settings_pretty(const AppSettings& settings);
base::Result<AppSettings> read_settings(std::string_view text);

// The `.env` text for `settings`, or an error when a value could not be
// written as one dotenv line (it holds CR, LF or NUL).
base::Result<std::string> env_file_text(const AppSettings& settings);

// Conversions for the IPC dispatcher (`load_settings` result, `save_settings`
// argument); `from_json` throws std::runtime_error with the reader's message.
void from_json(const base::json::Ordered& value, AppSettings& out);
void to_json(base::json::Ordered& out, const AppSettings& value);

}  // namespace store

namespace base::json_record {
template <>
const Schema& schema_for<store::AppSettings>();
}  // namespace base::json_record
