/*
 * Runs one recording through the cloud processing service. process_via_cloud_run has ffmpeg encode
 * the recording into a temporary 16 kHz mono FLAC in the output folder. It refuses the FLAC when
 * its measured levels are near silence or it is too large; otherwise it hands the FLAC, the
 * speaker profiles and the dictionary text to the single-request or the chunked upload according
 * to size. The temporary is removed before polling starts. poll_result then asks /result for the
 * returned call_id until there is a result, an error or the deadline, and each failure is
 * classified as final or passing.
 */
#include "processing/cloud_client.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/clock.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"
#include "dictionary/dictionary.hpp"
#include "processing/chunked_upload.hpp"
#include "processing/timing.hpp"
#include "processing/upload_support.hpp"
#include "recording/housekeeping.hpp"
#include "speakers/profile_store.hpp"
#include "store/audio_names.hpp"
#include "store/child_env.hpp"
#include "store/event_log.hpp"
#include "store/secrets.hpp"

namespace processing::cloud {

namespace {

using namespace std::chrono_literals;
using Json = base::json::Ordered;

// An encode of ten hours of audio takes minutes; this only bounds a hung tool.
constexpr auto encode_limit = std::chrono::hours(4);
// The lost-input window is compared in nominal_secs, which divides the limit scale out; the
// deadline and fast period go through scaled_limit and scaled instead.
constexpr auto poll_deadline = 7500s;
constexpr auto fast_poll_period = 600s;
// 179 rather than 180: with 3 s polls the 61st lost reply comes 180 s after the first one, and
// that reply is the one that gives up.
constexpr std::int64_t lost_input_window_secs = 179;

// Added to the timestamp so that two calls within the same nanosecond still try different names.
std::atomic<std::uint64_t> flac_counter{0};

// The temporary FLAC in the opened output folder, created empty and private
// beneath its descriptor before ffmpeg writes it, so two calls can never
// share one; its name there, which ffmpeg (started in the folder) and the
// upload use. It carries this process's pid in its name: a crash or a kill
// during the encode or the upload leaves it to the next start's sweep of dead
// jobs' temporaries instead of keeping a copy of the meeting's audio for
// weeks.
std::string make_temporary_flac(const base::OpenedRoot& out) {
  for (;;) {
    const auto since = base::clock().now().time_since_epoch();
    // A clock reading before the epoch counts as 0 rather than a negative name stamp.
    auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    ns += static_cast<std::int64_t>(flac_counter.fetch_add(1));
    std::string name = store::upload_copy_name(ns);
    // O_EXCL makes an existing name fail with EEXIST, so the loop tries the next stamp; O_NOFOLLOW
    // refuses a symbolic link lying under that name.
    const int fd = ::openat(out.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            base::fs::private_file_mode);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) return name;  // ffmpeg will report what is wrong
  }
}

// Nullopt when the file is unreadable or not JSON; otherwise keys are sorted and whitespace
// dropped, so {"b":…,"a":2} is sent as {"a":2,"b":…}.
std::optional<std::string> compact_json_of_file(const std::filesystem::path& path) {
  auto text = base::fs::read_file(path);
  if (!text) return std::nullopt;
  auto value = base::json::parse(*text);
  if (!value) return std::nullopt;
  return base::json::dump_compact(base::json::sorted(*value));
}

// Nullopt when the value is not an object, the key is missing or its value is not a string, so a
// JSON array body yields nothing.
std::optional<std::string> string_member(const Json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// transcript and summary fall back to empty strings; the other members stay unset when absent or
// not strings.
CloudRunOutput output_of(const Json& value) {
  CloudRunOutput out;
  out.transcript = string_member(value, "transcript").value_or("");
  out.summary = string_member(value, "summary").value_or("");
  out.embeddings = string_member(value, "embeddings");
  out.suggestions = string_member(value, "suggestions");
  out.speaker_samples = string_member(value, "speaker_samples");
  out.line_times = string_member(value, "line_times");
  out.asr_cache = string_member(value, "asr_cache");
  return out;
}

// Time on the process clock in the nominal seconds of the lost-input window
// (the test limit scale divided out).
std::int64_t nominal_secs(std::chrono::steady_clock::duration d) {
  // Truncates toward zero, so 120.9 nominal seconds log as 120; a negative span logs as 0.
  const double secs = std::chrono::duration<double>(d).count() / limit_scale();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

}  // namespace

std::string ffmpeg_file_argument(const std::filesystem::path& path) {
  // Relative paths become absolute and ".." is folded, so "/a/b/../c.wav" gives "file:/a/c.wav",
  // and a colon inside a name such as "http:evil.wav" stays part of the file path.
  return "file:" + std::filesystem::absolute(path).lexically_normal().string();
}

bool is_modal_lost_input(std::string_view text) {
  // Only ASCII letters are lowered; the phrase must then appear word for word, so "lost track of
  // the input" does not match.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("lost track of input") != std::string::npos;
}

std::string speaker_profiles_text() {
  std::string text = compact_json_of_file(speakers::speaker_profiles_path()).value_or("{}");
  // The limit applies to the compact text: 921600 bytes pass, while 921601 are dropped and
  // reported as 900KB by integer division; the job still goes out with "{}".
  if (text.size() > max_form_text_bytes) {
    std::fprintf(stderr,
                 "[speaker-profiles] %zuKB > 900KB: 声紋照合を今回は見送ります (プロファイルが大きすぎます)\n",
                 text.size() / 1024);
    text = "{}";
  }
  return text;
}

std::optional<std::string> dictionary_text() {
  auto text = compact_json_of_file(dictionary::dictionary_path());
  // A missing, non-JSON or oversized dictionary alike yields nullopt, which leaves the dictionary
  // part out of the request.
  if (text && text->size() > max_form_text_bytes) return std::nullopt;
  return text;
}

CloudResult<std::string> upload_single_and_spawn(const UploadRequest& request) {
  // The guard is held until the function returns; the tests see one acquire and one release for
  // each call, whatever the outcome.
  auto guard = upload_support::SleepGuard::acquire();
  upload_support::emit_progress(request.meeting_id, 0, 1);
  auto flac = base::fs::open_regular_at(request.folder, request.flac);
  auto bytes = flac ? base::fs::read_fd(flac->get()) : base::Result<std::string>(base::err(flac.error()));
  if (!bytes) return final_failure(fmt::format("音声の読み込みに失敗しました ({})", bytes.error()));
  ::unlinkat(request.folder, request.flac.c_str(), 0);

  base::http::Request post;
  post.method = "POST";
  post.url = service_url("/process_async");
  post.headers = {app_token_header()};
  post.body_kind = base::http::BodyKind::multipart;
  post.parts.push_back({.name = "file", .value = std::move(*bytes), .file = std::nullopt, .filename = "audio.flac",
                        .content_type = "audio/flac"});
  post.parts.push_back({.name = "skip_summary", .value = request.skip_summary ? "true" : "false"});
  // Zero means no count was given, and the part is left out.
  if (request.num_speakers != 0) {
    post.parts.push_back({.name = "num_speakers", .value = std::to_string(request.num_speakers)});
  }
  post.parts.push_back({.name = "speaker_profiles", .value = request.profiles});
  if (request.dictionary) post.parts.push_back({.name = "dictionary", .value = *request.dictionary});
  if (request.alt_diarize) post.parts.push_back({.name = "alt_diarize", .value = "true"});
  if (request.audio_layout) post.parts.push_back({.name = "audio_layout", .value = *request.audio_layout});
  // The cache is sent only together with alt_diarize; without it a given cache is dropped.
  if (request.asr_cache && request.alt_diarize) {
    post.parts.push_back({.name = "asr_cache", .value = *request.asr_cache, .file = std::nullopt,
                          .filename = "asr_cache.b64", .content_type = "text/plain"});
  }

  const base::http::Client client(base::http::ClientOptions{.timeout = 900s});
  auto reply = client.send(post);
  // A transport failure is passing, not final.
  if (!reply) return passing_failure("request failed: " + reply.error().message);
  if (reply->success()) {
    auto value = base::json::parse(reply->body);
    if (!value) return passing_failure("decode failed: " + value.error());
    auto id = string_member(*value, "call_id");
    // An id that fails is_valid_service_id is treated as no id at all.
    if (!id || !is_valid_service_id(*id)) return passing_failure("server returned no call_id");
    return *id;
  }
  // A passing status such as 503 gives "server status 503 Service Unavailable"; anything else,
  // such as 404, is final with the fixed message.
  if (is_passing_status(reply->status)) return passing_failure("server status " + status_text(reply->status));
  return final_failure(transcription_failed_message);
}

CloudResult<CloudRunOutput> poll_result(const std::string& call_id) {
  const base::http::Client client(base::http::ClientOptions{.timeout = 60s});
  const auto start = base::clock().steady_now();
  const auto deadline = start + scaled_limit(poll_deadline);
  // Dropped after the first undecodable body, so later polls no longer ask for the ASR cache.
  bool with_cache = true;
  int failures = 0;
  // When the service first said it lost the job's input (`lost`).
  bool lost = false;
  std::chrono::steady_clock::time_point lost_since{};

  for (;;) {
    // Checked before each wait: with scale 1 a job still pending is last polled at 7510 s and then
    // given up.
    if (base::clock().steady_now() > deadline) return passing_failure("server processing timeout");
    // 3 s waits while under 600 s (200 polls), then 10 s waits.
    const bool early = base::clock().steady_now() - start < scaled(fast_poll_period);
    wait_scaled(early ? 3s : 10s);

    base::http::Request get;
    get.url = service_url("/result");
    get.query = {{"call_id", call_id}};
    if (with_cache) get.query.emplace_back("want_asr_cache", "1");
    get.headers = {app_token_header()};
    auto reply = client.send(get);
    // Only the deadline bounds an unreachable service; it never counts toward failures.
    if (!reply) continue;  // an unreachable service is not counted
    const long status = reply->status;

    // Recovery is logged once, on the first success after a lost-input streak, with the streak's
    // length in nominal seconds.
    if (reply->success() && lost) {
      store::app_lifecycle_log("result_lost_input_recovered",
                             {{"after_secs", nominal_secs(base::clock().steady_now() - lost_since)}});
      lost = false;
    }
    // 202 means not ready; 502 and 503 are polled past in the same way.
    if (status == 202 || status == 502 || status == 503) continue;
    if (reply->success()) {
      auto value = base::json::parse(reply->body);
      if (!value) {
        ++failures;
        store::app_lifecycle_log("result_body_failed", {{"failures", failures}, {"with_cache", with_cache}});
        // The third undecodable body fails as passing; the first two are retried without the
        // cache.
        if (failures > 2) return passing_failure("decode failed: " + value.error());
        with_cache = false;
        continue;
      }
      return output_of(*value);
    }

    const std::string& body = reply->body;
    // The fixed message stays unless the body is a JSON object with a string "error" member.
    std::string message = transcription_failed_message;
    if (auto parsed = base::json::parse(body)) {
      // The service's own words reach the page: it may echo what it was
      // sent, the application token or a webhook among it.
      if (auto error = string_member(*parsed, "error")) message = store::redact_known_secrets(std::move(*error));
    }
    // Example at 3 s polls: the first lost reply sets lost_since, and the 61st comes 180 s later,
    // exceeds 179 and falls through as a passing failure with the service's message.
    if (status == 500 && is_modal_lost_input(body)) {
      const auto now = base::clock().steady_now();
      if (!lost) {
        lost = true;
        lost_since = now;
      }
      const auto after = nominal_secs(now - lost_since);
      if (after <= lost_input_window_secs) continue;
      store::app_lifecycle_log("result_lost_input_gave_up", {{"after_secs", after}});
    }
    // 504 is final even though other 5xx statuses are passing.
    if (status == 504) return final_failure(message);
    if (is_passing_status(status)) return passing_failure(message);
    return final_failure(message);
  }
}

CloudResult<CloudRunOutput> process_via_cloud_run(const CloudRunArgs& args) {
  // Lives until return, since out refers into it.
  std::optional<base::OpenedRoot> own_output;
  if (!args.output) {
    auto opened = base::open_output_root();
    if (!opened) return final_failure(opened.error().text());
    own_output.emplace(std::move(*opened));
  }
  const base::OpenedRoot& out = args.output ? *args.output : *own_output;
  // The recording is read through a descriptor, the caller's or one opened
  // here as it is named: ffmpeg inherits it and never looks at a name.
  base::fs::Fd own_audio;
  // A descriptor from the caller is used as it is; own_audio holds and closes only one opened
  // here.
  int audio = args.audio_fd;
  if (audio < 0) {
    auto opened = base::fs::open_regular(args.audio_path);
    if (!opened) return final_failure("音声の変換に失敗しました");
    own_audio = std::move(*opened);
    audio = own_audio.get();
  }
  // ffmpeg starts in the opened folder and writes the FLAC there by its
  // plain name; every look at it, and its removal, is made beneath the
  // folder's descriptor.
  const std::string flac = make_temporary_flac(out);
  // Called on every failure after the file is made and again after the upload, so no path leaves
  // the temporary behind.
  const auto remove_flac = [&] { ::unlinkat(out.fd(), flac.c_str(), 0); };
  const std::string ffmpeg = store::bundled_or_system_tool("ffmpeg");
  base::SpawnOptions options{.ends_with_program = true};
  const std::string input = ffmpeg_file_argument(base::inherited_path(audio, options));
  const std::string output = "file:" + base::name_in_folder(out.fd(), flac, options);
  // Resampled to 16000 Hz mono FLAC at compression level 5, with -y so the empty file made
  // beforehand is overwritten.
  auto encoded = base::run({ffmpeg, "-y", "-i", input, "-ar", "16000", "-ac", "1", "-c:a", "flac",
                            "-compression_level", "5", output},
                           std::chrono::duration_cast<std::chrono::milliseconds>(encode_limit), options);
  if (!encoded) {
    remove_flac();
    return final_failure(fmt::format("音声の変換に失敗しました ({})", encoded.error()));
  }
  auto written = base::fs::open_regular_at(out.fd(), flac);
  struct stat st {};
  // A nonzero exit or a missing or unstatable output is the same conversion failure, without
  // detail.
  if (!encoded->status.success() || !written || ::fstat(written->get(), &st) != 0) {
    remove_flac();
    return final_failure("音声の変換に失敗しました");
  }
  const auto length = static_cast<std::uint64_t>(st.st_size);

  // Refused only when peak is below -55 dB and RMS below -75 dB together; if levels cannot be
  // measured, the audio goes on.
  if (auto levels = recording::check_audio_signal_ffmpeg(written->get(), ffmpeg);
      levels && levels->peak_db < -55.0 && levels->rms_db < -75.0) {
    remove_flac();
    return final_failure("録音が無音でした。マイクの設定をご確認ください。");
  }
  // Above 524288000 bytes the job is refused after the silence check.
  if (length > max_flac_bytes) {
    remove_flac();
    return final_failure("録音が長すぎるため処理できません（最大約10時間）");
  }

  UploadRequest request;
  request.flac = flac;
  request.folder = out.fd();
  request.profiles = speaker_profiles_text();
  request.dictionary = dictionary_text();
  request.num_speakers = args.num_speakers;
  request.skip_summary = args.skip_summary;
  request.alt_diarize = args.alt_diarize;
  request.audio_layout = args.audio_layout;
  request.meeting_id = args.meeting_id;
  request.asr_cache = args.asr_cache;

  // Up to 8388608 bytes inclusive goes as one request; larger files take the chunked route, which
  // also receives audio_path.
  auto call = length <= single_request_limit ? upload_single_and_spawn(request)
                                             : upload_chunked_and_spawn(args.audio_path, request);
  // The single route has already unlinked the file, so this removal finds nothing there.
  remove_flac();
  if (!call) return base::err(call.error());
  return poll_result(*call);
}

bool check_processing_online() {
  // A 5 s timeout and no application token header; any transport failure or non-2xx status reads
  // as offline.
  const base::http::Client client(base::http::ClientOptions{.timeout = 5s});
  auto reply = client.send(base::http::get(service_url("/health")));
  return reply && reply->success();
}

}  // namespace processing::cloud
