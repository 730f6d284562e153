/*
 * Starts the quellon-standin program as a child process for a test and reads back what it logged.
 * The Standin constructor writes the scenario, can build a test CA with openssl, spawns the
 * program with piped output and waits for its first stdout line, a JSON object that gives the port
 * or ports. stop, which the destructor also runs, ends the child with SIGTERM. log, requests and
 * wait_for_requests reread the JSON-lines log file on each call. write_meeting_speech_wav turns
 * the meeting fixture into audio with espeak-ng and sox.
 */
#include "tests/standins/standin_harness.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <poll.h>
#include <signal.h>

#include "base/testing.hpp"

namespace standins {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a tool in cwd with a 30 s limit; a spawn failure or a failed exit throws, naming the tool,
// its first argument and its stderr.
void run_tool(const std::vector<std::string>& argv, const fs::path& cwd) {
  base::SpawnOptions options;
  options.cwd = cwd;
  auto out = base::run(argv, 30s, options);
  if (!out) throw std::runtime_error(out.error());
  if (!out->status.success())
    throw std::runtime_error(argv[0] + " " + (argv.size() > 1 ? argv[1] : "") + " failed: " + out->err);
}

std::string read_text(const fs::path& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

fs::path standin_program() {
  // A set, non-empty QUELLON_BIN_DIR wins over the build folder compiled in.
  if (const char* bin = std::getenv("QUELLON_BIN_DIR"); bin && *bin) return fs::path(bin) / "quellon-standin";
  return fs::path(QUELLON_STANDIN_BIN_DIR) / "quellon-standin";
}

const nlohmann::json& meeting_fixture() {
  // Parsed once on the first call and shared after that; malformed JSON throws on that first call.
  static const nlohmann::json doc =
      nlohmann::json::parse(read_text(fs::path(QUELLON_STANDIN_FIXTURE_DIR) / "meeting.json"));
  return doc;
}

TestCa make_test_ca(const fs::path& folder) {
  fs::create_directories(folder);
  TestCa ca{folder / "test-ca.pem", folder / "server.pem", folder / "server.key"};
  std::ofstream(folder / "server.ext") << "basicConstraints=CA:FALSE\n"
                                          "keyUsage=critical,digitalSignature,keyEncipherment\n"
                                          "extendedKeyUsage=serverAuth\n"
                                          "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  // All three openssl steps use names relative to folder, hence the cwd. They make a self-signed
  // CA key and certificate, then the server key and request, then the CA signs that request for
  // two days.
  run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            "test-ca.key", "-out", "test-ca.pem", "-days", "2", "-subj", "/CN=Quellon test CA", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
           folder);
  run_tool({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"},
           folder);
  run_tool({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "test-ca.pem", "-CAkey", "test-ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"},
           folder);
  return ca;
}

Standin::Standin(StandinOptions options) {
  if (options.workdir.empty()) {
    temp_ = std::make_unique<base::testing::TempDir>();
    workdir_ = temp_->path();
  } else {
    workdir_ = options.workdir;
    fs::create_directories(workdir_);
  }
  log_path_ = workdir_ / "standin-log.jsonl";
  std::vector<std::string> argv{standin_program().string(), "--log", log_path_.string()};
  fs::path scenario = options.scenario_file;
  // Scenario text takes precedence over scenario_file; it is written into the work folder and
  // passed by path.
  if (!options.scenario.empty()) {
    scenario = workdir_ / "scenario.json";
    std::ofstream(scenario, std::ios::binary | std::ios::trunc) << options.scenario;
  }
  if (!scenario.empty()) {
    argv.push_back("--scenario");
    argv.push_back(scenario.string());
  }
  if (options.tls) {
    ca_ = make_test_ca(workdir_ / "tls");
    argv.insert(argv.end(), {"--tls-cert", ca_.server_cert.string(), "--tls-key", ca_.server_key.string()});
  }

  base::SpawnOptions spawn;
  spawn.out = base::Stdio::pipe;
  spawn.err = base::Stdio::pipe;
  // A test that crashes must not leave its stand-in behind.
  spawn.parent_death_signal = SIGTERM;
  auto child = base::spawn(argv, spawn);
  if (!child) throw std::runtime_error("cannot start quellon-standin: " + child.error());
  child_ = std::move(*child);

  std::string out, err;
  const auto deadline = std::chrono::steady_clock::now() + options.start_timeout;
  // Reads both pipes in 50 ms polls until stdout holds a full line; stderr is gathered so that a
  // failed start can report it.
  while (out.find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("quellon-standin gave no port in time");
    pollfd fds[2] = {{child_.stdout_fd(), POLLIN, 0}, {child_.stderr_fd(), POLLIN, 0}};
    ::poll(fds, 2, 50);
    bool open = child_.read_available(child_.stdout_fd(), out);
    child_.read_available(child_.stderr_fd(), err);
    // Closed stdout, or a child that has exited before the port line, means the program did not
    // start.
    if (!open || child_.try_wait()) {
      child_.read_available(child_.stderr_fd(), err);
      throw std::runtime_error("quellon-standin did not start: " + err);
    }
  }
  // Only the first line is parsed; it must be an object with "port", and "tls_port" is read when
  // present.
  auto line = nlohmann::json::parse(out.substr(0, out.find('\n')), nullptr, false);
  if (!line.is_object() || !line.contains("port")) throw std::runtime_error("bad port line: " + out);
  port_ = line["port"].get<int>();
  if (line.contains("tls_port")) tls_port_ = line["tls_port"].get<int>();
}

Standin::~Standin() { stop(); }

base::ExitStatus Standin::stop() {
  // A cached status makes later calls, the destructor's included, return at once.
  if (status_) return *status_;
  if (!child_.running()) {
    // The child already exited: its status if one can be collected, else a default ExitStatus.
    status_ = child_.try_wait().value_or(base::ExitStatus{});
    return *status_;
  }
  child_.kill(SIGTERM);
  // SIGKILL follows only if SIGTERM has not ended the child within 5 s.
  auto status = child_.wait_for(5s);
  if (!status) {
    child_.kill(SIGKILL);
    status = child_.wait();
  }
  status_ = status;
  return *status_;
}

std::string Standin::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string Standin::tls_base_url() const { return "https://127.0.0.1:" + std::to_string(tls_port_); }

std::vector<nlohmann::json> Standin::log() const {
  std::vector<nlohmann::json> lines;
  std::istringstream in(read_text(log_path_));
  std::string line;
  // A line still being written has no line break yet: it is left for later.
  while (std::getline(in, line) && !in.eof()) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (!value.is_discarded()) lines.push_back(std::move(value));
  }
  return lines;
}

std::vector<nlohmann::json> Standin::requests(std::string_view method_and_path) const {
  std::vector<nlohmann::json> out;
  for (auto& line : log())
    if (line.value("method", "") + " " + line.value("path", "") == method_and_path) out.push_back(std::move(line));
  return out;
}

bool Standin::wait_for_requests(std::string_view method_and_path, std::size_t count,
                                std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The count is checked before the deadline, so one last check still happens after the time
    // runs out.
    if (requests(method_and_path).size() >= count) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

base::Status<> write_meeting_speech_wav(const fs::path& out) {
  base::testing::TempDir scratch;
  std::vector<std::string> sox{"sox"};
  int i = 0;
  // Each utterance becomes its own WAV in a scratch folder, numbered in fixture order; the scratch
  // folder is removed when the function returns.
  for (const auto& u : meeting_fixture()["utterances"]) {
    // Two voices: a low one for the first speaker, a higher one for the other.
    const bool first = u["label"] == "SPEAKER_00";
    fs::path wav = scratch.path() / ("u" + std::to_string(i++) + ".wav");
    // "--" keeps the text from being read as options; pitch 30 or 80 separates the speakers, and
    // the speed is 150.
    auto r = base::run({"espeak-ng", "-v", "ja", "-p", first ? "30" : "80", "-s", "150", "-w", wav.string(),
                        "--", u["text"].get<std::string>()},
                       30s);
    if (!r) return base::Err{r.error()};
    if (!r->status.success()) return base::Err{"espeak-ng failed: " + r->err};
    sox.push_back(wav.string());
  }
  if (out.has_parent_path()) fs::create_directories(out.parent_path());
  // sox joins the inputs in the order listed and converts the result to 16 kHz, one channel,
  // 16-bit.
  sox.insert(sox.end(), {"-r", "16000", "-c", "1", "-b", "16", out.string()});
  auto r = base::run(sox, 30s);
  if (!r) return base::Err{r.error()};
  if (!r->status.success()) return base::Err{"sox failed: " + r->err};
  return base::ok_status();
}

}  // namespace standins
