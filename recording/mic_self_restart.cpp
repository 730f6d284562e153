// The record of a self-restart made for the microphone permission
// (`mic_self_restart.json`): the restarted process knows it was restarted,
// may show a notice once and resume what was pending, and does not restart
// again within 10 minutes.
#include <atomic>
#include <mutex>

#include "base/clock.hpp"
#include "base/paths.hpp"
#include "recording/micpermission.hpp"
#include "recording/micpermission_parts.hpp"
#include "store/data_guard.hpp"

namespace micpermission {

namespace {

std::filesystem::path self_restart_file() { return base::paths::data_dir() / self_restart_file_name; }

std::string record_text(const SelfRestartRecord& record) {
  Json out = Json::object();
  out["at"] = record.at;
  out["notice_pending"] = record.notice_pending;
  if (record.pending) out["pending"] = *record.pending;
  return base::json::dump_compact(out);
}

bool within_window(const SelfRestartRecord& record, std::uint64_t now) {
  return record.at <= now && now - record.at <= self_restart_window_seconds;
}

std::once_flag restart_launch_once;
std::atomic<bool> restart_launch{false};

}  // namespace

namespace parts {

void fix_restart_launch() {
  std::call_once(restart_launch_once, [] { restart_launch = restart_launch_now(); });
}

}  // namespace parts

void to_json(Json& out, const MicRestartNotice& value) {
  out = Json::object();
  out["due"] = value.due;
  out["pending"] = value.pending;
}

std::optional<SelfRestartRecord> read_self_restart() {
  auto object = parts::read_json_object(self_restart_file());
  if (!object) return std::nullopt;
  SelfRestartRecord record;
  auto at = object->find("at");
  if (at == object->end() || !at->is_number_unsigned()) return std::nullopt;
  record.at = at->get<std::uint64_t>();
  if (auto notice = object->find("notice_pending"); notice != object->end()) {
    if (!notice->is_boolean()) return std::nullopt;
    record.notice_pending = notice->get<bool>();
  }
  if (auto pending = object->find("pending"); pending != object->end() && !pending->is_null()) {
    record.pending = *pending;
  }
  return record;
}

base::Status<> write_self_restart(const SelfRestartRecord& record) {
  return store::atomic_write_text(self_restart_file(), record_text(record));
}

bool restart_launch_now() {
  const auto record = read_self_restart();
  return record && record->notice_pending && within_window(*record, base::unix_seconds());
}

bool was_mic_restart_launch() {
  parts::fix_restart_launch();
  return restart_launch.load();
}

base::Status<> mark_self_restart_for_mic(const std::optional<Json>& pending) {
  SelfRestartRecord record{base::unix_seconds(), true, std::nullopt};
  if (pending && pending->is_object()) record.pending = *pending;
  return write_self_restart(record);
}

bool can_self_restart_for_mic() {
  const auto record = read_self_restart();
  if (!record) return true;
  const std::uint64_t now = base::unix_seconds();
  // A mark more than an hour in the future is a clock mishap, not a restart.
  if (record->at > now) return record->at - now > 3600;
  return now - record->at >= self_restart_window_seconds;
}

MicRestartNotice take_mic_restart_notice() {
  const auto record = read_self_restart();
  if (!record || !record->notice_pending) return {};
  // Taken first, so that the notice is given at most once.
  (void)write_self_restart({record->at, false, std::nullopt});
  if (!within_window(*record, base::unix_seconds())) return {};
  return {true, record->pending ? *record->pending : Json(nullptr)};
}

base::Status<> clear_mic_restart_notice() {
  const auto record = read_self_restart();
  if (!record || (!record->notice_pending && !record->pending)) return base::ok_status();
  return write_self_restart({record->at, false, std::nullopt});
}

}  // namespace micpermission
