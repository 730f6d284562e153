/*
 * Checks the iCloud account, then creates the library's zone in the private database, with
 * run_blocking allowing up to 30 s. Returns 0 when ready, 1 with no account, 2 when the account
 * check failed or timed out, and 3 when zone creation failed, each with its event.
 */
#include "cloudkit_library/bridge.hpp"
#include "cloudkit_library/events.hpp"
#include "cloudkit_library/library.hpp"
#include "cloudkit_library/operations.hpp"

namespace cloudkit {

namespace {

constexpr double init_wait_seconds = 30;

std::int32_t init_body() {
  auto db = open_private_database();
  auto status = db->account_status();
  if (!status) {
    push_event(error_event("account_check_failed", {{"message", status.error().message}}));
    return 2;
  }
  // Any status other than available, not only a missing account, is reported as no_icloud_account.
  if (*status != AccountStatus::available) {
    push_event({{"event", "no_icloud_account"}});
    return 1;
  }
  auto saved = db->save_zone(zone_name);
  // A zone that is already there is as good as a new one.
  if (saved || saved.error().code == ck_code::server_record_changed) {
    push_event({{"event", "ready"}, {"container_id", container_id}});
    return 0;
  }
  push_event(error_event("zone_create_failed", {{"message", saved.error().message}}));
  return 3;
}

}  // namespace

std::int32_t init_account_and_zone() {
  if (auto code = run_blocking(init_body, init_wait_seconds)) return *code;
  push_event(error_event("init_timeout"));
  return 2;
}

}  // namespace cloudkit
