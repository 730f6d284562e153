#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cerrno>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/confine.hpp"
#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/service_config.hpp"
#include "base/test_hooks.hpp"
#include "base/text.hpp"
#include "base/text.hpp"
#include "processing/child_log.hpp"
#include "processing/cli/cli.hpp"
#include "speakers/profile_store.hpp"
#include "store/child_env.hpp"
#include "store/audio_names.hpp"
#include "store/data_guard.hpp"
#include "store/secrets.hpp"

namespace processing::cli {

namespace fs = std::filesystem;
namespace http = base::http;
using namespace std::chrono_literals;

std::optional<std::string> Args::get(const std::string& name) const {
  auto it = options.find(name);
  if (it == options.end()) return std::nullopt;
  return it->second;
}

bool parse_args(const std::vector<std::string>& argv, const std::vector<std::string>& known, Args& out,
                std::string& error) {
  bool options_end = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      out.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    std::string name = arg, value;
    bool has_value = false;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      error = "unknown option " + name;
      return false;
    }
    if (!has_value) {
      if (i + 1 >= argv.size()) {
        error = "option " + name + " needs a value";
        return false;
      }
      value = argv[++i];
    }
    out.options[name] = value;
  }
  return true;
}

namespace {

// Everything for people goes to stderr, one message per line, with the
// secrets we know taken out (a service may echo what it was sent). The
// program's own log keeps it too: the parent shows only the last lines.
void say(const std::string& text) {
  std::fprintf(stderr, "%s\n", store::redact_known_secrets(text).c_str());
  base::log::warn(text);
}

int fail(const std::string& text) {
  say(text);
  return exit_failed;
}

int user_error(const std::string& text) { return fail("USER_ERROR: " + text); }

int usage_error(const std::string& text) {
  say(text);
  return exit_usage;
}

constexpr const char* unreachable_text =
    "処理サービスに接続できませんでした。通信環境を確認して、しばらくしてから再試行してください。";
constexpr const char* no_answer_text =
    "処理サービスから時間内に応答がありませんでした。通信環境を確認して、しばらくしてから再試行してください。";

// A request that got no answer: unreachable and silent services are the
// user's to retry; anything else is a diagnostic.
int transport_failure(const http::Error& error, const std::string& what) {
  if (error.kind == http::ErrorKind::connect) return user_error(unreachable_text);
  if (error.kind == http::ErrorKind::timeout) return user_error(no_answer_text);
  return fail(what + ": request failed: " + error.message);
}

std::optional<std::string> json_error_member(const std::string& body) {
  auto parsed = base::json::parse(body);
  if (parsed && parsed->is_object())
    if (auto it = parsed->find("error"); it != parsed->end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

std::string status_text(const http::Response& response) {
  std::string text = "server status " + std::to_string(response.status);
  if (response.status == 401) text += " (the application token was refused)";
  if (auto error = json_error_member(response.body)) text += ": " + *error;
  return text;
}

http::Request to_service(http::Request request) {
  request.headers.push_back({"X-App-Token", base::service_config::app_token()});
  return request;
}

std::string local_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d_%H%M%S", &tm);
  return buffer;
}

// Creates the entry `name` of the opened `folder` empty when no entry of
// that name exists, in one step, so of runs racing for one name only one gets
// it (a link in its place counts as taken and is never followed).
enum class Claim { mine, taken, failed };
Claim claim_name(const base::OpenedRoot& folder, const std::string& name) {
  const int fd = ::openat(folder.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return Claim::mine;
  }
  return errno == EEXIST ? Claim::taken : Claim::failed;
}

// A stamp no file of any of `names` (prefix, extension) holds yet in the
// opened `folder`, its files claimed empty for this run, so two runs within
// one second, even at once in separate processes, never replace each other's
// files. A suffix sorts after the bare stamp, keeping name order the run
// order. Nothing when a name can be neither claimed nor found taken.
std::optional<std::string> free_stamp(const base::OpenedRoot& folder,
                                      const std::vector<std::pair<std::string, std::string>>& names) {
  const std::string base = local_stamp();
  for (int n = 1;; ++n) {
    const std::string stamp = n == 1 ? base : base + "_" + std::to_string(n);
    std::vector<std::string> claimed;
    Claim outcome = Claim::mine;
    for (const auto& [prefix, ext] : names) {
      std::string name = prefix + stamp + ext;
      outcome = claim_name(folder, name);
      if (outcome != Claim::mine) break;
      claimed.push_back(std::move(name));
    }
    if (outcome == Claim::mine) return stamp;
    const int error = errno;
    for (const auto& name : claimed) ::unlinkat(folder.fd(), name.c_str(), 0);
    errno = error;
    if (outcome == Claim::failed) return std::nullopt;
  }
}

// Takes back what a run claimed in the opened `folder` and could not fill.
void release_claims(const base::OpenedRoot& folder, std::initializer_list<std::string> names) {
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(folder.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
      ::unlinkat(folder.fd(), name.c_str(), 0);
  }
}

// A JSON file's value in compact form, or nothing when it is missing,
// unreadable or not JSON.
std::optional<base::json::Ordered> json_file(const fs::path& path) {
  auto text = base::fs::read_file(path);
  if (!text) return std::nullopt;
  auto parsed = base::json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<base::json::Ordered> dictionary() {
  auto path = base::fs::env("QUELLON_DICTIONARY_PATH");
  if (!path || path->empty()) return std::nullopt;
  return json_file(*path);
}

// The folder a run writes into, opened once: the data folder's
// output folder by the application's rule when it is named so, any other
// folder as it is (made when missing).
base::Result<base::OpenedRoot, std::string> open_run_folder(const fs::path& folder) {
  const fs::path data = base::paths::data_dir();
  const auto parts = [](const fs::path& p) {
    std::vector<fs::path> out;
    for (const auto& part : p)
      if (!part.empty() && part != ".") out.push_back(part);
    return out;
  };
  if (parts(folder) == parts(data / base::paths::output_folder_name)) {
    auto output = base::open_output_root(data);
    if (!output) return base::err(output.error().text());
    return std::move(*output);
  }
  if (auto made = base::fs::create_dirs(folder); !made) return base::err(made.error());
  auto opened = base::OpenedRoot::of(folder);
  if (!opened) return base::err(base::fs::errno_text(opened.error()));
  return std::move(*opened);
}

}  // namespace

// ---- summarize -------------------------------------------------------------

int summarize(const Args& args) {
  const auto transcript_path = args.get("-f");
  if (!transcript_path) return usage_error("summarize: -f TRANSCRIPT is required");
  base::json::Ordered speaker_map = base::json::Ordered::object();
  if (auto text = args.get("--speaker-map"); text && !base::text::trim_white_space(*text).empty()) {
    auto parsed = base::json::parse(*text);
    if (!parsed) return usage_error("summarize: --speaker-map is not JSON: " + parsed.error());
    speaker_map = std::move(*parsed);
  }
  auto transcript = base::fs::read_file(*transcript_path);
  if (!transcript) return fail("文字起こしファイルを読み込めませんでした: " + transcript.error());
  if (base::text::trim_white_space(*transcript).empty()) return fail("文字起こしが空です。");

  base::json::Ordered body = {{"transcript", *transcript},
                              {"participants", args.get("--participants").value_or("")},
                              {"speaker_map", speaker_map},
                              {"dictionary", dictionary().value_or(base::json::Ordered::object())}};
  http::Request request =
      to_service(http::post_json(base::service_config::processing_url() + "/summarize", base::json::dump_compact(body)));
  request.timeout = 300s;
  auto answer = http::send(request);
  if (!answer) return transport_failure(answer.error(), "summarize");
  if (!answer->success()) return fail("summarize: " + status_text(*answer));
  auto parsed = base::json::parse(answer->body);
  if (!parsed || !parsed->is_object() || !parsed->contains("summary_markdown") ||
      !(*parsed)["summary_markdown"].is_string())
    return fail("summarize: the service answered no summary");
  const std::string summary = (*parsed)["summary_markdown"].get<std::string>();
  if (base::text::trim_white_space(summary).empty()) return fail("summarize: the service answered an empty summary");

  // The output folder by the application's rule, or the folder a run is
  // told (the application hands the one it checked), opened once: the
  // summary is claimed and written beneath what was opened, and one that
  // leads nowhere or to a place the rule refuses is named as the cause.
  auto folder = open_run_folder(args.get("--output-dir").value_or(
      (base::paths::data_dir() / base::paths::output_folder_name).string()));
  if (!folder) return fail("要約ファイルを保存できませんでした: " + folder.error());
  const auto stamp = free_stamp(*folder, {{"summary_", ".md"}});
  if (!stamp) return fail(std::string("要約ファイルを保存できませんでした: ") + std::strerror(errno));
  const std::string name = "summary_" + *stamp + ".md";
  if (auto written = store::atomic_write_text_at(folder->fd(), name, summary); !written) {
    release_claims(*folder, {name});
    return fail("要約ファイルを保存できませんでした: " + written.error());
  }
  // Reported as the folder is spelled, as the application names its files.
  std::printf("%s\n", (folder->spelled() / name).c_str());
  return exit_ok;
}

// ---- notify ----------------------------------------------------------------

namespace {

// Slack reads "&", "<" and ">" as markup (links, mentions such as
// <!channel>); a summary's own text must never ping anyone.
std::string slack_escaped(std::string_view text) { return base::text::escape_markup(text); }

}  // namespace

int notify(const Args& args) {
  const auto webhook = base::fs::env("SLACK_WEBHOOK_URL");
  if (!webhook || base::text::trim_white_space(*webhook).empty())
    return fail("notify: SLACK_WEBHOOK_URL is not set; there is no Slack webhook to post to");
  auto summary = base::fs::read_file(args.positional.at(0));
  if (!summary) return fail("notify: cannot read the summary file: " + summary.error());
  std::string text = slack_escaped(*summary);
  if (auto title = args.get("--title"); title && !title->empty()) text = "*" + slack_escaped(*title) + "*\n\n" + text;

  http::Request request = http::post_json(*webhook, base::json::dump_compact(base::json::Ordered{{"text", text}}));
  request.secret_url = true;
  request.timeout = 30s;
  auto answer = http::send(request);
  if (!answer) return fail("notify: the Slack webhook could not be reached: " + answer.error().message);
  if (!answer->success()) return fail("notify: the Slack webhook answered status " + std::to_string(answer->status));
  return exit_ok;
}

// ---- process ---------------------------------------------------------------

namespace {

// The upload copy is the meeting's audio, so it must not outlive this
// process. Every return removes it; a request to end (the application's quit
// sends SIGTERM to our process group; SIGINT and SIGHUP from a terminal)
// removes it, beneath the folder it was made in, and then ends us by that
// signal as it would have; a kill leaves it to the application's start-up
// sweep, which reads our pid in its name.
char upload_copy_entry[NAME_MAX + 1];
std::atomic<int> upload_copy_folder{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

extern "C" void remove_upload_copy_and_end(int sig) {
  if (const int folder = upload_copy_folder.load(std::memory_order_acquire); folder >= 0)
    ::unlinkat(folder, upload_copy_entry, 0);
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered once this handler returns
}

class UploadCopy {
 public:
  // `upload_<nanos>-<pid>.flac` in the opened `folder`, named by its writer,
  // as the other temporaries of jobs are; ffmpeg starts in the folder and is
  // handed the name.
  explicit UploadCopy(const base::OpenedRoot& folder) : folder_fd(folder.fd()) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    name = store::upload_copy_name(nanos);
    // A name too long to keep here is left to the start-up sweep.
    if (name.size() >= sizeof upload_copy_entry) return;
    std::memcpy(upload_copy_entry, name.c_str(), name.size() + 1);
    upload_copy_folder.store(folder_fd, std::memory_order_release);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction action {}, before{};
      action.sa_handler = remove_upload_copy_and_end;
      sigemptyset(&action.sa_mask);
      if (::sigaction(sig, &action, &before) == 0 && before.sa_handler == SIG_IGN)
        ::sigaction(sig, &before, nullptr);  // a signal we were started to ignore stays ignored
    }
  }
  ~UploadCopy() {
    ::unlinkat(folder_fd, name.c_str(), 0);
    upload_copy_folder.store(-1, std::memory_order_release);
  }
  UploadCopy(const UploadCopy&) = delete;
  UploadCopy& operator=(const UploadCopy&) = delete;

  int folder_fd;
  std::string name;
};

constexpr std::size_t profiles_limit = 921600;

std::string speaker_profiles_text() {
  auto value = json_file(speakers::speaker_profiles_path());
  if (!value) return "{}";
  std::string text = base::json::dump_compact(base::json::sorted(*value));
  if (text.size() > profiles_limit) {
    say("[speaker-profiles] " + std::to_string(text.size() / 1024) +
        "KB > 900KB: 声紋照合を今回は見送ります (プロファイルが大きすぎます)");
    return "{}";
  }
  return text;
}

// The waits between polls: 3 s for the first ten minutes, then 10 s.
// The test switch `QUELLON_TEST_CLI_POLL_MS` (at least 10 ms) replaces both.
std::chrono::milliseconds poll_wait(std::chrono::steady_clock::duration elapsed) {
  if (auto test = base::test_hooks::cli_poll_interval()) return *test;
  return elapsed < 600s ? 3000ms : 10000ms;
}

bool mentions_lost_input(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return text.find("lost track of input") != std::string::npos;
}

// Polls `/result` until the job is done; the result object, or the exit
// status of a failure already reported.
base::Result<base::json::Ordered, int> wait_for_result(const std::string& call_id) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + 7500s;
  std::optional<std::chrono::steady_clock::time_point> lost_since;
  int undecodable = 0;
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    if (now > deadline) return base::err(fail("process: server processing timeout"));
    std::this_thread::sleep_for(poll_wait(now - start));
    http::Request request = to_service(http::get(base::service_config::processing_url() + "/result"));
    request.query = {{"call_id", call_id}};
    request.timeout = 60s;
    auto answer = http::send(request);
    if (!answer) continue;  // a passing hiccup; the deadline bounds the waiting
    const long status = answer->status;
    if (status == 202 || status == 502 || status == 503) continue;
    if (answer->success()) {
      auto parsed = base::json::parse(answer->body);
      if (parsed && parsed->is_object()) return std::move(*parsed);
      if (++undecodable > 2) return base::err(fail("process: decode failed: " + (parsed ? "not an object" : parsed.error())));
      continue;
    }
    if (status == 500 && mentions_lost_input(answer->body)) {
      if (!lost_since) lost_since = std::chrono::steady_clock::now();
      if (std::chrono::steady_clock::now() - *lost_since <= 179s) continue;
    }
    const bool passing = status == 408 || status == 429 || (status >= 300 && status <= 399) ||
                         (status >= 500 && status <= 599 && status != 504);
    // A verdict of the service on the recording is the user's to see.
    if (!passing) return base::err(user_error(json_error_member(answer->body).value_or("文字起こしに失敗しました")));
    return base::err(fail("process: " + status_text(*answer)));
  }
}

std::string text_member(const base::json::Ordered& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

int process(const Args& args) {
  const auto wav_arg = args.get("-f");
  const auto out_arg = args.get("--output-dir");
  if (!wav_arg || !out_arg) return usage_error("process: -f WAV and --output-dir FOLDER are required");
  const fs::path wav = fs::absolute(*wav_arg);
  // Opened once: ffmpeg reads what was opened here, whatever the name leads
  // to by the time it starts.
  auto recording = base::fs::open_regular(wav);
  if (!recording) return user_error("音声ファイルが見つかりません: " + base::fs::lossy(wav));
  // Opened once: the upload copy, the claims and the run's files are all
  // made beneath what was opened.
  auto opened = open_run_folder(*out_arg);
  if (!opened) return fail("出力フォルダを作れませんでした: " + opened.error());
  const base::OpenedRoot& folder = *opened;

  // The service takes 16 kHz mono FLAC; the input is named as a local file,
  // never as something ffmpeg might fetch. ffmpeg starts in the run's folder
  // and writes the copy there by its name.
  const UploadCopy flac(folder);
  const std::string ffmpeg = base::fs::env("QUELLON_FFMPEG").value_or(store::bundled_or_system_tool("ffmpeg"));
  // Created private: the copy is this user's alone from its first byte on.
  base::SpawnOptions options{.umask = 077, .ends_with_program = true};
  const std::string input = "file:" + base::inherited_path(recording->get(), options);
  const std::string output = "file:" + base::name_in_folder(folder.fd(), flac.name, options);
  auto encoded = base::run({ffmpeg.empty() ? store::bundled_or_system_tool("ffmpeg") : ffmpeg, "-nostdin", "-y", "-i",
                            input, "-ar", "16000", "-ac", "1", "-c:a", "flac", "-compression_level", "5", output},
                           30min, options);
  if (!encoded) return fail("ffmpeg を起動できませんでした: " + encoded.error());
  auto written = base::fs::open_regular_at(folder.fd(), flac.name);
  if (!encoded->status.success() || !written)
    return user_error("音声ファイルの変換に失敗しました。対応していない形式の可能性があります。");

  http::Request upload = to_service(http::Request{});
  upload.method = "POST";
  upload.url = base::service_config::processing_url() + "/process_async";
  upload.body_kind = http::BodyKind::multipart;
  // Streamed from the copy as it was opened beneath the run's folder.
  upload.parts.push_back({"file", "", base::fs::fd_path(written->get()), "audio.flac", "audio/flac"});
  upload.parts.push_back({"skip_summary", "false"});
  upload.parts.push_back({"speaker_profiles", speaker_profiles_text()});
  if (auto dict = dictionary()) upload.parts.push_back({"dictionary", base::json::dump_compact(base::json::sorted(*dict))});
  if (auto participants = args.get("--participants"); participants && !participants->empty())
    upload.parts.push_back({"participants", *participants});
  upload.timeout = 900s;
  auto answer = http::send(upload);
  if (!answer) return transport_failure(answer.error(), "process");
  if (!answer->success()) return fail("process: " + status_text(*answer));
  auto accepted = base::json::parse(answer->body);
  if (!accepted || !accepted->is_object() || !accepted->contains("call_id") || !(*accepted)["call_id"].is_string())
    return fail("process: server returned no call_id");

  auto result = wait_for_result((*accepted)["call_id"].get<std::string>());
  if (!result) return result.error();
  if (!result->contains("transcript") || !(*result)["transcript"].is_string())
    return fail("process: the service's result holds no transcript");

  const auto stamp = free_stamp(folder, {{"transcript_", ".txt"}, {"summary_", ".md"}});
  if (!stamp) return fail(std::string("文字起こしファイルを保存できませんでした: ") + std::strerror(errno));
  const std::string transcript_name = "transcript_" + *stamp + ".txt";
  const std::string summary_name = "summary_" + *stamp + ".md";
  if (auto written = store::atomic_write_text_at(folder.fd(), transcript_name, text_member(*result, "transcript"));
      !written) {
    release_claims(folder, {transcript_name, summary_name});
    return fail("文字起こしファイルを保存できませんでした: " + written.error());
  }
  if (auto written = store::atomic_write_text_at(folder.fd(), summary_name, text_member(*result, "summary")); !written) {
    release_claims(folder, {summary_name});
    return fail("要約ファイルを保存できませんでした: " + written.error());
  }
  // Reported as the folder was named to this run.
  const fs::path reported = *out_arg;
  std::printf("%s\n%s\n", (reported / transcript_name).c_str(), (reported / summary_name).c_str());
  return exit_ok;
}

// ---- save-profiles -----------------------------------------------------------

int save_profiles(const Args& args) {
  const auto map = args.get("--speaker-map");
  const auto profiles = args.get("--profiles");
  if (!map || !profiles || profiles->empty())
    return usage_error("save-profiles: --speaker-map JSON and --profiles PATH are required");
  // The embeddings come as JSON text, or as the path of a run's
  // embeddings file (which is what the application hands over).
  std::string embeddings = args.get("--embeddings").value_or("");
  if (const auto trimmed = base::text::trim_white_space(embeddings); !trimmed.empty() && trimmed.front() != '{') {
    auto text = base::fs::read_file(std::string(trimmed));
    if (!text) return fail("save-profiles: cannot read the embeddings file: " + text.error());
    embeddings = std::move(*text);
  }
  auto merged = speakers::merge_meeting_speakers(*profiles, *map, embeddings);
  if (!merged) return fail("話者プロファイルを保存できませんでした: " + merged.error());
  for (const auto& name : *merged) std::printf("%s\n", name.c_str());
  return exit_ok;
}

}  // namespace processing::cli
