#include "processing/transcribe.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/output_links_testing.hpp"
#include "base/utf8.hpp"
#include "processing/transcribe_test_support.hpp"
#include "store/audio_names.hpp"
#include "tests/standins/standin_harness.hpp"

namespace processing {
namespace {

using namespace std::chrono_literals;
using namespace processing::testing;

// ---- speaker rows ---------------------------------------------------------------

std::string rows_json(std::string_view transcript, std::optional<std::string> suggestions = std::nullopt) {
  // Serialises every row to one compact JSON string, so each test compares the whole result, field
  // order included, in a single equality.
  Json rows = Json::array();
  for (const auto& row : speaker_rows(transcript, suggestions)) rows.push_back(to_json(row));
  return base::json::dump_compact(rows);
}

// The filler is dropped from the first SPEAKER_2 line. The CRLF line still parses. SPEAKER_2 stays
// first because rows follow first appearance. SPEAKER_1 keeps a row with an empty sample after its
// only text, "うん", is removed.
TEST(SpeakerRows, FillersAreRemovedAndLabelsKeepTheirFirstAppearance) {
  EXPECT_EQ(rows_json("SPEAKER_2: えーっと 始めます\nSPEAKER_1: うん\r\nSPEAKER_2: 次です\n"),
            R"([{"id":"SPEAKER_2","sample":"始めます / 次です"},{"id":"SPEAKER_1","sample":""}])");
}

// A label counts only at the start of a line, in upper case, with at least one digit, followed by
// a half- or full-width colon and some text. Leading blanks and tabs after the colon are trimmed.
// A line made only of fillers still yields a row with an empty sample.
TEST(SpeakerRows, WhichLinesCount) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SPEAKER_3：全角のコロン", R"([{"id":"SPEAKER_3","sample":"全角のコロン"}])"},
      {"SPEAKER_3:\t  空白のあと", R"([{"id":"SPEAKER_3","sample":"空白のあと"}])"},
      {"Speaker_3: 小文字", "[]"},
      {"SPEAKER_: 数字なし", "[]"},
      {"SPEAKER_4:", "[]"},
      {"前置き SPEAKER_5: 途中", "[]"},
      {"SPEAKER_6: なんかまあそのですね", R"([{"id":"SPEAKER_6","sample":""}])"},
  };
  // The streamed line names the failing case, since every case shares one assertion.
  for (const auto& [line, expected] : cases) EXPECT_EQ(rows_json(line), expected) << line;
}

// Twelve lines from SPEAKER_0 keep only the first five samples. Twelve distinct labels are cut to
// ten rows. A 450-character line is cut to 400 code points, counted as scalars rather than bytes.
TEST(SpeakerRows, FiveSamplesTenRowsFourHundredCharacters) {
  std::string transcript;
  for (int i = 0; i < 12; ++i) transcript += fmt::format("SPEAKER_0: 発言{}\n", i);
  for (int i = 1; i < 12; ++i) transcript += fmt::format("SPEAKER_{}: 話者{}\n", i, i);
  auto rows = speaker_rows(transcript, std::nullopt);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0].sample, "発言0 / 発言1 / 発言2 / 発言3 / 発言4");
  // Row 9 is SPEAKER_9: first-appearance order holds, so SPEAKER_10 and SPEAKER_11 are the ones
  // dropped.
  EXPECT_EQ(rows[9].id, "SPEAKER_9");

  std::string long_line = "SPEAKER_1: ";
  for (int i = 0; i < 450; ++i) long_line += "長";
  auto one = speaker_rows(long_line, std::nullopt);
  EXPECT_EQ(base::utf8::count_scalars(one[0].sample), 400u);
}

TEST(SpeakerRows, Suggestions) {
  // The first entry has a number among its candidates and an integer confidence. The second has an
  // empty name and no candidates. The third has a numeric name and a text confidence.
  const std::string suggestions =
      R"({"SPEAKER_1":{"name":"田中","confidence":1,"ambiguous_candidates":[3,"佐藤"]},)"
      R"("SPEAKER_2":{"name":"","confidence":0.87,"ambiguous_candidates":[]},)"
      R"("SPEAKER_3":{"name":7,"confidence":"high"}})";
  // Non-string candidates are dropped, and the integer confidence is output as 1.0. An empty name
  // is kept, but an empty candidate list leaves `ambiguousCandidates` out. Fields of the wrong
  // type are left out rather than failing the row.
  EXPECT_EQ(rows_json("SPEAKER_1: a\nSPEAKER_2: b\nSPEAKER_3: c", suggestions),
            R"([{"id":"SPEAKER_1","sample":"a","suggestedName":"田中","confidence":1.0,"ambiguousCandidates":["佐藤"]},)"
            R"({"id":"SPEAKER_2","sample":"b","suggestedName":"","confidence":0.87},)"
            R"({"id":"SPEAKER_3","sample":"c"}])");
  // Suggestions that do not parse give plain rows.
  EXPECT_EQ(rows_json("SPEAKER_1: a", std::string("not json")), R"([{"id":"SPEAKER_1","sample":"a"}])");
  // Suggestions that parse but are not an object are likewise ignored.
  EXPECT_EQ(rows_json("SPEAKER_1: a", std::string("[1]")), R"([{"id":"SPEAKER_1","sample":"a"}])");
}

// ---- the recognition cache of an earlier run ------------------------------------------

TEST(PrevAsrCache, FoundByTheStampInTheGivenFolder) {
  TempDir dir;
  // The cache is returned exactly as stored, trailing newline included.
  base::testing::write(dir / "asr_cache_1700000000.b64", "Y2FjaGU=\n");
  // Whitespace-only content counts as no cache.
  base::testing::write(dir / "asr_cache_1700000001.b64", " \n");
  auto opened = base::OpenedRoot::of(dir.path());
  ASSERT_TRUE(opened);
  const base::OpenedRoot& folder = *opened;
  // Only the stamp in the file name is used: the directory of the earlier transcript is ignored
  // and the lookup happens in `folder`.
  EXPECT_EQ(read_prev_asr_cache(folder, "/elsewhere/transcript_1700000000.txt"), "Y2FjaGU=\n");
  EXPECT_EQ(read_prev_asr_cache(folder, "embeddings_1700000000.json"), "Y2FjaGU=\n");
  EXPECT_FALSE(read_prev_asr_cache(folder, "transcript_1700000001.txt"));  // blank
  EXPECT_FALSE(read_prev_asr_cache(folder, "transcript_1700000002.txt"));  // missing
  EXPECT_FALSE(read_prev_asr_cache(folder, "summary_1700000000.txt"));
  EXPECT_FALSE(read_prev_asr_cache(folder, std::nullopt));
  // Only a file beneath the folder: a link in it that leads out is not read.
  TempDir other;
  base::testing::write(other / "asr_cache_1700000004.b64", "b3V0c2lkZQ==\n");
  // The link sits inside `folder` but resolves to a file in `other`, so reading through it must
  // fail even though the name matches.
  fs::create_symlink(other / "asr_cache_1700000004.b64", dir / "asr_cache_1700000004.b64");
  EXPECT_FALSE(read_prev_asr_cache(folder, "transcript_1700000004.txt"));
}

// ---- the command against the stand-in -------------------------------------------------

class Transcribe : public ::testing::Test {
 protected:
  // Members are built in declaration order, so each scoped installer comes after the object it
  // holds. Each one is removed before that object is destroyed.
  RecordingClock clock;
  base::ScopedClock scoped_clock{clock};
  FakeInhibitors guard;
  upload_support::ScopedInhibitors scoped_guard{guard};
  // Gathers the progress events the runs emit; some tests read the pairs or payloads back.
  ProgressEvents progress;

  // The converted copies and conversion temporaries in `folder`, sorted.
  static std::vector<std::string> converted_names(const fs::path& folder) {
    // Files whose names start with "converted_", which covers finished copies and leftover
    // conversion temporaries. They are sorted so the vector comparisons are stable.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) {
      if (e.path().filename().string().starts_with("converted_")) names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Generated noise in an M4A: what FLAC cannot shrink, so the upload is chunked.
  static void write_noise_m4a(const fs::path& path, int seconds) {
    // White noise at 16 kHz, allowed up to 120 s to encode.
    auto made = base::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                           fmt::format("anoisesrc=d={}:c=white:r=16000:a=0.5", seconds), "-c:a", "aac", path.string()},
                          std::chrono::seconds(120));
    // An ASSERT in this void helper returns only from the helper; the calling test goes on.
    ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
  }

  // A set of bare file names, so whole-folder contents can be compared regardless of listing
  // order.
  static std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
  }
};

TEST_F(Transcribe, OneRunWritesItsFilesUnderOneStamp) {
  standins::Standin standin;
  ServiceEnv env(standin.base_url());
  const auto wav = env.dir / "meeting.WAV";
  write_audio(wav, false);

  auto result = transcribe_only({.audio_path = wav.string(), .no_diarize = true, .num_speakers = 0,
                                 .meeting_id = "m-1"});
  ASSERT_TRUE(result.ok()) << result.error();
  const auto ts = base::unix_seconds();
  const auto out = env.output_dir();
  EXPECT_EQ(names_in(out), (std::set<std::string>{
                               fmt::format("transcript_{}.txt", ts), fmt::format("embeddings_{}.json", ts),
                               fmt::format("speaker_samples_{}.json", ts), fmt::format("line_times_{}.json", ts),
                               fmt::format("asr_cache_{}.b64", ts), fmt::format("suggestions_{}.json", ts)}));
  for (const auto& name : names_in(out)) EXPECT_TRUE(file_mode_is_private(out / name)) << name;

  const std::string transcript = standins::meeting_fixture()["transcript"];
  EXPECT_EQ(result->transcript, transcript);
  EXPECT_EQ(base::testing::read(out / fmt::format("transcript_{}.txt", ts)), transcript);
  const Json answer = to_json(*result);
  std::vector<std::string> keys;
  for (auto& [k, v] : answer.items()) keys.push_back(k);
  // The keys are collected in iteration order, so this checks the order of the answer's fields,
  // not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"transcript", "transcript_path", "speakers", "embeddingsPath",
                                            "transcribedLocally"}));
  EXPECT_EQ(answer["transcript_path"], (out / fmt::format("transcript_{}.txt", ts)).string());
  EXPECT_EQ(answer["embeddingsPath"], (out / fmt::format("embeddings_{}.json", ts)).string());
  EXPECT_EQ(answer["transcribedLocally"], false);
  EXPECT_EQ(base::json::dump_compact(answer["speakers"]),
            R"([{"id":"SPEAKER_00","sample":"本日の定例会議を始めます。 / 来週の予定を確認しましょう。"},)"
            R"({"id":"SPEAKER_01","sample":"よろしくお願いします。 / 資料は金曜日までに送ります。"}])");

  // The recording went as it was (no conversion) and the service was asked
  // for speaker separation with the service deciding the count.
  auto posts = standin.requests("POST /process_async");
  ASSERT_EQ(posts.size(), 1u);
  for (const auto& p : posts[0]["body"]["multipart"]) EXPECT_NE(p["name"], "num_speakers");
  // The first progress event carries the meeting id that was passed in.
  EXPECT_EQ(progress.payloads().at(0)["meetingId"], "m-1");
  // The run did not ask for re-separation, so no cache event was logged.
  EXPECT_TRUE(app_events(env.data_dir(), "rediarize_asr_cache").empty());
}

TEST_F(Transcribe, OtherFormatsAreConvertedFirst) {
  standins::Standin standin;
  ServiceEnv env(standin.base_url());
  const auto m4a = env.dir / "memo.m4a";
  write_audio(m4a, false);

  // Unlike the WAV case, the M4A input is converted before it is sent.
  auto result = transcribe_only({.audio_path = m4a.string(), .num_speakers = 2});
  ASSERT_TRUE(result.ok()) << result.error();
  const auto name = store::converted_copy_name(m4a);
  ASSERT_TRUE(name);
  const auto copy = env.output_dir() / *name;
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_GT(fs::file_size(copy), 44u);
  EXPECT_TRUE(file_mode_is_private(copy));
  // Exactly one "converted_" entry remains: the copy itself, with no temporary left behind.
  EXPECT_EQ(converted_names(env.output_dir()), std::vector<std::string>{*name});
}

// A retry after the service could not be reached converts nothing: it sends
// the copy the first run made, and the chunked upload goes on from the chunk
// the service has not got yet.
TEST_F(Transcribe, RetriesOfAnImportShareOneCopyAndResumeTheUpload) {
  // The service stops answering at the second chunk for two whole tries
  // (five attempts each), then takes everything.
  standins::Standin standin({.scenario = R"({"routes":{"POST /upload_chunk?idx=1":[{"action":"close","count":10},{}]}})"});
  // Ten closes at chunk 1 cover the two failing tries. The empty second entry lets the third try
  // pass.
  ServiceEnv env(standin.base_url());
  const auto m4a = env.dir / "memo.m4a";
  write_noise_m4a(m4a, 400);  // about 12 MB of FLAC: three chunks
  const auto name = store::converted_copy_name(m4a);
  ASSERT_TRUE(name);
  const auto copy = env.output_dir() / *name;

  std::vector<fs::file_time_type> made;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto pending = transcribe_only({.audio_path = m4a.string(), .meeting_id = "m-1"});
    ASSERT_FALSE(pending.ok());
    EXPECT_EQ(pending.error(), "OFFLINE_PENDING");
    EXPECT_EQ(converted_names(env.output_dir()), std::vector<std::string>{*name});
    // The copy's modification time after each failed try; the third run must not change it.
    made.push_back(fs::last_write_time(copy));
  }
  auto done = transcribe_only({.audio_path = m4a.string(), .meeting_id = "m-1"});
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(converted_names(env.output_dir()), std::vector<std::string>{*name});
  EXPECT_EQ(fs::last_write_time(copy), made.front());  // converted once, never again
  EXPECT_EQ(made.back(), made.front());

  // Chunk 0 went once; every later try went on at chunk 1 under the first
  // try's upload.
  std::vector<std::string> indexes;
  for (const auto& chunk : standin.requests("POST /upload_chunk")) {
    indexes.push_back(chunk["query"]["idx"]);
    // Every chunk, including retries, goes under the upload id of the first request.
    EXPECT_EQ(chunk["query"]["upload_id"], standin.requests("POST /upload_chunk")[0]["query"]["upload_id"]);
  }
  std::vector<std::string> expected = {"0"};
  // Chunk 1 is sent eleven times: ten closed attempts plus the one that succeeds.
  for (int i = 0; i < 11; ++i) expected.push_back("1");
  expected.push_back("2");
  EXPECT_EQ(indexes, expected);
  std::vector<int> starts;
  for (const auto& event : app_events(env.data_dir(), "upload_start")) starts.push_back(event["start"]);
  // The first try starts at chunk 0; each resumed try starts at chunk 1, the first chunk the
  // service lacks.
  EXPECT_EQ(starts, (std::vector<int>{0, 1, 1}));
  EXPECT_EQ(standin.requests("POST /process_uploaded").size(), 3u);  // two probes and the start
}

TEST_F(Transcribe, AStampInUseMovesTheRunToTheNextFreeSecond) {
  standins::Standin standin;
  ServiceEnv env(standin.base_url());
  const auto wav = env.dir / "a.wav";
  write_audio(wav, false);
  // The service answers at the first poll, 3 s on: that second is taken by a
  // stray file of another run.
  const auto ts = base::unix_seconds() + 3;
  base::testing::write(env.output_dir() / fmt::format("embeddings_{}.json", ts), "{}");

  auto result = transcribe_only({.audio_path = wav.string()});
  ASSERT_TRUE(result.ok()) << result.error();
  // Any name already taken at a stamp moves all of the run's files to the next second.
  EXPECT_EQ(result->transcript_path, (env.output_dir() / fmt::format("transcript_{}.txt", ts + 1)).string());
  EXPECT_EQ(result->embeddings_path, (env.output_dir() / fmt::format("embeddings_{}.json", ts + 1)).string());
  // The stray file is left as it was, and nothing else is written under the taken stamp.
  EXPECT_EQ(base::testing::read(env.output_dir() / fmt::format("embeddings_{}.json", ts)), "{}");
  EXPECT_FALSE(fs::exists(env.output_dir() / fmt::format("transcript_{}.txt", ts)));
}

// Four threads convert and send the same recording at once.
TEST_F(Transcribe, ConcurrentRunsNeverShareANameOrAStamp) {
  standins::Standin standin;
  ServiceEnv env(standin.base_url());
  const auto m4a = env.dir / "memo.m4a";
  write_audio(m4a, false);

  std::vector<base::Result<TranscribeResult>> results;
  // `push_back` runs under the mutex, so the threads never touch `results` together.
  results.reserve(4);
  std::mutex mutex;
  std::vector<std::thread> runs;
  for (int i = 0; i < 4; ++i) {
    runs.emplace_back([&] {
      auto r = transcribe_only({.audio_path = m4a.string()});
      std::lock_guard lock(mutex);
      results.push_back(std::move(r));
    });
  }
  for (auto& t : runs) t.join();

  std::set<std::string> transcripts;
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error();
    transcripts.insert(r->transcript_path);
    // Each run's stamp has its own suggestions file, so no run's files were split across stamps.
    auto stamp = store::timestamp_from_generated_path(r->transcript_path);
    ASSERT_TRUE(stamp);
    EXPECT_TRUE(fs::exists(env.output_dir() / ("suggestions_" + *stamp + ".json")));
  }
  EXPECT_EQ(transcripts.size(), 4u);
  // One copy of the one recording, and no temporary of a run that lost the race.
  EXPECT_EQ(converted_names(env.output_dir()), std::vector<std::string>{*store::converted_copy_name(m4a)});
  EXPECT_EQ(standin.requests("POST /process_async").size(), 4u);
}

TEST_F(Transcribe, AnUnreachableServiceLeavesTheMeetingPending) {
  // Nothing is expected to answer on port 9 here, so the request fails and the run is treated as
  // offline.
  ServiceEnv env("http://127.0.0.1:9");
  const auto wav = env.dir / "rec.wav";
  write_audio(wav, false);
  auto result = transcribe_only({.audio_path = wav.string()});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "OFFLINE_PENDING");
  const auto log = env.data_dir() / "pending_debug.log";
  const std::string text = base::testing::read(log);
  // An `rfind` at position 0 is a prefix check: the line starts with the stamp, the audio path and
  // the failure detail.
  EXPECT_EQ(text.rfind(fmt::format("[{}] OFFLINE_PENDING audio={} detail=request failed: ", base::unix_seconds(),
                                   wav.string()),
                       0),
            0u)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_TRUE(file_mode_is_private(log));
  auto again = transcribe_only({.audio_path = wav.string()});
  const std::string twice = base::testing::read(log);
  EXPECT_EQ(std::count(twice.begin(), twice.end(), '\n'), 2);
  // An offline run leaves no outputs or conversion files behind.
  for (const auto& name : names_in(env.output_dir())) ADD_FAILURE() << "left behind: " << name;
}

TEST_F(Transcribe, FinalFailuresAreShownAsTheyAre) {
  // A 404 is final rather than offline, so its message reaches the caller and no pending log is
  // written.
  standins::Standin standin({.scenario = R"({"routes":{"POST /process_async":[{"status":404}]}})"});
  ServiceEnv env(standin.base_url());
  const auto wav = env.dir / "rec.flac";
  write_audio(wav, false);
  auto result = transcribe_only({.audio_path = wav.string()});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "文字起こしに失敗しました");
  EXPECT_FALSE(fs::exists(env.data_dir() / "pending_debug.log"));
}

TEST_F(Transcribe, AnswersWithoutEmbeddingsOrWithABlankTranscript) {
  standins::Standin standin({.scenario = R"({"routes":{"GET /result":[
      {"status":200,"json":{"transcript":"SPEAKER_1: はい","line_times":"[0.5]","embeddings":{"not":"a string"}}},
      {"status":200,"json":{"transcript":" \n "}}]}})"});
  ServiceEnv env(standin.base_url());
  const auto wav = env.dir / "rec.wav";
  write_audio(wav, false);
  auto result = transcribe_only({.audio_path = wav.string()});
  ASSERT_TRUE(result.ok()) << result.error();
  // Embeddings that are not a string are skipped. Only the transcript and line times are written,
  // with no embeddings path in the answer.
  EXPECT_FALSE(to_json(*result).contains("embeddingsPath"));
  const auto ts = base::unix_seconds();
  EXPECT_EQ(names_in(env.output_dir()), (std::set<std::string>{fmt::format("transcript_{}.txt", ts),
                                                                fmt::format("line_times_{}.json", ts)}));

  auto blank = transcribe_only({.audio_path = wav.string()});
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error(), "文字起こし結果が空でした。録音内容を確認してください。");
  // The blank transcript fails and adds no file to the two already there.
  EXPECT_EQ(names_in(env.output_dir()).size(), 2u);
}

TEST_F(Transcribe, ReSeparationSendsTheEarlierRecognitionCache) {
  standins::Standin standin;
  ServiceEnv env(standin.base_url());
  const auto wav = env.dir / "rec.wav";
  write_audio(wav, false);
  // A cache exists only for stamp 1700000000; the second run's stamp, 1600000000, has none.
  base::testing::write(env.output_dir() / "asr_cache_1700000000.b64", "Y2FjaGU=");

  auto with_cache = transcribe_only({.audio_path = wav.string(), .alt_diarize = true,
                                     .prev_transcript_path = "/anywhere/transcript_1700000000.txt"});
  ASSERT_TRUE(with_cache.ok()) << with_cache.error();
  auto without = transcribe_only({.audio_path = wav.string(), .alt_diarize = true,
                                  .prev_transcript_path = "/anywhere/transcript_1600000000.txt"});
  ASSERT_TRUE(without.ok()) << without.error();

  auto events = app_events(env.data_dir(), "rediarize_asr_cache");
  ASSERT_EQ(events.size(), 2u);
  // Each re-separation logs whether a cache was sent, in run order.
  EXPECT_EQ(base::json::dump_compact(events[0]), R"({"sent":true})");
  EXPECT_EQ(base::json::dump_compact(events[1]), R"({"sent":false})");
  auto posts = standin.requests("POST /process_async");
  ASSERT_EQ(posts.size(), 2u);
  // True when the posted multipart body has a part named "asr_cache".
  auto has_cache = [](const nlohmann::json& post) {
    for (const auto& p : post["body"]["multipart"]) {
      if (p["name"] == "asr_cache") return true;
    }
    return false;
  };
  EXPECT_TRUE(has_cache(posts[0]));
  EXPECT_FALSE(has_cache(posts[1]));
}

TEST_F(Transcribe, OnlyRegularFilesReachFfmpeg) {
  standins::Standin standin;
  ServiceEnv env(standin.base_url());
  const auto fifo = env.dir / "pipe.wav";
  // A named pipe carrying the .wav extension; opening one could block a reader.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(env.dir / "folder.wav");
  struct Case {
    std::string path;
    std::string error;
  };
  // A pipe, a directory, a missing file and a URL give the generic message. `/dev/zero` and the
  // empty path give the unsupported-format message.
  const std::vector<Case> cases = {
      {fifo.string(), "音声の変換に失敗しました"},
      {(env.dir / "folder.wav").string(), "音声の変換に失敗しました"},
      {(env.dir / "missing.wav").string(), "音声の変換に失敗しました"},
      {"/dev/zero", "音声ファイルの変換に失敗しました。対応していない形式の可能性があります。"},
      {"http://127.0.0.1:9/x.wav", "音声の変換に失敗しました"},
      {"", "音声ファイルの変換に失敗しました。対応していない形式の可能性があります。"},
  };
  for (const auto& c : cases) {
    auto result = transcribe_only({.audio_path = c.path});
    ASSERT_FALSE(result.ok()) << c.path;
    EXPECT_EQ(result.error(), c.error) << c.path;
  }
  EXPECT_TRUE(standin.log().empty());
  EXPECT_TRUE(names_in(env.output_dir()).empty());
}

TEST_F(Transcribe, AChunkedRecordingIsResumedUnderItsOwnPath) {
  // A recording whose FLAC passes 8 MiB: noise does not compress.
  standins::Standin standin({.scenario = R"({"routes":{"POST /process_uploaded":[{"status":503},{}]}})"});
  ServiceEnv env(standin.base_url());
  const auto wav = env.dir / "long.wav";
  // Ten minutes of white noise written straight to WAV.
  auto made = base::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                         "anoisesrc=color=white:sample_rate=16000:amplitude=0.5", "-t", "600", wav.string()},
                        60s);
  ASSERT_TRUE(made && made->status.success());

  auto first = transcribe_only({.audio_path = wav.string(), .meeting_id = "m-2"});
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "OFFLINE_PENDING");
  // The pending log records the service status as the detail.
  EXPECT_NE(base::testing::read(env.data_dir() / "pending_debug.log").find("detail=server status 503 Service Unavailable"),
            std::string::npos);
  const auto chunks_first = standin.requests("POST /upload_chunk").size();
  // The recording was sent in at least three chunks before the start failed.
  EXPECT_GE(chunks_first, 3u);

  auto second = transcribe_only({.audio_path = wav.string(), .meeting_id = "m-2"});
  ASSERT_TRUE(second.ok()) << second.error();
  // The probe found every chunk stored: nothing was sent again.
  EXPECT_EQ(standin.requests("POST /upload_chunk").size(), chunks_first);
  // The last progress event reports all chunks sent.
  EXPECT_EQ(progress.pairs().back().first, progress.pairs().back().second);
  // No upload temporary is left in the output folder after the resumed run.
  for (const auto& name : names_in(env.output_dir())) EXPECT_FALSE(name.starts_with("upload_")) << name;
}

// The output folder is opened once per transcription by the rule: one that
// leads to a place the rule never uses is answered with why, and while
// `output` swaps between the disk folder and the home folder, a run's
// converted copy, upload temporary and files all land in the folder it
// opened, never in the home folder.
TEST_F(Transcribe, EachRunWorksInTheOutputFolderItOpened) {
  standins::Standin standin;
  base::testing::LinkedOutput d;
  // These variables are set here instead of using `ServiceEnv`, because the output folder is a
  // link under `d`.
  ScopedEnv url{"QUELLON_PROCESSING_URL", standin.base_url()};
  ScopedEnv root{"QUELLON_DEV_ROOT", (d.tmp / "root").string()};
  ScopedEnv token{"QUELLON_APP_TOKEN", "test-token-0123"};
  ScopedEnv scale{"QUELLON_TEST_PROCESSING_TIME_SCALE", std::nullopt};
  ScopedEnv limits{"QUELLON_TEST_PROCESSING_LIMIT_SCALE", std::nullopt};
  const auto m4a = d.tmp / "memo.m4a";
  write_audio(m4a, false);
  // Each unusable target is refused with its own reason, and nothing outside `d`'s folders
  // changes.
  for (const auto& place : d.unusable()) {
    SCOPED_TRACE(place.what);
    d.link_output(place.target);
    const auto before = d.outside();
    EXPECT_EQ(transcribe_only({.audio_path = m4a.string()}).error(), place.reason);
    EXPECT_SAME_TEXT(d.outside(), before);
  }
  d.link_output(d.disk());
  const auto before = d.outside();
  // The lambda returns false when a run was refused because the output pointed at the home folder,
  // and true when the run succeeded.
  const auto run = base::testing::while_swapping(
      d,
      [&] {
        auto result = transcribe_only({.audio_path = m4a.string()});
        if (!result) {
          // While the link points home, the run must be refused with this exact text.
          EXPECT_EQ(result.error(), base::testing::home_refused_text);
          return false;
        }
        const fs::path transcript(result->transcript_path);
        EXPECT_EQ(transcript.parent_path(), d.output());  // named through the link, as the page keeps it
        // The file really lands on the disk folder the link pointed to when the run opened it.
        EXPECT_EQ(base::testing::read(d.disk() / transcript.filename()), result->transcript);
        return true;
      },
      4, 2, 200);
  // Both counts must be positive, so at least one swap happened and at least one run was counted
  // as used.
  EXPECT_GT(run.swaps, 0);
  EXPECT_GT(run.used, 0);
  EXPECT_SAME_TEXT(d.outside(), before);
  // Across all the swapping runs, the disk folder holds only one converted copy.
  EXPECT_EQ(converted_names(d.disk()), std::vector<std::string>{*store::converted_copy_name(m4a)});
  for (const auto& name : names_in(d.disk())) EXPECT_FALSE(name.starts_with("upload_")) << name;
}

}  // namespace
}  // namespace processing
