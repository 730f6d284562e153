/*
 * Sends a compressed audio file to the processing service in chunks and then starts the job there.
 * upload_chunked_and_spawn opens the file, unlinks its name, and hashes the contents with
 * ContentHash. It looks in upload_state.json for a young resume record under the audio path whose
 * hash, size and chunk count match; if one is found, call_process_uploaded probes the server, and
 * a 409 reply names the chunk to continue from. Each chunk is retried with growing waits, and
 * progress and lifecycle events are logged as it goes. The resume record is saved before sending
 * and cleared once the job starts or a failure is final; all uploads of the process share the
 * state file, and state_mutex serialises their changes to it.
 */
#include "processing/chunked_upload.hpp"

#include <cerrno>
#include <chrono>
#include <limits>
#include <mutex>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/clock.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "processing/pattern.hpp"
#include "processing/timing.hpp"
#include "processing/upload_support.hpp"
#include "store/data_guard.hpp"
#include "store/event_log.hpp"

namespace processing::cloud {

namespace {

using namespace std::chrono_literals;
using Json = base::json::Ordered;

constexpr std::uint64_t fnv_offset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t fnv_prime = 0x100000001b3ULL;

// One FNV-1a step per byte: xor the byte in, then multiply. b carries the running state, so one
// block can be hashed across several calls.
std::uint64_t fnv1a(const unsigned char* p, std::size_t n, std::uint64_t b = fnv_offset) {
  for (std::size_t i = 0; i < n; ++i) b = (b ^ p[i]) * fnv_prime;
  return b;
}

// Four whole blocks at once: the chains are independent, so the multiplies
// overlap instead of waiting on each other.
void fnv1a_four_blocks(const unsigned char* p, std::uint64_t out[4]) {
  // The caller must supply four whole blocks. Block k starts at p + k * n and is hashed from the
  // offset, just as the byte-wise path would hash it.
  constexpr std::size_t n = hash_block_size;
  std::uint64_t b0 = fnv_offset, b1 = fnv_offset, b2 = fnv_offset, b3 = fnv_offset;
  const unsigned char *p0 = p, *p1 = p + n, *p2 = p + 2 * n, *p3 = p + 3 * n;
  for (std::size_t i = 0; i < n; ++i) {
    b0 = (b0 ^ p0[i]) * fnv_prime;
    b1 = (b1 ^ p1[i]) * fnv_prime;
    b2 = (b2 ^ p2[i]) * fnv_prime;
    b3 = (b3 ^ p3[i]) * fnv_prime;
  }
  out[0] = b0, out[1] = b1, out[2] = b2, out[3] = b3;
}

std::int64_t now_secs() { return static_cast<std::int64_t>(base::unix_seconds()); }

// A negative difference is clamped to 0 ms.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  const auto d = base::clock().steady_now() - since;
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Whether `now - created_at` lies below the validity window (no overflow).
bool young_enough(std::int64_t created_at, std::int64_t now) {
  // Done in 128 bits, so now = INT64_MAX with a negative created_at cannot overflow. A created_at
  // in the future gives a negative age, which counts as young.
  return static_cast<__int128>(now) - static_cast<__int128>(created_at) < resume_valid_secs;
}

// Both signed and unsigned JSON integers are accepted. An unsigned value above INT64_MAX, a float
// or a missing field gives none.
std::optional<std::int64_t> created_at_of(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("created_at");
  if (it == value.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return it->get<std::int64_t>();
}

// All five fields must be present and of the right type. A chunk count above 2^32 − 1 or an
// identifier that fails is_valid_service_id rejects the whole record.
std::optional<UploadResume> read_resume(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  UploadResume r;
  auto id = value.find("upload_id");
  auto total = value.find("total_chunks");
  auto hash = value.find("hash");
  auto size = value.find("size");
  auto created = created_at_of(value);
  if (id == value.end() || !id->is_string() || total == value.end() || !total->is_number_unsigned() ||
      hash == value.end() || !hash->is_string() || size == value.end() || !size->is_number_unsigned() || !created) {
    return std::nullopt;
  }
  if (total->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  r.upload_id = id->get<std::string>();
  // The identifier goes into request URLs: a damaged file must not choose it.
  if (!is_valid_service_id(r.upload_id)) return std::nullopt;
  r.total_chunks = static_cast<std::uint32_t>(total->get<std::uint64_t>());
  r.hash = hash->get<std::string>();
  r.size = size->get<std::uint64_t>();
  r.created_at = *created;
  return r;
}

// Writes the same five keys read_resume reads, so a saved record loads back unchanged.
Json resume_json(const UploadResume& r) {
  Json value = Json::object();
  value["created_at"] = r.created_at;
  value["hash"] = r.hash;
  value["size"] = r.size;
  value["total_chunks"] = r.total_chunks;
  value["upload_id"] = r.upload_id;
  return value;
}

// Load-change-write of the state file by uploads of this process never
// interleave, so no record of a concurrent upload is lost.
std::mutex state_mutex;

// Every member is written again with sorted keys, and the whole file is replaced through
// atomic_write_text.
void write_state(const std::map<std::string, Json>& state) {
  base::json::Sorted object = base::json::Sorted::object();
  for (const auto& [key, value] : state) object[key] = base::json::sorted(value);
  (void)store::atomic_write_text(base::paths::data_dir() / "upload_state.json", base::json::dump_compact(object));
}

std::string read_error(int error) { return fmt::format("{} ({})", read_failed_prefix, base::fs::errno_text(error)); }

// Fills `buffer` (resized to what was read) from `fd` until full or end of
// file; the errno of a failed read otherwise.
std::optional<int> fill(int fd, std::string& buffer, std::size_t want) {
  // The buffer ends up shorter than want only at end of file or on an error. EINTR is retried, and
  // on an error the buffer keeps what was read before it.
  buffer.resize(want);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, buffer.data() + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      buffer.resize(got);
      return error;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  buffer.resize(got);
  return std::nullopt;
}

// Closes the descriptor when it leaves scope, so every early return in upload_chunked_and_spawn
// closes the audio file.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Invalid UTF-8 is replaced before n scalars are taken, so the logged text never ends inside a
// character.
std::string first_chars(std::string_view text, std::size_t n) {
  const std::string valid = base::utf8::lossy(text);
  return std::string(base::utf8::take_scalars(valid, n));
}

}  // namespace

std::uint32_t chunk_count(std::uint64_t size) {
  // Rounds up: one byte more than a whole chunk adds a chunk, and 0 bytes gives 0 chunks.
  return static_cast<std::uint32_t>(size / chunk_size + (size % chunk_size != 0 ? 1 : 0));
}

// Each finished block's hash is combined as one more xor-multiply step over the 64-bit value, not
// over bytes.
void ContentHash::fold(std::uint64_t block_hash) { h_ = (h_ ^ block_hash) * fnv_prime; }

// The four-block path runs only at a block boundary with four whole blocks available; otherwise
// bytes go into the current block. Each block is hashed from the offset either way, so the result
// does not depend on how the bytes are split across calls.
void ContentHash::update(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t n = bytes.size();
  while (n > 0) {
    if (in_block_ == 0 && n >= 4 * hash_block_size) {
      std::uint64_t four[4];
      fnv1a_four_blocks(p, four);
      for (std::uint64_t b : four) fold(b);
      p += 4 * hash_block_size;
      n -= 4 * hash_block_size;
      continue;
    }
    // Either the room left in the current block or the remaining input, whichever is smaller.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, hash_block_size - in_block_));
    block_ = fnv1a(p, take, block_);
    in_block_ += take;
    p += take;
    n -= take;
    if (in_block_ == hash_block_size) {
      fold(block_);
      block_ = fnv_offset;
      in_block_ = 0;
    }
  }
}

// A partly filled last block is folded first. After the reset, a second call answers the same 16
// zero-padded hex digits.
std::string ContentHash::hex() {
  if (in_block_ > 0) {
    fold(block_);
    block_ = fnv_offset;
    in_block_ = 0;
  }
  return fmt::format("{:016x}", h_);
}

// Reads pieces of four blocks from the current offset; a short piece means end of file. The file
// offset is left at the end, which is why the upload later seeks.
base::Result<std::string, int> content_hash_of(int fd, std::string& buffer) {
  ContentHash hasher;
  for (;;) {
    if (auto error = fill(fd, buffer, 4 * hash_block_size)) return base::Err<int>{*error};
    if (buffer.empty()) break;
    hasher.update(buffer);
    if (buffer.size() < 4 * hash_block_size) break;
  }
  return hasher.hex();
}

// Clock nanoseconds plus the process id. A clock before the epoch gives 0 nanoseconds.
std::string new_upload_id() {
  const auto since = base::clock().now().time_since_epoch();
  const auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return fmt::format("u{}-{}", ns, ::getpid());
}

// A missing, unreadable or non-object file gives an empty map, so the next save writes over it.
std::map<std::string, Json> load_upload_state() {
  std::map<std::string, Json> state;
  auto text = base::fs::read_file(base::paths::data_dir() / "upload_state.json");
  if (!text) return state;
  auto value = base::json::parse(*text);
  if (!value || !value->is_object()) return state;
  for (auto& [key, member] : value->items()) state[key] = member;
  return state;
}

// Reads without the mutex. A record past the validity window, or malformed, counts as absent.
std::optional<UploadResume> load_upload_resume(const std::string& key) {
  auto state = load_upload_state();
  auto it = state.find(key);
  if (it == state.end()) return std::nullopt;
  auto record = read_resume(it->second);
  if (!record || !young_enough(record->created_at, now_secs())) return std::nullopt;
  return record;
}

// Before adding the record, every expired or malformed record of any key is dropped.
void save_upload_resume(const std::string& key, const UploadResume& record) {
  std::lock_guard lock(state_mutex);
  auto state = load_upload_state();
  const std::int64_t now = now_secs();
  for (auto it = state.begin(); it != state.end();) {
    auto created = created_at_of(it->second);
    if (!created || !young_enough(*created, now)) {
      it = state.erase(it);
    } else {
      ++it;
    }
  }
  state[key] = resume_json(record);
  write_state(state);
}

// The file is rewritten only when the key was present.
void clear_upload_resume(const std::string& key) {
  std::lock_guard lock(state_mutex);
  auto state = load_upload_state();
  if (state.erase(key) == 0) return;
  write_state(state);
}

// With an ASR cache and alt_diarize, the cache is posted first under the same upload id. Only then
// is /process_uploaded asked to assemble the chunks and start the job.
ProcessUploadedOutcome call_process_uploaded(const base::http::Client& client, const std::string& upload_id,
                                             std::uint32_t total_chunks, const UploadRequest& request) {
  using Kind = ProcessUploadedOutcome::Kind;
  ProcessUploadedOutcome outcome;
  const auto token = app_token_header();
  if (request.asr_cache && request.alt_diarize) {
    base::http::Request cache;
    cache.method = "POST";
    cache.url = service_url("/upload_asr_cache");
    cache.query = {{"upload_id", upload_id}};
    cache.headers = {token};
    cache.body_kind = base::http::BodyKind::raw;
    cache.body = *request.asr_cache;
    (void)client.send(cache);  // the job runs without the cache if this fails
  }

  base::http::Request start;
  start.method = "POST";
  start.url = service_url("/process_uploaded");
  start.headers = {token};
  start.body_kind = base::http::BodyKind::form;
  // The filename is always audio.flac. The optional fields below are sent only when they are set.
  start.form = {{"upload_id", upload_id},
                {"total_chunks", std::to_string(total_chunks)},
                {"filename", "audio.flac"},
                {"skip_summary", request.skip_summary ? "true" : "false"}};
  if (request.num_speakers != 0) start.form.emplace_back("num_speakers", std::to_string(request.num_speakers));
  if (!request.profiles.empty()) start.form.emplace_back("speaker_profiles", request.profiles);
  if (request.dictionary && !request.dictionary->empty()) start.form.emplace_back("dictionary", *request.dictionary);
  if (request.alt_diarize) start.form.emplace_back("alt_diarize", "true");
  if (request.audio_layout) start.form.emplace_back("audio_layout", *request.audio_layout);

  auto reply = client.send(start);
  if (!reply) {
    outcome.failure = {false, "process_uploaded failed: " + reply.error().message};
    return outcome;
  }
  const long status = reply->status;
  // A 409 body such as "(3/8)", with total_chunks 8, gives received = 3. A count with more than 10
  // digits, not below total_chunks, or missing leaves 0, so the upload restarts from chunk 0.
  if (status == 409) {
    static const Pattern counts(R"(\((\d+)/(\d+)\))");
    outcome.kind = Kind::incomplete;
    outcome.received = 0;
    if (auto m = counts.find(reply->body)) {
      const std::string_view first = (*m)[1];
      std::uint64_t n = 0;
      bool ok = !first.empty() && first.size() <= 10;
      for (char c : first) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (ok && n <= std::numeric_limits<std::uint32_t>::max() && n < total_chunks) {
        outcome.received = static_cast<std::uint32_t>(n);
      }
    }
    return outcome;
  }
  // A success without a valid call_id is still a non-final failure.
  if (reply->success()) {
    auto value = base::json::parse(reply->body);
    if (!value) {
      outcome.failure = {false, "decode failed: " + value.error()};
      return outcome;
    }
    if (value->is_object()) {
      auto id = value->find("call_id");
      if (id != value->end() && id->is_string() && is_valid_service_id(id->get<std::string>())) {
        outcome.kind = Kind::started;
        outcome.call_id = id->get<std::string>();
        return outcome;
      }
    }
    outcome.failure = {false, "server returned no call_id"};
    return outcome;
  }
  // A status is_passing_status accepts gives a non-final failure. Any other status gives a final
  // failure with the generic message.
  if (is_passing_status(status)) {
    outcome.failure = {false, "server status " + status_text(status)};
  } else {
    outcome.failure = {true, transcription_failed_message};
  }
  return outcome;
}

CloudResult<std::string> upload_chunked_and_spawn(const std::string& audio_path, const UploadRequest& request) {
  using Kind = ProcessUploadedOutcome::Kind;
  const std::string& key = audio_path;
  const auto& meeting = request.meeting_id;
  // The guard is held for the whole upload.
  auto guard = upload_support::SleepGuard::acquire();

  Fd file;
  // Opened without waiting and read only as a regular file: a FIFO or a
  // device in the compressed file's place would hold the upload for good.
  file.fd = ::openat(request.folder, request.flac.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (file.fd < 0) return final_failure(read_error(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return final_failure(read_error(errno));
  if (!S_ISREG(st.st_mode)) return final_failure(read_error(EINVAL));
  // From here the size and every read come from the open descriptor, and the name is unlinked
  // whatever the outcome.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // From here on the audio is read through the open file only.
  ::unlinkat(request.folder, request.flac.c_str(), 0);

  const std::uint32_t total = chunk_count(size);
  // One buffer serves the hash and then every chunk.
  std::string buffer;
  auto hashed = content_hash_of(file.fd, buffer);
  if (!hashed) return final_failure(read_error(hashed.error()));
  const std::string hash = *hashed;

  const base::http::Client client(base::http::ClientOptions{.timeout = 300s});
  std::string upload_id = new_upload_id();
  std::uint32_t start = 0;

  // Resumes only when hash, chunk count and size all match. If the server already holds every
  // chunk, the probe itself starts the job.
  if (auto resume = load_upload_resume(key);
      resume && resume->hash == hash && resume->total_chunks == total && resume->size == size) {
    auto probe = call_process_uploaded(client, resume->upload_id, total, request);
    if (probe.kind == Kind::started) {
      clear_upload_resume(key);
      upload_support::emit_progress(meeting, total, total);
      return probe.call_id;
    }
    // A failed probe, or any other outcome, keeps the fresh upload id and starts at 0.
    if (probe.kind == Kind::incomplete) {
      upload_id = resume->upload_id;
      start = probe.received;
    }
  }

  // Saved before the first chunk, so an interrupted run can resume. created_at is set to now,
  // which renews the validity window.
  save_upload_resume(key, UploadResume{upload_id, total, hash, size, now_secs()});

  // Moves to start × chunk_size, because hashing left the offset at end of file.
  if (::lseek(file.fd, static_cast<off_t>(start) * static_cast<off_t>(chunk_size), SEEK_SET) < 0) {
    return final_failure(read_error(errno));
  }
  upload_support::emit_progress(meeting, start, total);
  const auto upload_began = base::clock().steady_now();
  store::app_lifecycle_log("upload_start", {{"total", total}, {"start", start}, {"bytes", size}});

  base::http::Request chunk;
  chunk.method = "POST";
  chunk.url = service_url("/upload_chunk");
  chunk.headers = {app_token_header()};
  chunk.body_kind = base::http::BodyKind::raw;
  for (std::uint32_t i = start; i < total; ++i) {
    if (auto error = fill(file.fd, buffer, chunk_size)) return final_failure(read_error(*error));
    // Stops early if the file has ended.
    if (buffer.empty()) break;
    chunk.query = {{"upload_id", upload_id}, {"idx", std::to_string(i)}};
    // The read bytes move into the request without a copy. They are swapped back after sending so
    // the next fill reuses the buffer.
    chunk.body.swap(buffer);
    const auto chunk_began = base::clock().steady_now();
    int attempts = 0;
    bool stored = false, permanent = false;
    std::string last_error;
    while (attempts < chunk_attempts) {
      // Before attempts 2, 3, 4 … the wait is 2, 4, 8 … seconds, passed through wait_scaled.
      if (attempts > 0) wait_scaled(std::chrono::seconds(1LL << attempts));
      ++attempts;
      auto reply = client.send(chunk);
      if (!reply) {
        last_error = fmt::format("chunk {}/{} failed: {}", i + 1, total, reply.error().message);
        continue;
      }
      if (reply->success()) {
        stored = true;
        break;
      }
      last_error = fmt::format("chunk {}/{} status {}", i + 1, total, status_text(reply->status));
      // A status is_passing_status rejects stops the retries at once and marks the failure
      // permanent.
      if (!is_passing_status(reply->status)) {
        permanent = true;
        break;
      }
    }
    chunk.body.swap(buffer);
    if (!stored) {
      store::app_lifecycle_log("upload_failed", {{"idx", i},
                                               {"total", total},
                                               {"attempts", attempts},
                                               {"ms", elapsed_ms(chunk_began)},
                                               {"permanent", permanent},
                                               {"err", first_chars(last_error, 160)}});
      // A permanent failure clears the record and is final. Otherwise the record is kept for the
      // next run.
      if (permanent) {
        clear_upload_resume(key);
        return final_failure(transcription_failed_message);
      }
      // The message names the number of chunks already sent, i of total.
      return passing_failure(fmt::format("chunked upload failed: {} (resume: {}/{} 到達)", last_error, i, total));
    }
    store::app_lifecycle_log("upload_chunk",
                           {{"idx", i}, {"total", total}, {"attempts", attempts}, {"ms", elapsed_ms(chunk_began)}});
    upload_support::emit_progress(meeting, i + 1, total);
  }

  store::app_lifecycle_log("upload_sent", {{"total", total}, {"ms", elapsed_ms(upload_began)}});

  auto outcome = call_process_uploaded(client, upload_id, total, request);
  switch (outcome.kind) {
    case Kind::started:
      clear_upload_resume(key);
      upload_support::emit_progress(meeting, total, total);
      return outcome.call_id;
    case Kind::failed:
      if (outcome.failure.is_final) clear_upload_resume(key);
      return base::err(outcome.failure);
    case Kind::incomplete:
      break;
  }
  // Still incomplete after every chunk was sent: a non-final failure, with the record kept for a
  // later resume.
  return passing_failure(fmt::format("process_uploaded 409 (chunks incomplete: {}/{})", outcome.received, total));
}

}  // namespace processing::cloud
