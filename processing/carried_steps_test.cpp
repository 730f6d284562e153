#include "processing/carried_steps.hpp"

#include <climits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "processing/transcribe.hpp"

namespace processing {
namespace {

using Json = base::json::Ordered;
using Key = CarriedSteps::Key;
using Begin = CarriedSteps::Begin;
using Outcome = CarriedSteps::Outcome;

constexpr std::string_view transcription = CarriedSteps::transcription;

Key meeting(const std::string& id, const std::string& audio = "/rec/a.wav", std::string_view step = transcription) {
  return {std::string(step), id, audio};
}

// A transcription's arguments as transcribe_only keeps them to compare.
Json transcription_args(const std::string& audio, bool alt_diarize = false) {
  return {{"audioPath", audio},   {"noDiarize", false},         {"numSpeakers", 0},
          {"altDiarize", alt_diarize}, {"audioLayout", nullptr}, {"prevTranscriptPath", nullptr}};
}

Begin transcribe(const Key& key, bool alt_diarize = false) {
  return {.key = key, .args = transcription_args(key.audio_path, alt_diarize), .alt_diarize = alt_diarize};
}

Outcome result(const std::string& path) { return Json{{"transcript", "SPEAKER_00: 来週の予定です。\n"}, {"transcript_path", path}}; }
Json held(const std::string& path) { return Json{{"result", {{"transcript_path", path}}}, {"altDiarize", false}}; }

// Each waiter's outcome, as the page would read it.
struct Heard {
  std::vector<std::string> outcomes;
  CarriedSteps::Waiter waiter() {
    return [this](const Outcome& o) {
      outcomes.push_back(o ? (*o)["transcript_path"].get<std::string>() : "error: " + o.error());
    };
  }
};

std::string dump(const Json& j) { return base::json::dump_compact(j); }

TEST(CarriedSteps, ACallForARunningMeetingJoinsItAndItsOutcomeIsClaimedOnce) {
  CarriedSteps table;
  Heard first, second;
  const auto run = table.begin(transcribe(meeting("m-1")), first.waiter());
  EXPECT_TRUE(run.runs_here);
  // The same request again (a reload asking anew): joined, not run again.
  const auto joined = table.begin(transcribe(meeting("m-1")), second.waiter());
  EXPECT_FALSE(joined.runs_here);
  EXPECT_EQ(joined.run, run.run);
  EXPECT_EQ(dump(table.list()),
            R"([{"step":"transcription","meetingId":"m-1","audioPath":"/rec/a.wav","state":"running"}])");
  EXPECT_EQ(dump(table.claim(meeting("m-1"), "")), "null") << "nothing to claim while it runs";

  EXPECT_TRUE(table.end(run.run, result("/out/transcript_1.txt"), held("/out/transcript_1.txt")));
  EXPECT_EQ(first.outcomes, std::vector<std::string>{"/out/transcript_1.txt"});
  EXPECT_EQ(second.outcomes, first.outcomes);
  EXPECT_EQ(dump(table.list()),
            R"([{"step":"transcription","meetingId":"m-1","audioPath":"/rec/a.wav","state":"ended"}])");

  // A claim that names no page (a script) takes the outcome out at once.
  EXPECT_EQ(dump(table.claim(meeting("m-1"), "")),
            R"({"step":"transcription","result":{"transcript_path":"/out/transcript_1.txt"},"altDiarize":false})");
  EXPECT_EQ(dump(table.claim(meeting("m-1"), "")), "null");
  EXPECT_EQ(dump(table.list()), "[]");
}

// A call asked otherwise than the one that runs is a run of its own: it
// takes the meeting's key, and the older run answers only its own callers.
TEST(CarriedSteps, ACallJoinsARunningOneOnlyWithEqualArguments) {
  const std::pair<const char*, Json> changes[] = {
      {"altDiarize", true},       {"noDiarize", true},          {"numSpeakers", 3},
      {"audioLayout", "stereo"}, {"prevTranscriptPath", "/out/transcript_0.txt"}, {"audioPath", "/rec/a.flac"},
  };
  for (const auto& [name, value] : changes) {
    SCOPED_TRACE(name);
    CarriedSteps table;
    Heard plain, other;
    const auto first = table.begin(transcribe(meeting("m-1")), plain.waiter());
    Begin asked = transcribe(meeting("m-1"));
    asked.args[name] = value;
    const auto second = table.begin(asked, other.waiter());
    ASSERT_TRUE(second.runs_here);
    EXPECT_NE(second.run, first.run);
    EXPECT_EQ(table.list().size(), 1u);

    EXPECT_FALSE(table.end(first.run, result("/out/plain.txt"), held("/out/plain.txt"))) << "not the meeting's";
    EXPECT_EQ(plain.outcomes, std::vector<std::string>{"/out/plain.txt"});
    EXPECT_TRUE(other.outcomes.empty());
    EXPECT_EQ(dump(table.claim(meeting("m-1"), "")), "null") << "the meeting's own run still runs";

    EXPECT_TRUE(table.end(second.run, result("/out/other.txt"), held("/out/other.txt")));
    EXPECT_EQ(other.outcomes, std::vector<std::string>{"/out/other.txt"});
    EXPECT_EQ(table.claim(meeting("m-1"), "")["result"]["transcript_path"], "/out/other.txt");
  }
}

TEST(CarriedSteps, AFailureIsHeldAsItsText) {
  for (const std::string& text : {std::string(offline_pending), std::string("文字起こし結果が空でした。")}) {
    SCOPED_TRACE(text);
    CarriedSteps table;
    Heard heard;
    const auto run = table.begin(transcribe(meeting("m-2"), true), heard.waiter());
    ASSERT_TRUE(run.runs_here);
    table.end(run.run, base::err(text), Json{{"error", text}});
    EXPECT_EQ(heard.outcomes, std::vector<std::string>{"error: " + text});
    EXPECT_EQ(table.claim(meeting("m-2"), ""), (Json{{"step", "transcription"}, {"error", text}}));
  }
}

TEST(CarriedSteps, WithoutAMeetingTheRecordingNamesIt) {
  CarriedSteps table;
  Heard a, b, c;
  // An empty meeting id names none.
  const auto by_audio = table.begin(transcribe({std::string(transcription), "", "/rec/c.wav"}), a.waiter());
  EXPECT_TRUE(by_audio.runs_here);
  EXPECT_FALSE(table.begin(transcribe({std::string(transcription), std::nullopt, "/rec/c.wav"}), b.waiter()).runs_here);
  // A meeting's run of the same recording is another transcription.
  EXPECT_TRUE(table.begin(transcribe(meeting("m-3", "/rec/c.wav")), c.waiter()).runs_here);
  table.end(by_audio.run, result("/out/transcript_2.txt"), held("/out/transcript_2.txt"));
  EXPECT_EQ(dump(table.list()), R"([{"step":"transcription","audioPath":"/rec/c.wav","state":"ended"},)"
                                R"({"step":"transcription","meetingId":"m-3","audioPath":"/rec/c.wav","state":"running"}])");
  EXPECT_EQ(dump(table.claim(meeting("m-3", "/rec/c.wav"), "")), "null");
  EXPECT_TRUE(table.claim({std::string(transcription), std::nullopt, "/rec/c.wav"}, "").contains("result"));
  EXPECT_EQ(b.outcomes, std::vector<std::string>{"/out/transcript_2.txt"});
  EXPECT_TRUE(c.outcomes.empty());
}

TEST(CarriedSteps, ANewRunReplacesAnOutcomeNobodyClaimed) {
  CarriedSteps table;
  Heard heard;
  const auto first = table.begin(transcribe(meeting("m-4")), heard.waiter());
  table.end(first.run, base::err(std::string(offline_pending)), Json{{"error", offline_pending}});
  // A retry asks for a run of its own, not for the failure before it.
  const auto retry = table.begin(transcribe(meeting("m-4")), heard.waiter());
  ASSERT_TRUE(retry.runs_here);
  EXPECT_EQ(dump(table.claim(meeting("m-4"), "")), "null");
  table.end(retry.run, result("/out/transcript_3.txt"), held("/out/transcript_3.txt"));
  EXPECT_TRUE(table.claim(meeting("m-4"), "").contains("result"));
}

// The hand-over: a page claims, writes the meeting, releases. A page that
// went away before its release leaves the outcome to the window's next page.
TEST(CarriedSteps, AClaimedOutcomeStaysUntilItsPageReleasesIt) {
  CarriedSteps table;
  Heard heard;
  const auto run = table.begin(transcribe(meeting("m-5")), heard.waiter());
  table.end(run.run, result("/out/t5.txt"), held("/out/t5.txt"));

  const Json first = table.claim(meeting("m-5"), "tab:a");
  EXPECT_EQ(first["result"]["transcript_path"], "/out/t5.txt");
  EXPECT_EQ(dump(table.list()),
            R"([{"step":"transcription","meetingId":"m-5","audioPath":"/rec/a.wav","state":"claimed"}])");
  EXPECT_EQ(table.claim(meeting("m-5"), "tab:a"), first) << "the same page again (its socket came back)";
  EXPECT_EQ(table.claim(meeting("m-5"), "window-1-2"), first) << "the window's next page";
  EXPECT_FALSE(table.release(meeting("m-5"), "tab:a")) << "no longer that page's";
  EXPECT_FALSE(table.release(meeting("m-5"), "")) << "a script holds no claim";
  EXPECT_FALSE(table.release(meeting("m-5", "/rec/a.wav", CarriedSteps::summary), "window-1-2")) << "another step";
  EXPECT_EQ(table.list().size(), 1u);
  EXPECT_TRUE(table.release(meeting("m-5"), "window-1-2"));
  EXPECT_EQ(dump(table.list()), "[]");
  EXPECT_EQ(dump(table.claim(meeting("m-5"), "tab:a")), "null");
  EXPECT_FALSE(table.release(meeting("m-5"), "window-1-2"));
}

// One meeting's steps are kept apart, and the summary's beginning is the
// hand-over of the transcription's outcome, whoever claimed it.
TEST(CarriedSteps, ASummaryThatBeginsReleasesItsMeetingsTranscription) {
  for (const char* claimant : {"", "tab:a"}) {
    SCOPED_TRACE(claimant);
    CarriedSteps table;
    Heard heard;
    const auto t = table.begin(transcribe(meeting("m-6")), heard.waiter());
    table.end(t.run, result("/out/t6.txt"), held("/out/t6.txt"));
    const auto other = table.begin(transcribe(meeting("m-7")), heard.waiter());
    table.end(other.run, result("/out/t7.txt"), held("/out/t7.txt"));
    if (*claimant) (void)table.claim(meeting("m-6"), claimant);
    const Begin summary{.key = {std::string(CarriedSteps::summary), "m-6", ""},
                        .args = {{"transcriptPath", "/out/t6.txt"}},
                        .origin = "process"};
    const auto s = table.begin(summary, [](const Outcome&) {});
    ASSERT_TRUE(s.runs_here);
    EXPECT_EQ(dump(table.list()),
              R"([{"step":"transcription","meetingId":"m-7","audioPath":"/rec/a.wav","state":"ended"},)"
              R"({"step":"summary","meetingId":"m-6","audioPath":"","state":"running","origin":"process"}])");
    EXPECT_FALSE(table.begin(summary, [](const Outcome&) {}).runs_here);
    table.end(s.run, Json{{"summary", "# 議事録"}, {"summary_path", "/out/s.md"}},
              Json{{"result", {{"summary", "# 議事録"}, {"summary_path", "/out/s.md"}}},
                   {"transcriptPath", "/out/t6.txt"},
                   {"origin", "process"}});
    EXPECT_EQ(dump(table.claim(summary.key, "tab:b")),
              R"({"step":"summary","result":{"summary":"# 議事録","summary_path":"/out/s.md"},)"
              R"("transcriptPath":"/out/t6.txt","origin":"process","followUps":[]})");
  }
  // A transcription still running is no outcome to hand over.
  CarriedSteps table;
  Heard heard;
  (void)table.begin(transcribe(meeting("m-8")), heard.waiter());
  (void)table.begin({.key = {std::string(CarriedSteps::summary), "m-8", ""}}, [](const Outcome&) {});
  EXPECT_EQ(table.list().size(), 2u);
}

TEST(CarriedSteps, AMeetingsSpeakersAreSavedOncePerHeldOutcome) {
  CarriedSteps table;
  Heard heard;
  using P = CarriedSteps::Profiles;
  EXPECT_EQ(table.begin_profiles("m-9", "/out/e.json"), P::untracked) << "nothing held: saved as always";
  const auto run = table.begin(transcribe(meeting("m-9")), heard.waiter());
  EXPECT_EQ(table.begin_profiles("m-9", "/out/e.json"), P::untracked) << "still running";
  table.end(run.run, result("/out/t9.txt"), held("/out/t9.txt"));
  (void)table.claim(meeting("m-9"), "tab:a");

  // A failed save may be tried again.
  EXPECT_EQ(table.begin_profiles("m-9", "/out/e.json"), P::save);
  table.profiles_saved("m-9", "/out/e.json", false);
  EXPECT_FALSE(table.claim(meeting("m-9"), "tab:a").contains("profilesSaved"));
  EXPECT_EQ(table.begin_profiles("m-9", "/out/e.json"), P::save);
  EXPECT_EQ(table.begin_profiles("m-9", "/out/e.json"), P::saved) << "one save at a time";
  table.profiles_saved("m-9", "/out/e.json", true);
  EXPECT_EQ(table.begin_profiles("m-9", "/out/e.json"), P::saved) << "the next page resumes the step";
  EXPECT_EQ(table.claim(meeting("m-9"), "tab:b")["profilesSaved"], true);
  EXPECT_EQ(table.begin_profiles("", "/out/e.json"), P::untracked);
  EXPECT_EQ(table.begin_profiles("m-9", "/out/other.json"), P::save) << "another file's voices";

  // A new outcome of the meeting (speakers separated again) is saved anew.
  const auto again = table.begin(transcribe(meeting("m-9"), true), heard.waiter());
  table.end(again.run, result("/out/t9b.txt"), held("/out/t9b.txt"));
  EXPECT_EQ(table.begin_profiles("m-9", "/out/e.json"), P::save);
}

TEST(CarriedSteps, HeldOutcomesAreBoundedAndRunningOnesAreNeverDropped) {
  CarriedSteps table(2);
  Heard heard;
  const auto running = table.begin(transcribe(meeting("running")), heard.waiter());
  for (int i = 0; i < 5; ++i) {
    const auto k = meeting("m-" + std::to_string(i), "/rec/" + std::to_string(i) + ".wav");
    const auto run = table.begin(transcribe(k), heard.waiter());
    table.end(run.run, result("/out/t.txt"), held("/out/t.txt"));
    // A claimed outcome counts too: a page that never releases cannot grow it.
    if (i == 0) (void)table.claim(k, "tab:a");
  }
  EXPECT_EQ(dump(table.list()),
            R"([{"step":"transcription","meetingId":"running","audioPath":"/rec/a.wav","state":"running"},)"
            R"({"step":"transcription","meetingId":"m-3","audioPath":"/rec/3.wav","state":"ended"},)"
            R"({"step":"transcription","meetingId":"m-4","audioPath":"/rec/4.wav","state":"ended"}])");
  table.end(running.run, result("/out/tr.txt"), held("/out/tr.txt"));
  EXPECT_TRUE(table.claim(meeting("running"), "").contains("result"));
}

TEST(CarriedSteps, KeysAndPathsPastTheirBoundsAreRefused) {
  const std::string long_id(CarriedSteps::max_meeting_id_bytes + 1, 'm');
  const std::string long_path = "/" + std::string(PATH_MAX, 'p');
  struct Row {
    const char* what;
    Begin begin;
    const char* names;
  };
  const Row refused[] = {
      {"meeting id", transcribe(meeting(long_id)), "meetingId"},
      {"recording", transcribe(meeting("m", long_path)), "audioPath"},
      {"previous transcript",
       {.key = meeting("m"), .args = {{"prevTranscriptPath", long_path}}},
       "prevTranscriptPath"},
      {"summary's key", {.key = {std::string(CarriedSteps::summary), long_id, ""}}, "meetingId"},
      {"summary's transcript",
       {.key = {std::string(CarriedSteps::summary), "m", ""}, .args = {{"transcriptPath", long_path}}},
       "transcriptPath"},
      {"origin", {.key = meeting("m"), .origin = std::string(CarriedSteps::max_origin_bytes + 1, 'o')}, "origin"},
      {"recording's layout",
       {.key = meeting("m"), .args = {{"audioLayout", std::string(CarriedSteps::max_audio_layout_bytes + 1, 'l')}}},
       "audioLayout"},
      {"huge layout", {.key = meeting("m"), .args = {{"audioLayout", std::string(1 << 20, 'l')}}}, "audioLayout"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.what);
    auto why = CarriedSteps::refuse(row.begin);
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find(row.names), std::string::npos) << *why;
    EXPECT_LT(why->size(), 200u) << "the error does not repeat what it refuses";
  }
  const std::string id_at_bound(CarriedSteps::max_meeting_id_bytes, 'm');
  const std::string path_at_bound = "/" + std::string(PATH_MAX - 1, 'p');
  EXPECT_FALSE(CarriedSteps::refuse(transcribe(meeting(id_at_bound, path_at_bound))).has_value());
  Begin layout_at_bound = transcribe(meeting("m"));
  layout_at_bound.args["audioLayout"] = std::string(CarriedSteps::max_audio_layout_bytes, 'l');
  EXPECT_FALSE(CarriedSteps::refuse(layout_at_bound).has_value());
  // Long texts that are not paths (a speaker map, a summary) are the run's own.
  EXPECT_FALSE(CarriedSteps::refuse({.key = {std::string(CarriedSteps::title), "m", ""},
                                     .args = {{"summary", std::string(1 << 20, 's')}}})
                   .has_value());
}

// A run's arguments are kept in its row alone: its job, which may wait for
// its turn, reads them from there by its run, also once a newer run took its
// key, until it ends.
TEST(CarriedSteps, ARunReadsTheArgumentsItsRowKeeps) {
  CarriedSteps table;
  Heard heard;
  Begin asked = transcribe(meeting("m-1"));
  asked.args["audioLayout"] = "stereo";
  const auto first = table.begin(asked, heard.waiter());
  const auto kept = table.arguments(first.run);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, asked.args);
  EXPECT_EQ(table.arguments(first.run).get(), kept.get()) << "one copy, shared with the run";
  EXPECT_FALSE(table.begin(asked, heard.waiter()).runs_here);
  EXPECT_EQ(table.arguments(first.run).get(), kept.get()) << "a call that joins keeps nothing of its own";

  Begin other = transcribe(meeting("m-1"), true);
  const auto second = table.begin(other, heard.waiter());
  EXPECT_EQ(table.arguments(first.run).get(), kept.get()) << "the older run still reads its own";
  ASSERT_NE(table.arguments(second.run), nullptr);
  EXPECT_EQ(*table.arguments(second.run), other.args);

  table.end(first.run, result("/out/t1.txt"), held("/out/t1.txt"));
  table.end(second.run, result("/out/t2.txt"), held("/out/t2.txt"));
  EXPECT_EQ(table.arguments(first.run), nullptr);
  EXPECT_EQ(table.arguments(second.run), nullptr);
  EXPECT_EQ(table.arguments(second.run + 1), nullptr);
}

Begin summarize(const std::string& id) {
  return {.key = {std::string(CarriedSteps::summary), id, ""}, .args = {{"transcriptPath", "/out/t.txt"}}};
}

Json summary_held() { return Json{{"result", {{"summary", "# 議事録"}}}, {"origin", "process"}}; }

// A summary that ran to its outcome, held for its meeting.
void summarized(CarriedSteps& table, const std::string& id) {
  const auto run = table.begin(summarize(id), [](const Outcome&) {});
  table.end(run.run, Json{{"summary", "# 議事録"}}, summary_held());
}

// What follows a summary is begun once per outcome, whichever page asks,
// and the claim tells which were begun, in the order they were.
TEST(CarriedSteps, ASummarysFollowUpsAreBegunOnceInTheOrderAsked) {
  using F = CarriedSteps::FollowUp;
  CarriedSteps table;
  EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::notice), F::untracked) << "no summary: run as always";
  const auto run = table.begin(summarize("m-1"), [](const Outcome&) {});
  EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::notice), F::untracked) << "no outcome yet";
  table.end(run.run, Json{{"summary", "# 議事録"}}, summary_held());

  EXPECT_EQ(dump(table.claim(summarize("m-1").key, "tab:a")),
            R"({"step":"summary","result":{"summary":"# 議事録"},"origin":"process","followUps":[]})");
  EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::notice), F::first);
  EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::title), F::first);
  EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::notice), F::repeated);
  EXPECT_EQ(table.begin_follow_up("m-2", CarriedSteps::notice), F::untracked) << "another meeting's";
  EXPECT_EQ(table.begin_follow_up("", CarriedSteps::notice), F::untracked);
  // The page went away: the next one sees what was begun, in order, and
  // begins the rest.
  EXPECT_EQ(dump(table.claim(summarize("m-1").key, "tab:b")["followUps"]), R"(["notice","title"])");
  EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::finished), F::first);
  EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::compression), F::first);
  EXPECT_EQ(dump(table.claim(summarize("m-1").key, "tab:b")["followUps"]),
            R"(["notice","title","finished","compression"])");
  // Other steps' claims say nothing of them.
  const auto t = table.begin(transcribe(meeting("m-1")), [](const Outcome&) {});
  table.end(t.run, result("/out/t.txt"), held("/out/t.txt"));
  EXPECT_FALSE(table.claim(meeting("m-1"), "tab:b").contains("followUps"));
}

// Released, a summary's outcome goes but its marks stay: a page whose own
// answer came back after another page took the outcome begins nothing
// twice. The marks are no outcome: neither listed, claimed nor counted among
// the held ones, and gone when the meeting's next summary begins.
TEST(CarriedSteps, AReleasedSummaryKeepsItsMarksUntilTheMeetingsNextSummary) {
  using F = CarriedSteps::FollowUp;
  for (const char* claimant : {"tab:a", ""}) {
    SCOPED_TRACE(claimant);
    CarriedSteps table(1);
    summarized(table, "m-1");
    ASSERT_FALSE(table.claim(summarize("m-1").key, claimant).is_null());
    EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::title), F::first);
    if (*claimant) {
      ASSERT_TRUE(table.release(summarize("m-1").key, claimant));
    }
    EXPECT_EQ(dump(table.list()), "[]");
    EXPECT_EQ(dump(table.claim(summarize("m-1").key, "tab:b")), "null");
    EXPECT_FALSE(table.release(summarize("m-1").key, claimant));
    EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::title), F::repeated);
    EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::notice), F::first) << "begun after the release";
    EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::notice), F::repeated);

    // Not a held outcome: the one held outcome allowed stays.
    summarized(table, "m-2");
    EXPECT_EQ(dump(table.list()),
              R"([{"step":"summary","meetingId":"m-2","audioPath":"","state":"ended"}])");

    // The meeting's next summary starts afresh.
    const auto again = table.begin(summarize("m-1"), [](const Outcome&) {});
    EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::title), F::untracked);
    table.end(again.run, Json{{"summary", "# 二回目"}}, summary_held());
    EXPECT_EQ(dump(table.claim(summarize("m-1").key, "tab:b")["followUps"]), "[]");
    EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::title), F::first);
  }
}

// What follows a failed transcription is marked on that transcription's
// outcome: a summary of the meeting kept from before answers none of it, nor
// do its marks answer the summary's. They stay past the release, and go when
// the meeting's next transcription or summary begins.
TEST(CarriedSteps, AFailedTranscriptionsFollowUpsAreMarkedOnItsOwnOutcome) {
  using F = CarriedSteps::FollowUp;
  CarriedSteps table;
  summarized(table, "m-1");
  ASSERT_FALSE(table.claim(summarize("m-1").key, "tab:a").is_null());
  for (auto follow_up : {CarriedSteps::title, CarriedSteps::notice, CarriedSteps::finished, CarriedSteps::compression})
    ASSERT_EQ(table.begin_follow_up("m-1", follow_up), F::first);
  ASSERT_TRUE(table.release(summarize("m-1").key, "tab:a"));

  // The meeting's speakers separated again: the transcription fails.
  const auto t = table.begin(transcribe(meeting("m-1"), true), [](const Outcome&) {});
  EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::finished, transcription), F::untracked) << "no outcome yet";
  table.end(t.run, base::err(std::string("壊れた")), Json{{"error", "壊れた"}});
  EXPECT_EQ(dump(table.claim(meeting("m-1"), "tab:a")), R"({"step":"transcription","error":"壊れた"})");
  EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::finished, transcription), F::first);
  EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::finished, transcription), F::repeated);
  EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::gave_up, transcription), F::first);
  EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::finished), F::repeated) << "the summary's own mark";
  EXPECT_EQ(table.begin_follow_up("m-2", CarriedSteps::finished, transcription), F::untracked) << "another meeting's";

  // The page went away: the next one sees what was begun, in order.
  EXPECT_EQ(dump(table.claim(meeting("m-1"), "tab:b")),
            R"({"step":"transcription","error":"壊れた","followUps":["finished","gaveUp"]})");
  EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::notice, transcription), F::first);
  ASSERT_TRUE(table.release(meeting("m-1"), "tab:b"));
  // Released, its marks stay, and are no outcome.
  EXPECT_EQ(dump(table.list()), "[]");
  EXPECT_EQ(dump(table.claim(meeting("m-1"), "tab:b")), "null");
  EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::notice, transcription), F::repeated);
  EXPECT_EQ(table.begin_profiles("m-1", "/out/e.json"), CarriedSteps::Profiles::untracked);
  EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::title), F::repeated) << "the summary's marks stay its own";

  // The meeting's next transcription starts with none.
  const auto again = table.begin(transcribe(meeting("m-1")), [](const Outcome&) {});
  EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::finished, transcription), F::untracked);
  table.end(again.run, base::err(std::string("壊れた")), Json{{"error", "壊れた"}});
  EXPECT_FALSE(table.claim(meeting("m-1"), "tab:b").contains("followUps"));
  EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::finished, transcription), F::first);
  ASSERT_TRUE(table.release(meeting("m-1"), "tab:b"));

  // The meeting's next summary ends them.
  (void)table.begin(summarize("m-1"), [](const Outcome&) {});
  EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::finished, transcription), F::untracked);
}

// A transcription for which nothing was begun keeps nothing past its
// release; one with marks counts among the released outcomes, which are
// bounded together.
TEST(CarriedSteps, OnlyATranscriptionWithMarksIsKeptPastItsRelease) {
  using F = CarriedSteps::FollowUp;
  CarriedSteps table(CarriedSteps::default_max_held, 1);
  for (const char* id : {"m-1", "m-2"}) {
    const auto run = table.begin(transcribe(meeting(id)), [](const Outcome&) {});
    table.end(run.run, result("/out/t.txt"), held("/out/t.txt"));
    (void)table.claim(meeting(id), "tab:a");
  }
  ASSERT_EQ(table.begin_follow_up("m-2", CarriedSteps::finished, transcription), F::first);
  ASSERT_TRUE(table.release(meeting("m-1"), "tab:a"));
  ASSERT_TRUE(table.release(meeting("m-2"), "tab:a"));
  EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::finished, transcription), F::untracked);
  EXPECT_EQ(table.begin_follow_up("m-2", CarriedSteps::finished, transcription), F::repeated);

  summarized(table, "m-3");
  (void)table.claim(summarize("m-3").key, "tab:a");
  ASSERT_TRUE(table.release(summarize("m-3").key, "tab:a"));
  EXPECT_EQ(table.begin_follow_up("m-2", CarriedSteps::finished, transcription), F::untracked) << "the oldest went";
}

TEST(CarriedSteps, ReleasedSummariesAreBoundedOldestFirst) {
  using F = CarriedSteps::FollowUp;
  CarriedSteps table(CarriedSteps::default_max_held, 2);
  for (const char* id : {"m-1", "m-2", "m-3"}) {
    summarized(table, id);
    (void)table.claim(summarize(id).key, "tab:a");
    ASSERT_EQ(table.begin_follow_up(id, CarriedSteps::notice), F::first);
    ASSERT_TRUE(table.release(summarize(id).key, "tab:a"));
  }
  EXPECT_EQ(table.begin_follow_up("m-1", CarriedSteps::notice), F::untracked) << "the oldest went";
  EXPECT_EQ(table.begin_follow_up("m-2", CarriedSteps::notice), F::repeated);
  EXPECT_EQ(table.begin_follow_up("m-3", CarriedSteps::notice), F::repeated);
}

}  // namespace
}  // namespace processing
