#pragma once
// The application's side of the iCloud link: it loads the iCloud sync library
// at run time, initialises it (with retries), drains its JSON events once a
// second into UI events, starts a poll for new phone recordings every
// twentieth second, and gives the UI its upload, fetch and write-back
// operations. Everything it does is written to its own plain-text log,
// `$HOME/.quellon/data/cloudkit_ffi.log`, and to standard error.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace icloud {

using Json = base::json::Ordered;

// ---- the library ------------------------------------------------------------

// The library's C interface as a table, so that tests can put a fake behind
// it (or wrap the real one to watch its calls).
struct Library {
  std::function<std::int32_t()> init;
  std::function<void()> poll;
  std::function<char*()> drain_events;
  std::function<void(char*)> free_string;
  std::function<std::int32_t(const char* recording_id, const char* dest_path)> fetch_audio;
  std::function<std::int32_t(const char* json)> upload_meeting;
  std::function<std::int32_t(const char* text)> upload_dictionary;
  std::function<std::int32_t(const char* recording_id, const char* transcript, const char* summary)>
      update_recording;
};

inline constexpr const char* library_file_name = "libquellon_cloudkit.so";

// Where the library is, by the rule the application uses for its helper
// programs: beside the program when installed; in a development run beside
// the program when it runs from the build folder, then in $QUELLON_BIN_DIR.
std::optional<std::filesystem::path> library_path();

// Opens the library (it stays loaded for the life of the process) and looks
// up its eight functions. The error names what failed.
base::Result<Library> load_library(const std::filesystem::path& path);
// `load_library` of `library_path()`.
base::Result<Library> load_default_library();

// ---- time -------------------------------------------------------------------

// QUELLON_TEST_CLOUDKIT_TIME_SCALE, the library's test factor on its waits: the
// client applies it to its own waits too (ticks, retry delays, time-outs), so
// that their order against the library's stays as it is. Unset, empty, not a
// number, zero or negative: 1; clamped to [1e-6, 1e3] (base/test_hooks.hpp).
double time_scale();
std::chrono::nanoseconds scaled(std::chrono::nanoseconds d);

// Timers and the blocking pool, behind an interface so that tests can drive
// the one-second loop and the retry delays by hand.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Runs `fn` once `delay` (unscaled) has passed.
  virtual void after(std::chrono::nanoseconds delay, std::function<void()> fn) = 0;
  // Runs `work` on the blocking pool.
  virtual void blocking(std::function<void()> work) = 0;
};

// The application's async runtime, with the test time scale applied.
Scheduler& runtime_scheduler();

// ---- the log ----------------------------------------------------------------

inline constexpr std::uintmax_t log_rotate_bytes = 5 * 1024 * 1024;

// `$HOME/.quellon/data/cloudkit_ffi.log` ("/.quellon/data/..." without HOME).
std::filesystem::path log_path();

// Appends "[<unix seconds>] <message>" to the log (moving it aside as
// `cloudkit_ffi.log.old` past 5 MiB) and writes "[cloudkit] <message>" to
// standard error; never fails. CR and LF in the message are written as "\r"
// and "\n", so no message can forge a line, and the secrets the diagnostic
// log hides are hidden in both lines. The file is opened as every log of the
// data folder is (store/private_log.hpp): never through a link, never
// waiting on a FIFO.
void log_to_file(const std::string& message);

// What the UI puts into the same log.
void cloudkit_log_react(const std::string& message);

// ---- messages ---------------------------------------------------------------

inline constexpr const char* not_ready_message = "CloudKit はまだ準備中です。";
inline constexpr const char* upload_sync_off_message = "iCloud 同期はOFFです。";
inline constexpr const char* writeback_sync_off_message = "iCloud 同期は OFF です。";
inline constexpr const char* settings_unknown_message = "iCloud 同期設定を確認できないため送信を停止しました。";
inline constexpr const char* fetch_destination_message =
    "音声の保存先は出力フォルダ直下のファイルに限られます: ";

// ---- the iCloud permission --------------------------------------------------

// Reads settings.json itself on every call: the stored choice when there is
// one, else the enabled flag (true when missing). False when the file is
// missing, unreadable or does not parse.
bool icloud_sync_allowed();

// `f`'s result when sync is allowed; otherwise the message, without calling `f`.
base::Result<std::int32_t> with_icloud_upload_permission(const std::function<std::int32_t()>& f);

}  // namespace icloud

// ---- the repeat filter --------------------------------------------------------

namespace cloudkit_log_quiet {

// "<processing_status>|<transcript present>|<summary present>".
std::string signature(const base::json::Ordered& event);

// Keeps a drain that holds nothing but unchanged re-announcements of the same
// recordings from being logged more than once every 1800 s.
class RepeatLogFilter {
 public:
  static constexpr std::uint64_t quiet_seconds = 1800;
  bool should_log_batch(const std::vector<base::json::Ordered>& events, std::uint64_t now);

 private:
  std::unordered_map<std::string, std::pair<std::string, std::uint64_t>> seen_;
};

}  // namespace cloudkit_log_quiet

namespace icloud {

// ---- the client -------------------------------------------------------------

// Broadcasts a UI event to every window; the error is the shell's text.
using Emitter = std::function<base::Status<>(const std::string& event, const Json& payload)>;
using LibraryLoader = std::function<base::Result<Library>()>;

class Client {
 public:
  static constexpr std::uint32_t poll_every_ticks = 20;
  static constexpr std::uint32_t poll_log_every_ticks = 1800;

  Client(Scheduler& scheduler, LibraryLoader loader);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Where UI events go; without one they are dropped.
  void set_emitter(Emitter emit);

  // Once per client: loads the library and runs the first initialisation on the blocking pool,
  // then starts the retries (after a result above 1) and the one-second loop.
  // When the library cannot be loaded or the first initialisation ends
  // abnormally nothing else starts.
  void start();

  // Drains the library's queue once and emits the UI events.
  void drain_and_emit();

  // True from the first successful initialisation on.
  bool initialized() const { return initialized_.load(); }

  // Uploads the dictionary in the background when the library is ready and
  // sync is allowed; every outcome only goes to the log.
  void sync_dictionary_best_effort();

  // ---- commands ----
  base::Status<> set_icloud_sync_enabled(bool enabled);
  base::Status<> cloudkit_list_pending();
  // `output_path` must name a file directly in the output folder, which is
  // opened once for the fetch: a link there that leads nowhere or must not
  // be used (base::open_output_root) is answered with why.
  base::Status<> cloudkit_fetch_audio(const std::string& recording_id, const std::string& output_path);
  base::Status<> cloudkit_upload_meeting(const Json& payload);
  base::Status<> cloudkit_update_recording(const std::string& recording_id, const std::optional<std::string>& transcript,
                                           const std::optional<std::string>& summary);
  base::Status<> cloudkit_writeback_for_meeting(const std::string& recording_id,
                                                const std::optional<std::string>& transcript_path,
                                                const std::optional<std::string>& summary_markdown);

 private:
  std::int32_t first_initialisation();
  void retry(std::size_t attempt);
  void schedule_tick();
  void tick();
  void became_ready(const char* line);
  base::Status<> emit(const std::string& event, const Json& payload);
  std::shared_ptr<const Library> library() const;
  // A fetch's completion names the audio as the page was told it lies, not
  // the way the library was handed it.
  Json fetched_as_shown(const Json& event);

  Scheduler& scheduler_;
  LibraryLoader loader_;
  mutable std::mutex library_mutex_;
  std::shared_ptr<const Library> library_;  // set once, before the first initialisation
  std::atomic<bool> started_{false};
  std::atomic<bool> initialized_{false};
  std::uint32_t ticks_ = 0;  // the loop's alone
  std::mutex filter_mutex_;
  cloudkit_log_quiet::RepeatLogFilter filter_;
  std::mutex emit_mutex_;
  Emitter emit_;
  std::mutex fetch_mutex_;
  std::map<std::string, std::string> fetch_paths_;  // handed to the library -> shown to the page
};

// One blocking library call under the client's own time-out: the value, or
// "CloudKit の応答がありません (<seconds>秒)。" after the (scaled) time-out, with the
// line "<label> timed out (<seconds>s)" in the log; the call itself runs on to
// its end. A call that throws gives its text.
base::Result<std::int32_t> blocking_with_timeout(const std::string& label, int seconds,
                                                 std::function<base::Result<std::int32_t>()> work);

// "nul byte found in provided data at position: N" when `text` holds a NUL.
base::Status<> check_no_nul(const std::string& text);

// The process-wide client of the application (the runtime's scheduler and the
// library beside the program).
Client& client();

// QUELLON_DISABLE_CLOUDKIT is exactly "1" (bytes compared: "1 ", "true" or a
// value that is not UTF-8 leave the client on).
bool disabled_by_environment();

// From the application's set-up: unless QUELLON_DISABLE_CLOUDKIT is exactly
// "1", starts the client with `emit` as its way to the windows.
void start_from_setup(Emitter emit);

}  // namespace icloud
