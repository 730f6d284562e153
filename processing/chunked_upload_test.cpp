#include "processing/chunked_upload.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "processing/transcribe_test_support.hpp"
#include "tests/standins/standin_harness.hpp"

namespace processing::cloud {
namespace {

using namespace std::chrono_literals;
using namespace processing::testing;

// The resume key: any recording path works, since the tests only need the same key across calls.
constexpr const char* key = "/recordings/meeting_1.wav";
// Equal to `chunk_size`, so sizes written as multiples of it land on chunk boundaries.
constexpr std::uint64_t mib4 = 4194304;

// Hashes the whole file in one `update`, the same value `content_hash_of` must produce for a
// matching resume record.
std::string hash_of(const fs::path& file) {
  ContentHash h;
  h.update(base::testing::read(file));
  return h.hex();
}

class ChunkedUpload : public ::testing::Test {
 protected:
  RecordingClock clock;
  // Routes the code's clock reads and waits through `clock`, so backoff waits are recorded and
  // compared rather than slept, and `clock.advance` can age records.
  base::ScopedClock scoped_clock{clock};
  FakeInhibitors guard;
  // Installs `guard`, which counts acquisitions and releases so each test can check that every
  // upload releases what it took, on failure too.
  upload_support::ScopedInhibitors scoped_guard{guard};
  ProgressEvents progress;

  // Only the fields the route needs; `profiles` is "{}" so it appears in the start form as
  // `speaker_profiles`.
  UploadRequest request(const fs::path& flac) {
    UploadRequest r;
    r.flac = flac;
    r.profiles = "{}";
    r.meeting_id = "m-1";
    return r;
  }
  // Turns whole seconds into the millisecond waits the recording clock reports.
  std::vector<std::chrono::milliseconds> waits_of(std::initializer_list<int> secs) {
    std::vector<std::chrono::milliseconds> out;
    for (int s : secs) out.push_back(std::chrono::seconds(s));
    return out;
  }
};

// A remainder adds one chunk: 4194305 bytes is 4 MiB + 1, so 2 chunks; 8388609 is 2 chunks + 1
// byte, so 3; 12582912 is exactly 3 chunks; 524288000 is exactly 125. Zero bytes give zero chunks.
TEST(ChunkCount, RemainderIsOneMoreChunk) {
  const std::vector<std::pair<std::uint64_t, std::uint32_t>> cases = {
      {0, 0}, {1, 1}, {mib4, 1}, {mib4 + 1, 2}, {8388609, 3}, {12582912, 3}, {524288000, 125}};
  for (auto [size, chunks] : cases) EXPECT_EQ(chunk_count(size), chunks) << size;
}

// The hash must not depend on how the input is cut, since the upload feeds it in 4 MiB reads while
// blocks are cut every 1 MiB.
TEST(ContentHash, KnownValuesWhateverTheFeeding) {
  auto of = [](std::string_view bytes) {
    ContentHash h;
    h.update(bytes);
    return h.hex();
  };
  // With no input, the hex is the starting value of `h_` unchanged.
  EXPECT_EQ(of(""), "cbf29ce484222325");
  EXPECT_EQ(of("a"), "06a0867ba2d9dc2b");
  // 5 MiB + 7 bytes makes five full blocks and a partial sixth, so the partial block's fold is
  // covered.
  std::string big(5 * 1048576 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + 3) % 251);
  EXPECT_EQ(of(big), "8c74d0d4a7382bf0");
  ContentHash pieces;
  // 333333-byte pieces straddle the 1 MiB block edges, so a block is completed across separate
  // `update` calls.
  for (std::size_t pos = 0; pos < big.size(); pos += 333333) pieces.update(std::string_view(big).substr(pos, 333333));
  EXPECT_EQ(pieces.hex(), "8c74d0d4a7382bf0");
}

// 8388609 bytes is two full 4 MiB chunks and a 1-byte third; every chunk succeeds at its first
// attempt, so no wait is recorded.
TEST_F(ChunkedUpload, EightMebibytesAndOneByteGoAsThreeChunks) {
  standins::Standin standin;
  ServiceEnv env(standin.base_url());
  const auto flac = env.dir / "upload.flac";
  write_bytes(flac, 8388609);

  auto call = upload_chunked_and_spawn(key, request(flac));
  ASSERT_TRUE(call.ok()) << call.error().message;
  EXPECT_FALSE(call->empty());
  // The FLAC is removed as soon as it is open, so it is gone even though the upload used it
  // afterwards.
  EXPECT_FALSE(fs::exists(flac));

  auto chunks = standin.requests("POST /upload_chunk");
  ASSERT_EQ(chunks.size(), 3u);
  const std::uint64_t sizes[] = {mib4, mib4, 1};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[i]["body"]["size"], sizes[i]);
    EXPECT_EQ(chunks[i]["query"]["idx"], std::to_string(i));
    EXPECT_EQ(chunks[i]["query"]["upload_id"], chunks[0]["query"]["upload_id"]);
    EXPECT_EQ(chunks[i]["headers"]["x-app-token"], "[redacted]");
  }
  auto start = standin.requests("POST /process_uploaded");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["body"]["form"]["total_chunks"], "3");
  EXPECT_EQ(start[0]["body"]["form"]["filename"], "audio.flac");
  EXPECT_EQ(start[0]["body"]["form"]["skip_summary"], "true");
  EXPECT_EQ(start[0]["body"]["form"]["speaker_profiles"], "{}");
  // Optional fields such as `num_speakers` and `dictionary` are left out of the form when the
  // request leaves them unset.
  EXPECT_FALSE(start[0]["body"]["form"].contains("num_speakers"));
  EXPECT_FALSE(start[0]["body"]["form"].contains("dictionary"));
  // No recognition cache is sent, because the request did not ask for it.
  EXPECT_TRUE(standin.requests("POST /upload_asr_cache").empty());

  // One progress event before each chunk, then 3/3 twice: once after the last chunk and once more
  // when the job has started.
  EXPECT_EQ(progress.pairs(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}, {3, 3}}));
  EXPECT_EQ(progress.payloads()[0]["meetingId"], "m-1");
  EXPECT_EQ(guard.acquired, 1);
  EXPECT_EQ(guard.released, 1);
  // A started job clears the resume record, so a later upload of the same recording starts afresh.
  EXPECT_FALSE(load_upload_resume(key));
  EXPECT_TRUE(clock.sleeps().empty());

  auto started = app_events(env.data_dir(), "upload_start");
  ASSERT_EQ(started.size(), 1u);
  // `start` is the first chunk sent; 0 here because no record existed.
  EXPECT_EQ(base::json::dump_compact(started[0]), R"({"bytes":8388609,"start":0,"total":3})");
  auto chunk_events = app_events(env.data_dir(), "upload_chunk");
  ASSERT_EQ(chunk_events.size(), 3u);
  EXPECT_EQ(chunk_events[2]["idx"], 2);
  EXPECT_EQ(chunk_events[2]["attempts"], 1);
  EXPECT_EQ(app_events(env.data_dir(), "upload_sent").size(), 1u);
}

// Chunk index 2 of five gets its connection closed five times in a row and then an answer. The
// first call exhausts its five attempts and fails. The second call probes with the saved
// identifier, learns that two chunks arrived, and sends only chunks 2 to 4.
TEST_F(ChunkedUpload, AChunkWithoutAnswerFiveTimesIsResumedFromTheProbe) {
  standins::Standin standin({.scenario = R"({"routes":{"POST /upload_chunk?idx=2":[{"action":"close","count":5},{}]}})"});
  ServiceEnv env(standin.base_url());
  const auto flac = env.dir / "upload.flac";
  const std::uint64_t size = 4 * mib4 + 100;  // five chunks
  write_bytes(flac, size);

  auto first = upload_chunked_and_spawn(key, request(flac));
  ASSERT_FALSE(first.ok());
  EXPECT_FALSE(first.error().is_final);
  // The message numbers chunks from 1, so index 2 shows as "chunk 3/5".
  EXPECT_EQ(first.error().message.rfind("chunked upload failed: chunk 3/5 failed: ", 0), 0u) << first.error().message;
  EXPECT_TRUE(first.error().message.ends_with(" (resume: 2/5 到達)")) << first.error().message;
  // Five attempts leave four waits between them, each double the last: 2, 4, 8 and 16 s.
  EXPECT_EQ(clock.sleeps(), waits_of({2, 4, 8, 16}));
  // A failure that can pass keeps the record: five chunks, the file's size, and the identifier the
  // second call reuses.
  auto record = load_upload_resume(key);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->total_chunks, 5u);
  EXPECT_EQ(record->size, size);
  auto failed = app_events(env.data_dir(), "upload_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["idx"], 2);
  EXPECT_EQ(failed[0]["attempts"], 5);
  EXPECT_EQ(failed[0]["permanent"], false);
  EXPECT_EQ(guard.released, 1);

  const auto events_before = progress.pairs().size();
  // Rewritten because the first call removed it; the same bytes give the same hash, so the record
  // matches.
  write_bytes(flac, size);  // the next call's FLAC, byte for byte the same
  auto second = upload_chunked_and_spawn(key, request(flac));
  ASSERT_TRUE(second.ok()) << second.error().message;

  auto chunks = standin.requests("POST /upload_chunk");
  // 0, 1, five tries of 2; then 2, 3, 4 under the first call's identifier.
  ASSERT_EQ(chunks.size(), 10u);
  // Requests 7 to 9 are the second call's chunks, indexes 2 to 4 (i minus 5).
  for (std::size_t i = 7; i < 10; ++i) {
    EXPECT_EQ(chunks[i]["query"]["idx"], std::to_string(i - 5));
    EXPECT_EQ(chunks[i]["query"]["upload_id"], record->upload_id);
  }
  auto starts = app_events(env.data_dir(), "upload_start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1]["start"], 2);
  auto pairs = progress.pairs();
  // The second call's progress starts at 2/5, the probed point, not at 0.
  EXPECT_EQ(std::vector(pairs.begin() + static_cast<long>(events_before), pairs.end()),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{2, 5}, {3, 5}, {4, 5}, {5, 5}, {5, 5}}));
  EXPECT_FALSE(load_upload_resume(key));
  EXPECT_EQ(guard.acquired, 2);
  EXPECT_EQ(guard.released, 2);
}

// A record of an earlier upload of the same bytes under "u-old".
void save_matching_record(const fs::path& flac) {
  // The record needs the same chunk count, hash and size as the file, with a current `created_at`,
  // to be taken as a match.
  const auto size = fs::file_size(flac);
  save_upload_resume(key, UploadResume{"u-old", chunk_count(size), hash_of(flac), size,
                                       static_cast<std::int64_t>(base::unix_seconds())});
}

TEST_F(ChunkedUpload, ProbeCountsNotBelowTheTotalResendEverythingUnderTheOldIdentifier) {
  standins::Standin standin(
      {.scenario = R"j({"routes":{"POST /process_uploaded":[{"status":409,"body":"chunks incomplete (7/5)"},{}]}})j"});
  ServiceEnv env(standin.base_url());
  const auto flac = env.dir / "upload.flac";
  write_bytes(flac, 4 * mib4 + 1);
  save_matching_record(flac);

  auto call = upload_chunked_and_spawn(key, request(flac));
  ASSERT_TRUE(call.ok()) << call.error().message;
  auto chunks = standin.requests("POST /upload_chunk");
  ASSERT_EQ(chunks.size(), 5u);
  EXPECT_EQ(chunks[0]["query"]["idx"], "0");
  for (const auto& c : chunks) EXPECT_EQ(c["query"]["upload_id"], "u-old");
}

// The probe's start request already succeeds with a call identifier, so the job is running. The
// call answers that identifier without sending a chunk and reports progress once, as 3/3.
TEST_F(ChunkedUpload, ProbeFindingTheJobStartedSendsNothing) {
  standins::Standin standin({.scenario = R"({"routes":{"POST /process_uploaded":[{"json":{"call_id":"job-7"}}]}})"});
  ServiceEnv env(standin.base_url());
  const auto flac = env.dir / "upload.flac";
  write_bytes(flac, 2 * mib4 + 1);
  save_matching_record(flac);

  auto call = upload_chunked_and_spawn(key, request(flac));
  ASSERT_TRUE(call.ok()) << call.error().message;
  EXPECT_EQ(*call, "job-7");
  EXPECT_TRUE(standin.requests("POST /upload_chunk").empty());
  EXPECT_FALSE(load_upload_resume(key));
  EXPECT_EQ(progress.pairs(), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 3}}));
  // No `upload_start` event is logged, because no chunk upload began.
  EXPECT_TRUE(app_events(env.data_dir(), "upload_start").empty());
  // The FLAC is still removed, even though nothing was read from it.
  EXPECT_FALSE(fs::exists(flac));
}

// The probe gets status 500 and counts as failed, so the old identifier is dropped and a fresh
// upload starts from chunk 0. The start after the three chunks gets 503, a failure that can pass,
// so the new identifier's record is kept in place of "u-old".
TEST_F(ChunkedUpload, AFailedProbeStartsAfreshAndTheNewRecordReplacesTheOld) {
  standins::Standin standin(
      {.scenario = R"({"routes":{"POST /process_uploaded":[{"status":500},{"status":503}]}})"});
  ServiceEnv env(standin.base_url());
  const auto flac = env.dir / "upload.flac";
  write_bytes(flac, 2 * mib4 + 1);
  save_matching_record(flac);

  auto call = upload_chunked_and_spawn(key, request(flac));
  ASSERT_FALSE(call.ok());
  EXPECT_FALSE(call.error().is_final);
  EXPECT_EQ(call.error().message, "server status 503 Service Unavailable");
  auto chunks = standin.requests("POST /upload_chunk");
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0]["query"]["idx"], "0");
  EXPECT_NE(chunks[0]["query"]["upload_id"], "u-old");
  auto record = load_upload_resume(key);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->upload_id, chunks[0]["query"]["upload_id"].get<std::string>());
}

// A 400 on chunk index 1 is permanent: no retry, no wait, and the record is removed, since
// resuming could not help. The caller gets the generic transcription failure text as a final
// error.
TEST_F(ChunkedUpload, AChunkRefusedForGoodEndsTheUploadAtOnce) {
  standins::Standin standin({.scenario = R"({"routes":{"POST /upload_chunk?idx=1":[{"status":400}]}})"});
  ServiceEnv env(standin.base_url());
  const auto flac = env.dir / "upload.flac";
  write_bytes(flac, 2 * mib4 + 1);

  auto call = upload_chunked_and_spawn(key, request(flac));
  ASSERT_FALSE(call.ok());
  EXPECT_TRUE(call.error().is_final);
  EXPECT_EQ(call.error().message, "文字起こしに失敗しました");
  EXPECT_EQ(standin.requests("POST /upload_chunk").size(), 2u);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_FALSE(load_upload_resume(key));
  auto failed = app_events(env.data_dir(), "upload_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["permanent"], true);
  EXPECT_EQ(failed[0]["attempts"], 1);
  // The logged error keeps the detail (1-based chunk number and status) that the user-facing
  // message hides.
  EXPECT_EQ(failed[0]["err"], "chunk 2/3 status 400 Bad Request");
  EXPECT_EQ(guard.released, 1);
}

// Index 0 gets 503 four times and then an answer. 503 is retried with the same doubling waits, and
// the chunk's `ms` is the 30 s of recorded waits (2 + 4 + 8 + 16), taken from the recording clock.
TEST_F(ChunkedUpload, RetryableStatusesAreRetriedWithGrowingWaits) {
  standins::Standin standin({.scenario = R"({"routes":{"POST /upload_chunk?idx=0":[{"status":503,"count":4},{}]}})"});
  ServiceEnv env(standin.base_url());
  const auto flac = env.dir / "upload.flac";
  write_bytes(flac, mib4 + 1);

  auto call = upload_chunked_and_spawn(key, request(flac));
  ASSERT_TRUE(call.ok()) << call.error().message;
  EXPECT_EQ(clock.sleeps(), waits_of({2, 4, 8, 16}));
  auto chunk_events = app_events(env.data_dir(), "upload_chunk");
  ASSERT_EQ(chunk_events.size(), 2u);
  EXPECT_EQ(chunk_events[0]["attempts"], 5);
  EXPECT_EQ(chunk_events[0]["ms"], 30000);
}

// A 409 after every chunk was sent is not final, and the record stays, so the next attempt probes
// and resends what the service lacks.
TEST_F(ChunkedUpload, IncompleteAfterAllChunksKeepsTheRecord) {
  standins::Standin standin(
      {.scenario = R"j({"routes":{"POST /process_uploaded":[{"status":409,"body":"chunks incomplete (1/3)"}]}})j"});
  ServiceEnv env(standin.base_url());
  const auto flac = env.dir / "upload.flac";
  write_bytes(flac, 2 * mib4 + 1);

  auto call = upload_chunked_and_spawn(key, request(flac));
  ASSERT_FALSE(call.ok());
  EXPECT_FALSE(call.error().is_final);
  EXPECT_EQ(call.error().message, "process_uploaded 409 (chunks incomplete: 1/3)");
  EXPECT_TRUE(load_upload_resume(key));
}

TEST_F(ChunkedUpload, AFileThatCannotBeOpenedIsAFinalReadFailure) {
  standins::Standin standin;
  ServiceEnv env(standin.base_url());
  auto call = upload_chunked_and_spawn(key, request(env.dir / "missing.flac"));
  ASSERT_FALSE(call.ok());
  EXPECT_TRUE(call.error().is_final);
  EXPECT_EQ(call.error().message, "音声の読み込みに失敗しました (No such file or directory (os error 2))");
  EXPECT_EQ(guard.acquired, 1);
  EXPECT_EQ(guard.released, 1);
  EXPECT_TRUE(standin.log().empty());
}

TEST_F(ChunkedUpload, StartingTheJobReadsEveryAnswer) {
  standins::Standin standin({.scenario = R"j({"routes":{"POST /process_uploaded":[
      {"body":"not json"},
      {"json":{"id":"x"}},
      {"json":{"call_id":"a b&c"}},
      {"status":503},
      {"status":404},
      {"status":409,"body":"chunks incomplete (2/5)"},
      {"status":409,"body":"(7/5)"},
      {"status":409,"body":"(5/5)"},
      {"status":409,"body":"(99999999999/5)"},
      {"status":409,"body":"(\uff12/5)"},
      {"status":409,"body":"no counts"}]}})j"});
  ServiceEnv env(standin.base_url());
  const base::http::Client client;
  UploadRequest r;
  using Kind = ProcessUploadedOutcome::Kind;
  auto next = [&] { return call_process_uploaded(client, "u1-2", 5, r); };

  auto o = next();
  EXPECT_EQ(o.kind, Kind::failed);
  EXPECT_FALSE(o.failure.is_final);
  // A body that is not JSON is a decode failure that can pass.
  EXPECT_EQ(o.failure.message.rfind("decode failed: ", 0), 0u) << o.failure.message;
  o = next();
  EXPECT_EQ(o.failure.message, "server returned no call_id");
  o = next();
  EXPECT_EQ(o.kind, Kind::started);
  // The call identifier is answered exactly as given, spaces and '&' included.
  EXPECT_EQ(o.call_id, "a b&c");
  o = next();
  EXPECT_EQ(o.kind, Kind::failed);
  EXPECT_FALSE(o.failure.is_final);
  EXPECT_EQ(o.failure.message, "server status 503 Service Unavailable");
  o = next();
  // 404 is final and maps to the generic transcription failure text.
  EXPECT_TRUE(o.failure.is_final);
  EXPECT_EQ(o.failure.message, "文字起こしに失敗しました");
  // Only "(2/5)" yields a count. A count not below the total (7 or 5), one that overflows,
  // full-width digits, and a body with no counts all read as 0 received, which still means
  // incomplete.
  for (std::uint32_t expected : {2u, 0u, 0u, 0u, 0u, 0u}) {
    o = next();
    EXPECT_EQ(o.kind, Kind::incomplete);
    EXPECT_EQ(o.received, expected);
  }
}

// The first call has empty profiles and dictionary and no `alt_diarize`. The second sets them all,
// so the cache upload and every optional field appear.
TEST_F(ChunkedUpload, FormFieldsAndTheRecognitionCache) {
  standins::Standin standin;
  ServiceEnv env(standin.base_url());
  const base::http::Client client;
  UploadRequest r;
  r.profiles = "";
  r.dictionary = "";
  r.asr_cache = "Y2FjaGU=";
  r.alt_diarize = false;
  (void)call_process_uploaded(client, "u1-2", 3, r);
  // The cache is sent only together with `alt_diarize`.
  EXPECT_TRUE(standin.requests("POST /upload_asr_cache").empty());  // not without alt_diarize

  r.alt_diarize = true;
  r.num_speakers = 3;
  r.skip_summary = false;
  r.profiles = R"({"a":1})";
  r.dictionary = R"({"people":{},"terms":{}})";
  r.audio_layout = "";
  (void)call_process_uploaded(client, "u1-2", 3, r);
  auto cache = standin.requests("POST /upload_asr_cache");
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache[0]["query"]["upload_id"], "u1-2");
  // 8 is the length of the `asr_cache` text as given in the request.
  EXPECT_EQ(cache[0]["body"]["size"], 8);

  auto forms = standin.requests("POST /process_uploaded");
  ASSERT_EQ(forms.size(), 2u);
  std::vector<std::string> first_keys, second_keys;
  for (auto& [k, v] : forms[0]["body"]["form"].items()) first_keys.push_back(k);
  // Empty profiles and dictionary are left out, leaving only the four fields always sent.
  EXPECT_EQ(first_keys.size(), 4u);  // upload_id, total_chunks, filename, skip_summary
  const auto& form = forms[1]["body"]["form"];
  EXPECT_EQ(form["num_speakers"], "3");
  EXPECT_EQ(form["skip_summary"], "false");
  EXPECT_EQ(form["speaker_profiles"], R"({"a":1})");
  EXPECT_EQ(form["dictionary"], R"({"people":{},"terms":{}})");
  EXPECT_EQ(form["alt_diarize"], "true");
  // `audio_layout` arrives even as an empty string in this call.
  EXPECT_EQ(form["audio_layout"], "");
}

// A refused connection gets no answer; it fails with the transport prefix and is not final, so a
// later attempt can succeed.
TEST_F(ChunkedUpload, NoAnswerToTheJobStartIsPassing) {
  ServiceEnv env("http://127.0.0.1:9");  // nothing listens there
  const base::http::Client client;
  auto o = call_process_uploaded(client, "u1-2", 3, UploadRequest{});
  EXPECT_EQ(o.kind, ProcessUploadedOutcome::Kind::failed);
  EXPECT_FALSE(o.failure.is_final);
  EXPECT_EQ(o.failure.message.rfind("process_uploaded failed: ", 0), 0u) << o.failure.message;
}

// Exactly 144000 s old is too old, while 143999 s is still young. A `created_at` in the future is
// kept. A float or string `created_at`, an identifier with an escaped newline, and a record
// missing members are all unusable for loading.
TEST_F(ChunkedUpload, StateFileAgesAndDropsUnusableRecords) {
  ServiceEnv env("http://127.0.0.1:9");
  const std::int64_t now = static_cast<std::int64_t>(base::unix_seconds());
  auto record = [&](std::string created, std::string id = "u1-1") {
    return fmt::format(R"({{"created_at":{},"hash":"00","size":1,"total_chunks":1,"upload_id":"{}","extra":true}})",
                       created, id);
  };
  base::testing::write(env.data_dir() / "upload_state.json",
                       fmt::format(R"({{"old":{},"young":{},"float":{},"text":{},"future":{},"ctl":{},"partial":{}}})",
                                   record(std::to_string(now - 144000)), record(std::to_string(now - 143999)),
                                   record("1.5"), record("\"1\""), record(std::to_string(now + 1000)),
                                   record(std::to_string(now), "bad\\nid"),
                                   fmt::format(R"({{"created_at":{}}})", now)));
  EXPECT_FALSE(load_upload_resume("old"));
  EXPECT_TRUE(load_upload_resume("young"));
  EXPECT_TRUE(load_upload_resume("future"));
  EXPECT_FALSE(load_upload_resume("float"));
  EXPECT_FALSE(load_upload_resume("ctl"));      // an identifier with a control character
  EXPECT_FALSE(load_upload_resume("partial"));  // members missing

  const auto before = base::testing::read(env.data_dir() / "upload_state.json");
  // Clearing a key that is absent leaves the file byte for byte as it was.
  clear_upload_resume("absent");
  EXPECT_EQ(base::testing::read(env.data_dir() / "upload_state.json"), before);

  save_upload_resume("new", UploadResume{"u5-6", 2, "abcdef0123456789", 5000000, now});
  auto state = load_upload_state();
  std::vector<std::string> keys;
  for (auto& [k, v] : state) keys.push_back(k);
  // Saving drops the aged record and the ones whose `created_at` is not an integer, but keeps
  // `ctl` and `partial`. Keys come back sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"ctl", "future", "new", "partial", "young"}));
  const std::string text = base::testing::read(env.data_dir() / "upload_state.json");
  // The record is written compactly with its five members in sorted order.
  EXPECT_NE(text.find(fmt::format(
                R"("new":{{"created_at":{},"hash":"abcdef0123456789","size":5000000,"total_chunks":2,"upload_id":"u5-6"}})",
                now)),
            std::string::npos)
      << text;
  EXPECT_TRUE(file_mode_is_private(env.data_dir() / "upload_state.json"));

  // Advancing the clock by the full 144000 s makes the fresh record exactly too old.
  clock.advance(std::chrono::seconds(144000));
  EXPECT_FALSE(load_upload_resume("new"));
}

TEST(UploadId, NanosecondsAndProcess) {
  const std::string id = new_upload_id();
  EXPECT_EQ(id[0], 'u');
  EXPECT_TRUE(id.ends_with("-" + std::to_string(::getpid())));
  // The identifier must pass the same check the service-facing code applies to identifiers.
  EXPECT_TRUE(is_valid_service_id(id));
}

}  // namespace
}  // namespace processing::cloud
