// The detector's rules on a scripted system view and a fake clock: which
// processes count, what a window title shows, and how an episode runs.
#include "recording/meeting_watcher.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "base/clock_test_support.hpp"
#include "base/testing.hpp"
#include "store/event_log.hpp"

namespace micwatch {
namespace {

using namespace std::chrono_literals;

// The table pins the matching rules: ".exe" names match in any case (ZOOM.EXE, Ms-Teams.exe),
// while plain executable names match only exactly ("Zoom" does not). A trailing ".helper" still
// counts ("zoom.exe.helper" is a meeting app), a bare ".helper" does not, and
// "com.apple.WebKitFoo" counts as a browser, but "us.zoom.xos2" does not count as Zoom.
TEST(Classify, Table) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"us.zoom.xos", meeting_application},
      {"com.microsoft.teams2.helper", meeting_application},
      {"com.microsoft.teams.helper.Renderer", meeting_application},
      {"Cisco-Systems.Spark", meeting_application},
      {"com.google.meetings", meeting_application},
      {"ZOOM.EXE", meeting_application},
      {"Ms-Teams.exe", meeting_application},
      {"zoom", meeting_application},
      {"teams-for-linux", meeting_application},
      {"CiscoCollabHost", meeting_application},
      {"com.google.Chrome", web_browser},
      {"com.google.Chrome.helper", web_browser},
      {"com.apple.WebKit", web_browser},
      {"com.apple.WebKit.WebContent", web_browser},
      {"com.apple.WebKitFoo", web_browser},
      {"Chrome.exe", web_browser},
      {"chrome", web_browser},
      {"chromium", web_browser},
      {"firefox-esr", web_browser},
      {"vivaldi-bin", web_browser},
      {"", other_process},
      {".helper", other_process},
      {"com.apple.Terminal", other_process},
      {"Zoom", other_process},  // executable names are case-sensitive
      {"us.zoom.xos2", other_process},
      {"zoom.exe.helper", meeting_application},
      {"parec", other_process},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(classify(id), want) << id;
}

// Known products map to display names even through helper suffixes ("…meetingmanager.helper.GPU"
// becomes Webex). Other ids keep their last dot-separated part ("com.google.meetings" becomes
// "meetings") with a ".EXE" suffix dropped in any case ("MyMeet.EXE" becomes "MyMeet").
TEST(ServiceName, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"us.zoom.xos", "Zoom"},
      {"com.microsoft.teams2.helper", "Microsoft Teams"},
      {"com.microsoft.teams.helper.Renderer", "Microsoft Teams"},
      {"com.webex.meetingmanager.helper.GPU", "Webex"},
      {"com.google.meetings", "meetings"},
      {"ZOOM.EXE", "Zoom"},
      {"WebExMTA.exe", "Webex"},
      {"MyMeet.EXE", "MyMeet"},
      {"zoom", "Zoom"},
      {"teams", "Microsoft Teams"},
      {"teams-for-linux", "Microsoft Teams"},
      {"CiscoCollabHost", "Webex"},
      {"plain", "plain"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(service_name(id), want) << id;
}

// A Meet code is three, four and three letters, matched in any case and returned lowercased. An
// adjacent letter rejects it, but digits do not ("1abc-defg-hij2" matches). A following dot
// rejects it only when two to four letters follow ("abc-defg-hij.pdf" and ".jpeg" are rejected;
// ".", ".x" and ".abcde" are accepted). A Zoom or Webex meeting title wins over a Meet code in
// these cases, and "Webex" alone is not a meeting.
TEST(PickMeetingWithTitles, Table) {
  struct Case {
    std::vector<std::string> titles;
    std::optional<TitleMeeting> want;
  };
  const TitleMeeting zoom{std::nullopt, "Zoom"};
  const TitleMeeting webex{std::nullopt, "Webex"};
  const std::vector<Case> cases = {
      {{"Meet – abc-defg-hij"}, TitleMeeting{"abc-defg-hij", "Google Meet"}},
      {{"MEET: ABC-DEFG-HIJ - Google Chrome"}, TitleMeeting{"abc-defg-hij", "Google Meet"}},
      {{"abc-defg-hij.pdf"}, std::nullopt},
      {{"xabc-defg-hij"}, std::nullopt},
      {{"abc-defg-hijx"}, std::nullopt},
      {{"abc-defg-hij.com/x"}, std::nullopt},
      {{"abc-defg-hij.jpeg"}, std::nullopt},
      {{"abc-defg-hij."}, TitleMeeting{"abc-defg-hij", "Google Meet"}},
      {{"abc-defg-hij.x"}, TitleMeeting{"abc-defg-hij", "Google Meet"}},
      {{"abc-defg-hij.abcde"}, TitleMeeting{"abc-defg-hij", "Google Meet"}},
      {{"1abc-defg-hij2"}, TitleMeeting{"abc-defg-hij", "Google Meet"}},
      {{"ab-defg-hij"}, std::nullopt},
      // the first qualifying place counts, after a rejected one
      {{"xabc-defg-hij zzz-yyyy-xxx"}, TitleMeeting{"zzz-yyyy-xxx", "Google Meet"}},
      {{"Zoom Meeting"}, zoom},
      {{"Zoom ミーティング"}, zoom},
      {{"Cisco WEBEX Meeting"}, webex},
      {{"Webex"}, std::nullopt},
      {{"Zoom Meeting", "Meet – abc-defg-hij"}, zoom},
      {{"Meet – abc-defg-hij", "Webex meeting", "Zoom Meeting"}, webex},
      {{"Meet – zzz-defg-hij", "Meet – abc-defg-hij"}, TitleMeeting{"abc-defg-hij", "Google Meet"}},
      {{}, std::nullopt},
      {{"会議メモ", "Inbox"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = pick_meeting_with_titles(c.titles);
    EXPECT_EQ(got, c.want) << (c.titles.empty() ? "(none)" : c.titles.front());
  }
}

// A scripted system: what is running now, and how often titles were read.
struct Scene {
  // Returned on every snapshot, whatever the bool argument asks for.
  std::vector<AudioProcess> processes;
  std::vector<std::string> titles;
  int title_reads = 0;

  // Both functions capture `this`, so the Scene must outlive any Watcher built from the view; in
  // Episodes, `scene` is declared before `w`.
  SystemView view() {
    return {[this](bool) { return processes; },
            [this] {
              ++title_reads;
              return titles;
            }};
  }
  static AudioProcess app(std::string id, bool in = true, bool out = true) {
    // The first field is left empty, so the identifier falls back to `id` as the executable name.
    return {std::nullopt, std::move(id), in, out};
  }
};

class Episodes : public ::testing::Test {
 protected:
  base::FakeClock clock;
  // Installed before `w` is constructed, so the watcher reads the fake clock from its very first
  // tick.
  base::ScopedClock scoped{clock};
  Scene scene;
  Watcher w{scene.view()};

  // Ticks every `step` for `span`; returns every prompt with its tick time.
  std::vector<std::pair<std::chrono::seconds, PromptRequest>> run(std::chrono::seconds span, bool recording = false,
                                                                  std::chrono::seconds step = 5s) {
    std::vector<std::pair<std::chrono::seconds, PromptRequest>> prompts;
    // Ticks at 0, step, 2·step and so on, below `span`; for example, run(600s) makes 120 ticks.
    // Times come from the watcher's now_ms, so a later run keeps counting from where the previous
    // one stopped.
    for (auto t = 0s; t < span; t += step) {
      if (auto p = w.tick(recording)) prompts.emplace_back(elapsed(), *p);
      clock.advance(step);
    }
    return prompts;
  }
  std::chrono::seconds elapsed() const { return std::chrono::duration_cast<std::chrono::seconds>(ms(w.now_ms())); }
  static std::chrono::milliseconds ms(std::uint64_t v) { return std::chrono::milliseconds(v); }
};

TEST_F(Episodes, OnePromptAfterTheHoldThenNoMore) {
  scene.processes = {Scene::app("us.zoom.xos")};
  auto prompts = run(600s);
  ASSERT_EQ(prompts.size(), 1u);
  // Ticks at 0, 5, 10, 15 and 20 s: the 20 s hold is first met at the fifth tick, and later ticks
  // in the episode never prompt again.
  EXPECT_EQ(prompts[0].first, 20s);
  EXPECT_EQ(prompts[0].second, (PromptRequest{"Zoom", 20, 1}));
}

TEST_F(Episodes, UnevenTicksPromptAtTheFirstTickPastTheHold) {
  scene.processes = {Scene::app("zoom")};
  // With 7 s steps the ticks fall at 0, 7, 14 and 21; the first tick at or past 20 s is at 21, and
  // that active time is what is reported.
  auto prompts = run(60s, false, 7s);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].second, (PromptRequest{"Zoom", 21, 1}));
}

TEST_F(Episodes, RecordingBlocksTheRestOfTheEpisode) {
  scene.processes = {Scene::app("us.zoom.xos")};
  run(10s);
  // A single tick seen while recording is enough: recording_seen stays set, so the episode never
  // prompts afterwards.
  EXPECT_FALSE(w.tick(true));
  clock.advance(5s);
  EXPECT_TRUE(run(600s).empty());  // the recording stopped; still no prompt
  EXPECT_TRUE(w.recording_seen);
}

TEST_F(Episodes, AbsenceEndsTheEpisodeOnlyAfterSixtySeconds) {
  scene.processes = {Scene::app("us.zoom.xos")};
  // Ticks at 0 to 25 s give the one prompt at 20 s.
  ASSERT_EQ(run(30s).size(), 1u);
  scene.processes.clear();
  run(30s);  // gone for 30 s: the episode stays
  EXPECT_TRUE(w.active);
  scene.processes = {Scene::app("us.zoom.xos")};
  EXPECT_TRUE(run(60s).empty());  // back within the minute: same episode, no second prompt
  scene.processes.clear();
  // 65 s without the process exceeds the 60 s grace, so the episode ends and its key is cleared.
  run(65s);
  EXPECT_FALSE(w.active);
  EXPECT_FALSE(w.key);
  scene.processes = {Scene::app("us.zoom.xos")};
  EXPECT_EQ(run(30s).size(), 1u);  // a later call is a new episode
}

TEST_F(Episodes, EpisodeEndsOnTheFirstTickSixtySecondsAfterTheFirstMiss) {
  scene.processes = {Scene::app("us.zoom.xos")};
  run(10s);
  scene.processes.clear();
  w.tick(false);  // first miss at t
  clock.advance(59s);
  w.tick(false);
  EXPECT_TRUE(w.active);
  clock.advance(1s);
  // The tick exactly 60 s after the first miss ends the episode; the one at 59 s does not.
  w.tick(false);
  EXPECT_FALSE(w.active);
}

TEST_F(Episodes, AnotherKeyStartsANewEpisodeAtOnce) {
  scene.processes = {Scene::app("us.zoom.xos")};
  ASSERT_EQ(run(30s).size(), 1u);
  scene.processes = {Scene::app("com.microsoft.teams2")};
  auto prompts = run(30s);
  // The new key starts its own episode at once, and its 20 s hold is measured from its own first
  // tick.
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].second, (PromptRequest{"Microsoft Teams", 20, 1}));
}

TEST_F(Episodes, BrowserWithAMeetTitle) {
  scene.processes = {Scene::app("com.google.Chrome")};
  scene.titles = {"Inbox", "Meet – abc-defg-hij"};
  auto prompts = run(25s);
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].second.service, "Google Meet");
  // A browser's key joins its identifier and the Meet code; 25 s of 5 s steps gives 5 ticks, hence
  // 5 title reads.
  EXPECT_EQ(w.key, "com.google.Chrome|abc-defg-hij");
  EXPECT_EQ(scene.title_reads, 5);  // once per tick
}

TEST_F(Episodes, BrowserEpisodeKeyFallsBackToTheService) {
  scene.processes = {Scene::app("chromium")};
  scene.titles = {"Zoom Meeting"};
  w.tick(false);
  EXPECT_EQ(w.key, "chromium|Zoom");
}

// The Meet title was seen for only 10 s, under the hold; after it vanishes the episode keeps its
// key and is not counted absent, but it never prompts.
TEST_F(Episodes, StickyHitKeepsTheEpisodeButNeverPrompts) {
  scene.processes = {Scene::app("com.google.Chrome")};
  scene.titles = {"Meet – abc-defg-hij"};
  run(10s);
  scene.titles = {"Some other tab"};  // the tab moved out of view
  EXPECT_TRUE(run(120s).empty());     // sticky: the hold passed, but no prompt
  EXPECT_TRUE(w.active);
  EXPECT_FALSE(w.absent);
  EXPECT_EQ(w.key, "com.google.Chrome|abc-defg-hij");
}

TEST_F(Episodes, MeetingApplicationWinsOverBrowsersAndTheLastBrowserIsTaken) {
  scene.titles = {"Meet – abc-defg-hij"};
  scene.processes = {Scene::app("com.google.Chrome"), Scene::app("firefox"), Scene::app("us.zoom.xos")};
  // A meeting app is chosen over browsers whatever its position; with only browsers, the last one
  // in the list supplies the key.
  w.tick(false);
  EXPECT_EQ(w.key, "us.zoom.xos");
  Scene other;
  other.titles = scene.titles;
  other.processes = {Scene::app("com.google.Chrome"), Scene::app("firefox")};
  Watcher w2{other.view()};
  w2.tick(false);
  EXPECT_EQ(w2.key, "firefox|abc-defg-hij");
}

TEST_F(Episodes, ProcessesThatNeverCount) {
  const std::vector<AudioProcess> cases = {
      Scene::app("audiotap"), Scene::app("com.apple.Terminal"), Scene::app("quellon"), Scene::app("ffmpeg"),
      Scene::app("us.zoom.xos", true, false),   // input only
      Scene::app("us.zoom.xos", false, true),   // output only
      AudioProcess{std::nullopt, std::nullopt, true, true},  // no identifier
      Scene::app("parec"),
  };
  // The same watcher runs through every case; none may become active, and since no case is a
  // browser, titles are never read.
  for (const auto& p : cases) {
    scene.processes = {p};
    EXPECT_TRUE(run(120s).empty()) << p.executable_name.value_or("(none)");
    EXPECT_FALSE(w.active);
  }
  EXPECT_EQ(scene.title_reads, 0);  // no browser: titles are never read
}

TEST_F(Episodes, BundleIdIsPreferredOverTheExecutableName) {
  EXPECT_EQ(identifier_of({"us.zoom.xos", "zoom.us", true, true}), "us.zoom.xos");
  EXPECT_EQ(identifier_of({"", "zoom", true, true}), "zoom");
  // An empty bundle id falls back to the executable name, and with neither field set there is no
  // identifier.
  EXPECT_EQ(identifier_of({std::nullopt, std::nullopt, true, true}), std::nullopt);
}

TEST_F(Episodes, MorePromptsPerEpisodeKeepTheirGap) {
  w.max_prompts = 3;
  scene.processes = {Scene::app("us.zoom.xos")};
  auto prompts = run(1000s);
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[0].first, 20s);
  // Prompts are 300 s apart: at 20, 320 and 620 s; the third reports 620 s active and attempt 3.
  EXPECT_EQ(prompts[1].first, 320s);
  EXPECT_EQ(prompts[2].second, (PromptRequest{"Zoom", 620, 3}));
}

TEST(NotificationBody, ByAttempt) {
  EXPECT_EQ(notification_body("Zoom", 1), "Zoom で会議が始まったようです。トレイから録音できます。");
  // The first attempt and later attempts get different message bodies.
  EXPECT_EQ(notification_body("Zoom", 2), "Zoom の会議がまだ録音されていません。トレイから開始できます。");
}

TEST(EventLog, LineShapeAndRotation) {
  base::testing::TempDir dir;
  base::testing::ScopedEnv data("QUELLON_DATA_DIR", dir.path().string());
  const auto log = dir / "micwatch_events.jsonl";
  store::log_micwatch_event("prompt_shown", {{"service", "Zoom"}, {"attempt", 1}, {"active_secs", 20}});
  const auto line = base::testing::read(log);
  // Keys are written in sorted order at both levels (detail, kind, ts), and the line ends with the
  // ts string.
  EXPECT_TRUE(line.starts_with(R"({"detail":{"active_secs":20,"attempt":1,"service":"Zoom"},"kind":"prompt_shown","ts":")"))
      << line;
  EXPECT_TRUE(line.ends_with("\"}\n"));

  // Rotation happens only above the limit: at exactly the limit the file is kept, while one byte
  // more moves it to ".1" and starts a smaller file.
  for (std::uintmax_t size : {store::micwatch_events_rotate_above, store::micwatch_events_rotate_above + 1}) {
    std::filesystem::remove(dir / "micwatch_events.jsonl.1");
    base::testing::write(log, std::string(size, 'x'));
    store::log_micwatch_event("prompt_suppressed", {{"attempt", 1}});
    const bool rotated = size > store::micwatch_events_rotate_above;
    EXPECT_EQ(std::filesystem::exists(dir / "micwatch_events.jsonl.1"), rotated) << size;
    EXPECT_EQ(std::filesystem::file_size(log) < size, rotated) << size;
  }
}

TEST(TimeScale, OnlyValidFactorsApplyWithinTheTestSwitchesRange) {
  // Unset, non-positive and partly numeric values fall back to 1.0; valid factors are clamped to
  // between 1e-6 and 1e3.
  const std::vector<std::pair<std::optional<std::string>, double>> cases = {
      {std::nullopt, 1.0}, {"0.01", 0.01}, {"1", 1.0}, {"0", 1.0},     {"-1", 1.0},
      {"2", 2.0},          {"x", 1.0},     {"0.5x", 1.0}, {"1e-9", 1e-6}, {"1e6", 1e3}};
  for (const auto& [value, want] : cases) {
    base::testing::ScopedEnv env(time_scale_env, value);
    EXPECT_DOUBLE_EQ(time_scale(), want) << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace micwatch
