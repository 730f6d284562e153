#pragma once
// Starting `quellon-standin` from a C++ test: a scenario in, the port line
// read with a time limit, the request log read back as JSON, SIGTERM at the
// end. Also the test CA for its TLS listener and the spoken fixture meeting.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "base/result.hpp"
#include "base/testing.hpp"

namespace base::testing {
class TempDir;
}

namespace standins {

struct StandinOptions {
  // Scenario as JSON text (written to a file in the work folder), or a
  // scenario file; neither: every route answers its built-in success.
  std::string scenario;
  std::filesystem::path scenario_file;
  // A second listener with TLS, its certificate made by a test CA for this run.
  bool tls = false;
  // Where the log, scenario and certificates go; empty: a private temporary
  // folder removed with the object.
  std::filesystem::path workdir;
  // How long to wait for the port line.
  std::chrono::milliseconds start_timeout = base::testing::program_start_limit;
};

// A certificate authority made with `openssl` for one test run, and a server
// certificate it signed for 127.0.0.1 and localhost.
struct TestCa {
  std::filesystem::path ca_cert;      // trust this (SSL_CERT_FILE, CURLOPT_CAINFO)
  std::filesystem::path server_cert;  // chain: the server certificate
  std::filesystem::path server_key;
};
// Throws std::runtime_error when openssl fails.
TestCa make_test_ca(const std::filesystem::path& folder);

class Standin {
 public:
  explicit Standin(StandinOptions options = {});  // throws std::runtime_error when it does not start
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  std::string base_url() const;      // "http://127.0.0.1:N"
  std::string tls_base_url() const;  // "https://127.0.0.1:M"
  // The test CA that signed the TLS listener's certificate (tls only).
  const std::filesystem::path& ca_file() const { return ca_.ca_cert; }
  const std::filesystem::path& log_path() const { return log_path_; }
  const std::filesystem::path& workdir() const { return workdir_; }

  // Every log line so far, parsed.
  std::vector<nlohmann::json> log() const;
  // The lines of one "METHOD /path" (path without query).
  std::vector<nlohmann::json> requests(std::string_view method_and_path) const;
  // Waits until at least `count` such lines are logged (the default bound
  // only guards against a hang).
  bool wait_for_requests(std::string_view method_and_path, std::size_t count,
                         std::chrono::milliseconds timeout = base::testing::wait_limit) const;

  // SIGTERM and wait (SIGKILL after 5 s); the exit status. Idempotent.
  base::ExitStatus stop();

 private:
  std::unique_ptr<base::testing::TempDir> temp_;
  std::filesystem::path workdir_;
  std::filesystem::path log_path_;
  TestCa ca_;
  base::Child child_;
  std::optional<base::ExitStatus> status_;
  int port_ = 0;
  int tls_port_ = 0;
};

// The program: $QUELLON_BIN_DIR/quellon-standin, else the build's bin folder.
std::filesystem::path standin_program();
// fixtures/meeting.json.
const nlohmann::json& meeting_fixture();
// The fixture meeting spoken by espeak-ng (two voices), 16 kHz mono 16-bit.
base::Status<> write_meeting_speech_wav(const std::filesystem::path& out);

}  // namespace standins
