#pragma once
// The real `quellon` with its iCloud library over a local record store that
// `ckstore` seeds with one recording made on a phone, and with the real
// processing program: for the tests that run every reader and writer of the
// programs against what lies in the data folder. Header only.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/test_http.hpp"
#include "app/test_program.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"

namespace tests::testing {

// A program built beside the tests.
inline std::filesystem::path bin(const char* name) {
  const char* dir = std::getenv("QUELLON_BIN_DIR");
  return std::filesystem::path(dir ? dir : QUELLON_BIN_DIR) / name;
}

class CloudProgram : public app::testing::Program {
 public:
  // The local record store the library works over.
  std::filesystem::path store() const { return dir / "store"; }

  // Runs `ckstore` on the store; throws when it fails.
  void ckstore(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{bin("ckstore").string(), "--store", store().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = base::run(argv, std::chrono::seconds(20));
    if (!ran || !ran->status.success()) throw std::runtime_error("ckstore failed");
  }
  // The record `id` as the store holds it; null when there is none.
  base::json::Ordered record(const std::string& id) const {
    auto ran = base::run({bin("ckstore").string(), "--store", store().string(), "dump", id}, std::chrono::seconds(20));
    if (!ran || !ran->status.success()) return nullptr;
    auto parsed = base::json::parse(ran->out);
    return parsed && parsed->is_array() && !parsed->empty() ? (*parsed)[0] : base::json::Ordered(nullptr);
  }

 protected:
  // The store's one recording, `rec-1` (定例, 42 s), its audio made on a phone.
  void seed_recording() const {
    base::testing::write(dir / "take.m4a", "PHONE-AUDIO");
    ckstore({"seed", "rec-1", "--audio", (dir / "take.m4a").string(), "--title", "定例", "--duration", "42"});
  }
  // Starts `quellon` with `o`, the library over the store and the real
  // processing program; returns once the library is ready, throws otherwise.
  void start_over_the_store(base::SpawnOptions o) {
    o.env["QUELLON_CLOUDKIT_STORE"] = store().string();
    o.env["QUELLON_DISABLE_CLOUDKIT"] = std::nullopt;
    // The real processing program, unless the test put a stand-in of its own.
    o.env.try_emplace("QUELLON_TEST_CLI_BINARY", bin("quellon-cli").string());
    o.env["QUELLON_TEST_CLI_POLL_MS"] = "10";
    start(bin("quellon"), o);
    const auto ready = [&] {
      return app::testing::http_request(port, "POST", "/ipc/cloudkit_listener_status",
                                        app::testing::ipc_headers(port, secret), "{}", base::testing::wait_limit)
                 .body == "true";
    };
    if (!eventually(ready)) throw std::runtime_error("the iCloud library did not become ready");
  }
};

}  // namespace tests::testing
