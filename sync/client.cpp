// The iCloud client: start-up with retries, the one-second loop, event
// forwarding, the dictionary upload and the commands.
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/confine.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "dictionary/dictionary.hpp"
#include "store/secrets.hpp"
#include "store/settings.hpp"
#include "sync/cloudkit.hpp"

namespace icloud {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---- the iCloud permission --------------------------------------------------

namespace {

enum class SyncSetting { on, off, unknown };

SyncSetting stored_sync_setting() {
  auto text = base::fs::read_file(base::paths::data_dir() / "settings.json");
  if (!text || !base::utf8::is_valid(*text)) return SyncSetting::unknown;
  auto settings = store::read_settings(*text);
  if (!settings) return SyncSetting::unknown;
  bool on = settings->icloud_sync_choice.value_or(settings->icloud_sync_enabled);
  return on ? SyncSetting::on : SyncSetting::off;
}

}  // namespace

bool icloud_sync_allowed() { return stored_sync_setting() == SyncSetting::on; }

base::Result<std::int32_t> with_icloud_upload_permission(const std::function<std::int32_t()>& f) {
  switch (stored_sync_setting()) {
    case SyncSetting::on:
      return f();
    case SyncSetting::off:
      return base::err(upload_sync_off_message);
    case SyncSetting::unknown:
      break;
  }
  return base::err(settings_unknown_message);
}

// ---- blocking calls -----------------------------------------------------------

base::Result<std::int32_t> blocking_with_timeout(const std::string& label, int seconds,
                                                 std::function<base::Result<std::int32_t>()> work) {
  auto promise = std::make_shared<std::promise<base::Result<std::int32_t>>>();
  auto future = promise->get_future();
  try {
    // A thread of its own: the call must start at once whatever else is
    // waiting, and it runs on to its end when the wait below gives up.
    std::thread([promise, work = std::move(work)] {
      try {
        promise->set_value(work());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    }).detach();
  } catch (const std::exception& e) {
    return base::err(fmt::format("the blocking task could not start: {}", e.what()));
  }
  if (future.wait_for(scaled(std::chrono::seconds(seconds))) != std::future_status::ready) {
    log_to_file(fmt::format("{} timed out ({}s)", label, seconds));
    return base::err(fmt::format("CloudKit の応答がありません ({}秒)。", seconds));
  }
  try {
    return future.get();
  } catch (const std::exception& e) {
    return base::err(fmt::format("the blocking task failed: {}", e.what()));
  } catch (...) {
    return base::err("the blocking task failed");
  }
}

base::Status<> check_no_nul(const std::string& text) {
  auto at = text.find('\0');
  if (at == std::string::npos) return base::ok_status();
  return base::err(fmt::format("nul byte found in provided data at position: {}", at));
}

// ---- the client -----------------------------------------------------------------

Client::Client(Scheduler& scheduler, LibraryLoader loader) : scheduler_(scheduler), loader_(std::move(loader)) {}

void Client::set_emitter(Emitter emit) {
  std::lock_guard lock(emit_mutex_);
  emit_ = std::move(emit);
}

base::Status<> Client::emit(const std::string& event, const Json& payload) {
  Emitter emit;
  {
    std::lock_guard lock(emit_mutex_);
    emit = emit_;
  }
  if (!emit) return base::err("no window to send events to");
  try {
    return emit(event, payload);
  } catch (const std::exception& e) {
    return base::err(std::string(e.what()));
  }
}

std::shared_ptr<const Library> Client::library() const {
  std::lock_guard lock(library_mutex_);
  return library_;
}

namespace {

// No retries and no loop for this run.
void not_started(const std::string& why) {
  const std::string line = "cloudkit listener could not start: " + why;
  base::log::warn(line);
  log_to_file(line);
}

}  // namespace

void Client::start() {
  if (started_.exchange(true)) return;
  scheduler_.blocking([this] {
    std::int32_t code = 0;
    try {
      auto loaded = loader_();
      if (!loaded) throw std::runtime_error(loaded.error());
      {
        std::lock_guard lock(library_mutex_);
        library_ = std::make_shared<const Library>(std::move(*loaded));
      }
      code = first_initialisation();
    } catch (const std::exception& e) {
      not_started(e.what());
      return;
    } catch (...) {
      not_started("the blocking task failed");
      return;
    }
    if (code > 1) retry(0);
    schedule_tick();
  });
}

std::int32_t Client::first_initialisation() {
  auto lib = library();
  log_to_file("calling quellon_cloudkit_init()");
  const std::int32_t code = lib->init();
  log_to_file(fmt::format("init returned: {}", code));
  if (code == 0) {
    became_ready("CloudKit FFI initialized OK");
  } else if (code == 1) {
    log_to_file("CloudKit FFI: no iCloud account");
  } else {
    log_to_file(fmt::format("CloudKit FFI: init failed with code {}", code));
  }
  drain_and_emit();
  return code;
}

void Client::became_ready(const char* line) {
  initialized_.store(true);
  log_to_file(line);
  sync_dictionary_best_effort();
}

void Client::retry(std::size_t attempt) {
  static constexpr std::array<int, 3> delays = {60, 300, 900};
  if (attempt >= delays.size()) return;
  scheduler_.after(std::chrono::seconds(delays[attempt]), [this, attempt] {
    if (initialized_.load()) return;
    scheduler_.blocking([this, attempt] {
      std::int32_t code = 2;
      try {
        code = library()->init();
      } catch (...) {
        code = 2;
      }
      log_to_file(fmt::format("init retry returned: {}", code));
      if (code == 0) {
        became_ready("CloudKit FFI initialized OK (retry)");
        drain_and_emit();
        return;
      }
      if (code == 1) return;  // no account: nothing more this run
      retry(attempt + 1);
    });
  });
}

void Client::schedule_tick() {
  scheduler_.after(1s, [this] { tick(); });
}

void Client::tick() {
  if (initialized_.load()) {
    if (ticks_ % poll_every_ticks == 0) {
      if (ticks_ % poll_log_every_ticks == 0) log_to_file(fmt::format("polling CloudKit (tick={})", ticks_));
      library()->poll();
    }
    drain_and_emit();
  }
  ++ticks_;
  schedule_tick();
}

namespace {

const std::string* event_name(const Json& event) {
  if (!event.is_object()) return nullptr;
  auto it = event.find("event");
  if (it == event.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// `event` with every text in it hidden as the logs hide it, the rest of each
// text kept. What the library says in its own words (a failed operation's
// message quotes what the service or the system answered) reaches the page
// as it reaches the logs: without a webhook, a token or an ID token in it.
Json hidden_texts(const Json& event) {
  if (event.is_string()) return Json(store::redact_known_secrets(event.get<std::string>()));
  if (!event.is_structured()) return event;
  Json out = event;
  for (auto& value : out) value = hidden_texts(value);
  return out;
}

}  // namespace

void Client::drain_and_emit() {
  auto lib = library();
  if (!lib) return;
  char* raw = lib->drain_events();
  if (raw == nullptr) return;
  const std::string text = base::utf8::lossy(raw);
  lib->free_string(raw);

  auto parsed = base::json::parse(text);
  if (!parsed) {
    log_to_file("CloudKit FFI: unparseable events: " + text);
    return;
  }
  if (!parsed->is_array()) return;
  const std::vector<Json> events(parsed->begin(), parsed->end());

  bool log_batch;
  {
    std::lock_guard lock(filter_mutex_);
    log_batch = filter_.should_log_batch(events, base::unix_seconds());
  }
  if (log_batch) {
    // The preview is cut from the text with its secrets already hidden: one
    // cut in two would no longer be recognised in the line.
    const std::string hidden = store::redact_known_secrets(text);
    log_to_file(fmt::format("drained events: {} bytes, preview: {}", text.size(), base::utf8::take_scalars(hidden, 300)));
  }

  for (const auto& drained : events) {
    const std::string* name = event_name(drained);
    const std::string kind = name ? *name : std::string();
    // A new recording's texts are the recording's own (its title,
    // transcript and summary, as the phone wrote them), which the page keeps
    // as the meeting's: they go as they are. Every other event is the
    // library's.
    const bool own_texts = kind == "new_recording";
    const Json hidden = own_texts ? Json() : hidden_texts(drained);
    const Json& event = own_texts ? drained : hidden;
    if (kind == "ready") {
      base::log::info("cloudkit FFI: ready");
      (void)emit("cloudkit-ready", event);
    } else if (kind == "no_icloud_account") {
      base::log::warn("cloudkit FFI: no iCloud account");
      (void)emit("cloudkit-no-account", event);
    } else if (kind == "error") {
      base::log::warn("cloudkit FFI error: " + base::json::dump_compact(event));
      (void)emit("cloudkit-error", event);
    } else if (kind == "new_recording") {
      auto id_it = event.find("recording_id");
      const std::string id = id_it != event.end() && id_it->is_string() ? id_it->get<std::string>() : "?";
      if (log_batch) log_to_file("emitting cloudkit-new-recording to React: " + id);
      auto sent = emit("cloudkit-new-recording", event);
      if (!sent) {
        log_to_file(fmt::format("emit FAILED: {}: {}", id, sent.error()));
      } else if (log_batch) {
        log_to_file("emit OK");
      }
    } else if (kind == "fetch_complete") {
      (void)emit("cloudkit-fetch-complete", fetched_as_shown(event));
    } else if (kind == "update_complete") {
      (void)emit("cloudkit-update-complete", event);
    } else {
      base::log::debug("cloudkit FFI unknown event: " + base::json::dump_compact(event));
    }
  }
}

Json Client::fetched_as_shown(const Json& event) {
  auto path = event.find("path");
  if (path == event.end() || !path->is_string()) return event;
  std::lock_guard lock(fetch_mutex_);
  auto shown = fetch_paths_.find(path->get<std::string>());
  if (shown == fetch_paths_.end()) return event;
  Json out = event;
  out["path"] = shown->second;
  fetch_paths_.erase(shown);
  return out;
}

// ---- the dictionary ---------------------------------------------------------------

namespace {

std::int32_t upload_dictionary_body(const Library& lib) {
  auto content = base::fs::read_file(dictionary::dictionary_path());
  if (!content || !base::utf8::is_valid(*content)) {
    log_to_file("dictionary sync skipped: dictionary.json unreadable");
    return -1;
  }
  std::string text = std::move(*content);
  // The phone reads one stable form whatever the file's layout: compact, with
  // every object's keys in byte order. Text that is not JSON goes as it is.
  if (auto parsed = base::json::parse(text)) {
    try {
      text = base::json::dump_compact(base::json::sorted(*parsed));
    } catch (const std::exception&) {
    }
  }
  if (text.find('\0') != std::string::npos) {
    log_to_file("dictionary sync skipped: dictionary.json contains NUL");
    return -1;
  }
  return lib.upload_dictionary(text.c_str());
}

}  // namespace

void Client::sync_dictionary_best_effort() {
  if (!initialized_.load()) return;
  if (!icloud_sync_allowed()) {
    log_to_file("dictionary sync skipped: iCloud 同期は OFF");
    return;
  }
  auto lib = library();
  scheduler_.blocking([lib] {
    auto result = blocking_with_timeout("upload_dictionary", 60,
                                        [lib]() -> base::Result<std::int32_t> { return upload_dictionary_body(*lib); });
    if (!result) {
      log_to_file("dictionary sync failed: " + result.error());
    } else if (*result >= 0) {
      log_to_file(fmt::format("dictionary sync to CloudKit rc={}", *result));
    }
  });
}

// ---- the commands --------------------------------------------------------------------

base::Status<> Client::set_icloud_sync_enabled(bool enabled) {
  auto saved = store::update_settings([enabled](store::AppSettings& s) {
    s.icloud_sync_enabled = enabled;
    s.icloud_sync_choice = enabled;
  });
  if (!saved) return saved;
  // The setting is saved: a window that missed the event still reads it.
  if (auto sent = emit("icloud-sync-changed", enabled); !sent)
    log_to_file("icloud-sync-changed emit FAILED: " + sent.error());
  return base::ok_status();
}

base::Status<> Client::cloudkit_list_pending() {
  if (!initialized_.load()) return base::err(not_ready_message);
  auto lib = library();
  auto result = blocking_with_timeout("poll", 30, [lib]() -> base::Result<std::int32_t> {
    lib->poll();
    return 0;
  });
  if (!result) return base::err(result.error());
  return base::ok_status();
}

namespace {

// Where a fetch writes: a plain file directly inside the output folder,
// which is opened once for the fetch by its rule. The path's folder is that
// very folder, and what is there now (if anything) is a regular file, not a
// link or a folder.
struct FetchDestination {
  // Held while the library's call runs, so the path it is handed keeps
  // naming this folder.
  std::shared_ptr<const base::OpenedRoot> folder;
  std::string name;
  // What the library is handed: the entry through this process's descriptor
  // of the folder, never the way through its link, which may lead elsewhere
  // by the time the copy is written.
  std::string handed() const { return base::fs::fd_path(folder->fd()) + "/" + name; }
  // How the page is told where the audio went: where the folder lies.
  std::string shown() const { return base::fs::lossy(folder->real() / name); }
};

// The destination of `output_path`; the error is what the command answers.
base::Result<FetchDestination> fetch_destination(const std::string& output_path) {
  const auto refused = [&] { return base::err(std::string(fetch_destination_message) + output_path); };
  const fs::path path(output_path);
  if (!path.is_absolute()) return refused();
  auto root = base::open_output_root();
  if (!root) return base::err(root.error().reason_or(std::string(fetch_destination_message) + output_path));
  auto name = root->entry_name(path);
  if (!name) return refused();
  struct stat st;
  if (::fstatat(root->fd(), name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) return refused();
  return FetchDestination{std::make_shared<const base::OpenedRoot>(std::move(*root)), std::move(*name)};
}

// The transcript text when `path` names a regular UTF-8 file of the data,
// by the rule for paths into it (inside the data folder or the output folder,
// wherever a link has moved that; links inside may not lead out of both);
// nothing otherwise.
std::optional<std::string> transcript_in_data_folder(const std::string& path) {
  auto fd = base::open_regular_in_data(path, base::paths::data_dir());
  if (!fd) return std::nullopt;
  auto text = base::fs::read_fd(fd->get());
  if (!text || !base::utf8::is_valid(*text)) return std::nullopt;
  return std::move(*text);
}

std::optional<std::string> without_nul(const std::optional<std::string>& text) {
  if (!text || text->find('\0') != std::string::npos) return std::nullopt;
  return text;
}

}  // namespace

base::Status<> Client::cloudkit_fetch_audio(const std::string& recording_id, const std::string& output_path) {
  if (!initialized_.load()) return base::err(not_ready_message);
  if (auto ok = check_no_nul(recording_id); !ok) return ok;
  if (auto ok = check_no_nul(output_path); !ok) return ok;
  auto dest = fetch_destination(output_path);
  if (!dest) return base::err(dest.error());
  {
    std::lock_guard lock(fetch_mutex_);
    fetch_paths_[dest->handed()] = dest->shown();
  }
  auto lib = library();
  auto result = blocking_with_timeout("fetch_audio", 900, [lib, recording_id, dest = *dest]()
                                                              -> base::Result<std::int32_t> {
    return lib->fetch_audio(recording_id.c_str(), dest.handed().c_str());
  });
  if (!result) return base::err(result.error());
  if (*result != 0) return base::err(fmt::format("CloudKit からの音声取得に失敗しました (code {})", *result));
  return base::ok_status();
}

base::Status<> Client::cloudkit_upload_meeting(const Json& payload) {
  if (!initialized_.load()) return base::err(not_ready_message);
  const std::string text = base::json::dump_compact(payload);
  auto lib = library();
  auto result = blocking_with_timeout("upload_meeting", 60, [lib, text] {
    return with_icloud_upload_permission([&] { return lib->upload_meeting(text.c_str()); });
  });
  if (!result) return base::err(result.error());
  if (*result != 0) return base::err(fmt::format("CloudKit アップロードに失敗しました (code {})", *result));
  return base::ok_status();
}

base::Status<> Client::cloudkit_update_recording(const std::string& recording_id,
                                                 const std::optional<std::string>& transcript,
                                                 const std::optional<std::string>& summary) {
  if (!initialized_.load()) return base::err(not_ready_message);
  if (!icloud_sync_allowed()) return base::err(writeback_sync_off_message);
  if (auto ok = check_no_nul(recording_id); !ok) return ok;
  // A field that cannot travel as C text is left as it is on the record.
  auto sent_transcript = without_nul(transcript);
  auto sent_summary = without_nul(summary);
  auto lib = library();
  auto result = blocking_with_timeout(
      "update_recording", 60, [lib, recording_id, sent_transcript, sent_summary]() -> base::Result<std::int32_t> {
        return lib->update_recording(recording_id.c_str(), sent_transcript ? sent_transcript->c_str() : nullptr,
                                     sent_summary ? sent_summary->c_str() : nullptr);
      });
  if (!result) return base::err(result.error());
  if (*result != 0) return base::err(fmt::format("CloudKit への書き戻しに失敗しました (code {})", *result));
  return base::ok_status();
}

base::Status<> Client::cloudkit_writeback_for_meeting(const std::string& recording_id,
                                                      const std::optional<std::string>& transcript_path,
                                                      const std::optional<std::string>& summary_markdown) {
  std::optional<std::string> transcript;
  if (transcript_path && !transcript_path->empty()) transcript = transcript_in_data_folder(*transcript_path);
  return cloudkit_update_recording(recording_id, transcript, summary_markdown);
}

// ---- the application's client ------------------------------------------------------

Client& client() {
  static Client* instance = new Client(runtime_scheduler(), load_default_library);  // lives with the process
  return *instance;
}

bool disabled_by_environment() {
  const char* value = std::getenv("QUELLON_DISABLE_CLOUDKIT");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

void start_from_setup(Emitter emit) {
  Client& c = client();
  c.set_emitter(std::move(emit));
  if (disabled_by_environment()) return;
  c.start();
}

}  // namespace icloud
