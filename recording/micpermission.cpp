#include "recording/micpermission.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "base/app_location.hpp"
#include "base/clock.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "platform/system_settings.hpp"
#include "recording/helper_processes.hpp"
#include "recording/micpermission_parts.hpp"

namespace micpermission {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::atomic<bool> REQUEST_ACTIVE{false};
std::atomic<bool> REQUEST_CANCELLED{false};

namespace {

// Requests start one at a time: checking the flag and raising it must be one
// step, or two requests could both start and the first to end would lower it.
std::mutex& request_start_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// ---- the files the two records share ----------------------------------------------

namespace parts {

std::optional<Json> read_json_object(const fs::path& path) {
  auto text = base::fs::read_file(path);
  if (!text) return std::nullopt;
  auto value = base::json::parse(*text, {.duplicates = base::json::Duplicates::reject});
  if (!value || !value->is_object()) return std::nullopt;
  return std::move(*value);
}

}  // namespace parts

namespace {

MicRequestResult error_result() { return MicRequestResult::with("error", 0, "unknown"); }

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::clock().steady_now() - start).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// An unsigned decimal with an optional leading '+'; anything else is 0.
std::uint64_t parse_ms(const std::optional<std::string>& text) {
  if (!text) return 0;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return value;
}

// ---- the request's reader ---------------------------------------------------

// A line of the helper's output, or the end of it.
struct Line {
  std::string text;
  bool end = false;
};

// Reads the helper's output line by line into `lines` until end of input, a
// read error, or `stop`. Owns its own descriptor, so the child may be killed
// and reaped while it reads.
void read_lines(int fd, base::Channel<Line>& lines, const std::atomic<bool>& stop) {
  std::string pending;
  char buffer[8192];
  auto send_complete_lines = [&] {
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::string line = pending.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pending.erase(0, nl + 1);
      lines.send({std::move(line)});
    }
  };
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 200);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    send_complete_lines();
  }
  if (!pending.empty() && !stop.load()) {
    if (pending.back() == '\r') pending.pop_back();
    lines.send({std::move(pending)});
  }
  ::close(fd);
  lines.send({{}, true});
  lines.close();
}

// The helper child with its reader; the reader is stopped and joined when
// this goes, after the child has been killed and reaped.
class RequestRun {
 public:
  explicit RequestRun(base::Child child) : child_(std::move(child)) {}
  ~RequestRun() {
    if (child_.running()) kill_and_wait();
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  bool start_reader() {
    const int fd = ::fcntl(child_.stdout_fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return false;
    reader_ = std::thread(read_lines, fd, std::ref(lines_), std::cref(stop_));
    return true;
  }
  // The next line, nullopt on time-out; `end` is set when the output ended.
  std::optional<Line> next(std::chrono::milliseconds timeout) { return lines_.recv_for(timeout); }
  void kill_and_wait() {
    child_.kill(SIGKILL);
    child_.wait();
  }
  void wait() { child_.wait(); }

 private:
  base::Child child_;
  base::Channel<Line> lines_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

// Waits up to 5 s (by the process clock) for the first line.
std::optional<Line> first_line(RequestRun& run) {
  const auto deadline = base::clock().steady_now() + 5s;
  while (base::clock().steady_now() < deadline) {
    if (auto line = run.next(200ms)) return line;
  }
  return std::nullopt;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  return joined;
}

constexpr const char* settings_failure = "システムの設定を開けませんでした";
constexpr const char* reset_nothing_text =
    "Linux にはアプリごとのマイク権限の記録がないため、初期化するものはありませんでした。\n"
    "マイクはシステムのサウンド設定で選べます。";

}  // namespace

// ---- records and parsing ---------------------------------------------------------

MicRequestResult MicRequestResult::with(std::string result, std::uint64_t ms, std::string before) {
  return {std::move(result), ms, std::move(before)};
}

bool operator==(const MicRequestResult& a, const MicRequestResult& b) {
  return a.result == b.result && a.ms == b.ms && a.before == b.before;
}

void to_json(Json& out, const MicRequestResult& value) {
  out = Json::object();
  out["result"] = value.result;
  out["ms"] = value.ms;
  out["before"] = value.before;
}

std::optional<std::string> value_of(std::string_view output, std::string_view key) {
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = base::text::trim_white_space(line);
    const auto eq = line.find('=');
    if (eq != std::string_view::npos && line.substr(0, eq) == key) {
      return std::string(base::text::trim_white_space(line.substr(eq + 1)));
    }
  }
  return std::nullopt;
}

std::string parse_status(std::string_view output) {
  const auto v = value_of(output, "MIC_AUTH_STATUS");
  if (v && (*v == "authorized" || *v == "denied" || *v == "restricted" || *v == "notDetermined")) return *v;
  return "unknown";
}

MicRequestResult parse_request(std::string_view output) {
  auto before = parse_status(output);
  const auto access = value_of(output, "MIC_ACCESS");
  if (access && (*access == "granted" || *access == "denied" || *access == "restricted")) {
    return MicRequestResult::with(*access, parse_ms(value_of(output, "MIC_REQUEST_MS")), std::move(before));
  }
  return MicRequestResult::with("error", 0, std::move(before));
}

// ---- talking to the helper ---------------------------------------------------------

namespace runner {

std::string status(const fs::path& helper) {
  base::SpawnOptions options;
  options.out = base::Stdio::pipe;
  options.err = base::Stdio::null;
  auto child = base::spawn({helper.string(), "--mic-status"}, options);
  if (!child) return "unknown";
  std::string output;
  const auto deadline = base::clock().steady_now() + 5s;
  while (base::clock().steady_now() < deadline) {
    child->read_available(child->stdout_fd(), output);
    if (child->try_wait()) {
      // Whatever is left in the pipe; stop at its end or when nothing more
      // is there (a grandchild may hold it open).
      while (true) {
        const auto before = output.size();
        if (!child->read_available(child->stdout_fd(), output) || output.size() == before) break;
      }
      return parse_status(output);
    }
    std::this_thread::sleep_for(20ms);
  }
  child->kill(SIGKILL);
  child->wait();
  return "unknown";
}

MicRequestResult request(const fs::path& helper) {
  base::SpawnOptions options;
  options.out = base::Stdio::pipe;
  options.err = base::Stdio::null;
  auto child = base::spawn({helper.string(), "--request-mic"}, options);
  if (!child) return error_result();
  RequestRun run(std::move(*child));
  if (!run.start_reader()) return error_result();  // the child is killed and reaped

  auto first = first_line(run);
  if (!first || first->end || !first->text.starts_with("MIC_AUTH_STATUS=")) return error_result();
  std::vector<std::string> kept{first->text};
  const std::string before = parse_status(first->text);
  const auto start = base::clock().steady_now();

  while (true) {
    if (REQUEST_CANCELLED.load()) {
      run.kill_and_wait();
      return MicRequestResult::with("cancelled", ms_since(start), before);
    }
    if (ms_since(start) / 1000 >= 120) {
      run.kill_and_wait();
      return MicRequestResult::with("timeout", ms_since(start), before);
    }
    auto line = run.next(200ms);
    if (!line) continue;
    if (line->end) break;
    kept.push_back(std::move(line->text));
  }
  run.wait();
  return parse_request(join_lines(kept));
}

}  // namespace runner

// ---- launch ----------------------------------------------------------------------------------

void note_launch() {
  parts::fix_restart_launch();
  parts::restore_prompt_suppression();
}

// ---- command bodies --------------------------------------------------------------------

std::string mic_permission_status() {
  const auto helper = recording::audiotap_path();
  if (!helper) return "unknown";
  try {
    return runner::status(*helper);
  } catch (...) {
    return "unknown";
  }
}

MicRequestResult request_mic_permission() {
  const auto helper = recording::audiotap_path();
  if (!helper) return error_result();
  {
    std::lock_guard lock(request_start_mutex());
    // A second request while one runs is refused: two helpers would share
    // the flag, and the first to end would lower it under the other.
    if (REQUEST_ACTIVE.load()) return error_result();
    REQUEST_CANCELLED = false;
    REQUEST_ACTIVE = true;
  }
  MicRequestResult result;
  try {
    result = runner::request(*helper);
  } catch (...) {
    result = error_result();
  }
  REQUEST_ACTIVE = false;
  return result;
}

void cancel_mic_request() {
  if (REQUEST_ACTIVE.load()) REQUEST_CANCELLED = true;
}

void open_mic_settings(SettingsAnswer answered) {
  namespace settings = platform::system_settings;
  settings::open(settings::sound_pane, [answered = std::move(answered)](settings::Opening opening) {
    switch (opening.outcome) {
      case settings::Outcome::opened:
        return answered(base::ok_status());
      case settings::Outcome::not_started:
        return answered(base::err(std::string(settings_failure) + " (" + opening.error + ")"));
      case settings::Outcome::unsuccessful:
        break;
    }
    answered(base::err(settings_failure));
  });
}

void open_screen_capture_settings(SettingsAnswer answered) {
  namespace settings = platform::system_settings;
  settings::open(settings::sound_pane, [answered = std::move(answered)](settings::Opening opening) {
    if (opening.outcome != settings::Outcome::opened) return answered(base::err(settings_failure));
    answered(base::ok_status());
  });
}

base::Result<std::string> reset_microphone_permission() {
  if (!base::app_location::is_bundled_app()) return std::string("dev: skipped");
  // The capture helper's permission answers come from the system (always
  // granted on Linux) or from its test double, which reads only its
  // environment: there is no stored entry to reset.
  return std::string(reset_nothing_text);
}

}  // namespace micpermission
