/*
 * Drives the transcription table through its public calls only. It covers joining a running run,
 * holding failures as text, keying by recording when no meeting is named, a new run replacing an
 * unclaimed outcome, and the cap on unclaimed outcomes. Each test builds its own table, and Heard
 * records what each waiter was told, as a transcript path or as "error: " plus the failure text.
 */
#include "processing/transcriptions.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace processing {
namespace {

using Json = base::json::Ordered;
using Key = Transcriptions::Key;
using Outcome = Transcriptions::Outcome;

// A successful result whose transcript text must not appear in the held JSON, and whose path lets
// each test tell outcomes apart.
TranscribeResult result(const std::string& path) {
  TranscribeResult r;
  r.transcript = "SPEAKER_00: 来週の予定です。\n";
  r.transcript_path = path;
  r.speakers = {{.id = "SPEAKER_00", .sample = "来週の予定です。", .suggested_name = "田中"}};
  r.embeddings_path = "/out/embeddings_1.json";
  return r;
}

// Each waiter's outcome, as the page would read it.
struct Heard {
  std::vector<std::string> outcomes;
  Transcriptions::Waiter waiter() {
    // The waiter captures this, so each Heard must outlive the table's calls to end.
    return [this](const Outcome& o) { outcomes.push_back(o ? o->transcript_path : "error: " + o.error()); };
  }
};

// Compact dumps of ordered JSON make the expected literals exact in key order and spacing.
std::string dump(const Json& j) { return base::json::dump_compact(j); }

TEST(Transcriptions, ACallForARunningMeetingJoinsItAndItsOutcomeIsClaimedOnce) {
  Transcriptions table;
  Heard first, second;
  const Key meeting{"m-1", "/rec/a.wav"};
  EXPECT_TRUE(table.begin(meeting, false, first.waiter()));
  // The same meeting, even by another recording's name: joined, not run again.
  EXPECT_FALSE(table.begin({"m-1", "/rec/a.flac"}, true, second.waiter()));
  // The list keeps the first caller's recording path; the joiner's path and altDiarize are not
  // stored.
  EXPECT_EQ(dump(table.list()), R"([{"meetingId":"m-1","audioPath":"/rec/a.wav","state":"running"}])");
  EXPECT_EQ(dump(table.claim(meeting)), "null") << "nothing to claim while it runs";

  table.end(meeting, result("/out/transcript_1.txt"));
  EXPECT_EQ(first.outcomes, std::vector<std::string>{"/out/transcript_1.txt"});
  // Both waiters hear the same outcome from the one end call.
  EXPECT_EQ(second.outcomes, first.outcomes);
  EXPECT_EQ(dump(table.list()), R"([{"meetingId":"m-1","audioPath":"/rec/a.wav","state":"ended"}])");

  // The held result is the answer less the transcript's text; the run's own
  // request (not the joiner's) tells whether speakers were separated again.
  EXPECT_EQ(dump(table.claim(meeting)),
            R"({"result":{"transcript_path":"/out/transcript_1.txt","speakers":[{"id":"SPEAKER_00",)"
            R"("sample":"来週の予定です。","suggestedName":"田中"}],"embeddingsPath":"/out/embeddings_1.json",)"
            R"("transcribedLocally":false},"altDiarize":false})");
  // The first claim took the outcome out, so the second finds nothing and the entry is gone from
  // the list.
  EXPECT_EQ(dump(table.claim(meeting)), "null");
  EXPECT_EQ(dump(table.list()), "[]");
}

TEST(Transcriptions, AFailureIsHeldAsItsText) {
  // The offline marker and an ordinary failure text take the same path and are held unchanged as
  // {error}.
  for (const std::string& text : {std::string(offline_pending), std::string("文字起こし結果が空でした。")}) {
    SCOPED_TRACE(text);
    Transcriptions table;
    Heard heard;
    const Key meeting{"m-2", "/rec/b.wav"};
    ASSERT_TRUE(table.begin(meeting, true, heard.waiter()));
    table.end(meeting, base::err(text));
    EXPECT_EQ(heard.outcomes, std::vector<std::string>{"error: " + text});
    EXPECT_EQ(table.claim(meeting), (Json{{"error", text}}));
  }
}

TEST(Transcriptions, WithoutAMeetingTheRecordingNamesIt) {
  Transcriptions table;
  Heard a, b, c;
  // An empty meeting id names none.
  EXPECT_TRUE(table.begin({"", "/rec/c.wav"}, false, a.waiter()));
  // nullopt and the empty id give the same identity, so this call joins the first run instead of
  // starting one.
  EXPECT_FALSE(table.begin({std::nullopt, "/rec/c.wav"}, false, b.waiter()));
  // A meeting's run of the same recording is another transcription.
  EXPECT_TRUE(table.begin({"m-3", "/rec/c.wav"}, false, c.waiter()));
  // Ending by the nullopt key ends the run begun with the empty id, since both name the recording.
  table.end({std::nullopt, "/rec/c.wav"}, result("/out/transcript_2.txt"));
  // The recording-keyed entry shows no meetingId, and the meeting's run, begun later, stays after
  // it.
  EXPECT_EQ(dump(table.list()), R"([{"audioPath":"/rec/c.wav","state":"ended"},)"
                                R"({"meetingId":"m-3","audioPath":"/rec/c.wav","state":"running"}])");
  EXPECT_EQ(dump(table.claim({"m-3", "/rec/c.wav"})), "null");
  EXPECT_TRUE(table.claim({std::nullopt, "/rec/c.wav"}).contains("result"));
  EXPECT_EQ(b.outcomes, std::vector<std::string>{"/out/transcript_2.txt"});
  // c never hears the recording-keyed outcome, because waiters belong to one identity only.
  EXPECT_TRUE(c.outcomes.empty());
}

TEST(Transcriptions, ANewRunReplacesAnOutcomeNobodyClaimed) {
  Transcriptions table;
  Heard heard;
  const Key meeting{"m-4", "/rec/d.wav"};
  ASSERT_TRUE(table.begin(meeting, false, heard.waiter()));
  table.end(meeting, base::err(std::string(offline_pending)));
  // A retry asks for a run of its own, not for the failure before it.
  ASSERT_TRUE(table.begin(meeting, false, heard.waiter()));
  // The retry's begin erased the held failure, so there is nothing to claim while the new run goes
  // on.
  EXPECT_EQ(dump(table.claim(meeting)), "null");
  table.end(meeting, result("/out/transcript_3.txt"));
  EXPECT_TRUE(table.claim(meeting).contains("result"));
}

TEST(Transcriptions, OutcomesNobodyClaimsAreBoundedAndRunningOnesAreNeverDropped) {
  // With a cap of two, the ends for m-0, m-1 and m-2 are each followed by an eviction, leaving m-3
  // and m-4. The running entry, begun first, is never counted.
  Transcriptions table(2);
  Heard heard;
  const Key running{"running", "/rec/r.wav"};
  ASSERT_TRUE(table.begin(running, false, heard.waiter()));
  for (int i = 0; i < 5; ++i) {
    const Key k{"m-" + std::to_string(i), "/rec/" + std::to_string(i) + ".wav"};
    ASSERT_TRUE(table.begin(k, false, heard.waiter()));
    table.end(k, result("/out/t" + std::to_string(i) + ".txt"));
  }
  EXPECT_EQ(dump(table.list()), R"([{"meetingId":"running","audioPath":"/rec/r.wav","state":"running"},)"
                                R"({"meetingId":"m-3","audioPath":"/rec/3.wav","state":"ended"},)"
                                R"({"meetingId":"m-4","audioPath":"/rec/4.wav","state":"ended"}])");
  // Ending it makes three ended entries; eviction drops m-3, the one ended longest ago, and this
  // newest outcome stays claimable.
  table.end(running, result("/out/tr.txt"));
  EXPECT_TRUE(table.claim(running).contains("result"));
}

}  // namespace
}  // namespace processing
