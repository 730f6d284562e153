// The engine's pure pieces: when heard text is refined early, the transcript
// of a stream that did not answer, the longer heard text, the done chain, and
// the built-in sounds.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "dictation/engine.hpp"
#include "dictation/sounds.hpp"
#include "shell/headless.hpp"

namespace {

using namespace std::chrono_literals;
using dictation::Transcript;

TEST(WorthSpeculating, EndsASentenceAndIsShortEnough) {
  std::string long_text;
  // The 299 copies of one character let the last two cases land at exactly 300 and 301 characters,
  // so the limit is checked in characters, not in the three UTF-8 bytes each takes.
  for (int i = 0; i < 299; ++i) long_text += "あ";
  struct Case {
    std::string text;
    bool worth;
  };
  // A full-width or ASCII question or exclamation mark, or the full-width full stop, ends a
  // sentence; an ASCII full stop does not, trailing whitespace is ignored, and empty or blank text
  // is never worth it.
  const std::vector<Case> cases = {
      {"会議は三時からです。", true},
      {"会議は三時からです", false},
      {"会議は三時からです.", false},
      {"本当？  \n", true},
      {"本当！", true},
      {"really?", true},
      {"wow!", true},
      {"", false},
      {"   ", false},
      {long_text + "。", true},         // 300 characters
      {long_text + "あ。", false},      // 301 characters
  };
  // The text is streamed into the failure message so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(dictation::worth_speculating(c.text), c.worth) << c.text;
}

TEST(TranscriptAfterTimeout, HeardTextIsCutOrTheUnfinishedMessage) {
  // Surrounding whitespace is cut, and the last field is true when text remains.
  EXPECT_EQ(dictation::transcript_after_timeout("  今日は \n"), (Transcript{"今日は", std::nullopt, true}));
  // Whitespace alone leaves empty text, the retry message and false.
  EXPECT_EQ(dictation::transcript_after_timeout(" \t"),
            (Transcript{"", "聞き取りが終わりませんでした。もう一度お試しください", false}));
}

TEST(HeardSoFar, TheLongerInCharactersTheFirstOnATie) {
  EXPECT_EQ(dictation::heard_so_far(" 今日 ", "今日は晴れ "), "今日は晴れ");
  // Lengths are counted after trimming, and a tie keeps the first argument.
  EXPECT_EQ(dictation::heard_so_far("今日は晴れ", "today"), "今日は晴れ");  // 5 characters against 5
  EXPECT_EQ(dictation::heard_so_far("abc", " abcd"), "abcd");
  EXPECT_EQ(dictation::heard_so_far("", " "), "");
}

TEST(WaitDone, ReturnsOnTrueOnAGoneSenderOrWithoutOne) {
  // A default Done holds no sender, so the wait returns at once.
  dictation::Done none;
  dictation::wait_done(none);

  auto done = std::make_shared<base::Latest<bool>>(false);
  dictation::Done rx = done;
  std::thread signal([done] {
    std::this_thread::sleep_for(20ms);
    done->set(true);
  });
  // Blocks until the other thread sets true, about 20 ms later.
  dictation::wait_done(rx);
  EXPECT_TRUE(done->get().first);
  // Returning also empties the Done it waited on.
  EXPECT_FALSE(rx);
  signal.join();

  auto gone = std::make_shared<base::Latest<bool>>(false);
  dictation::Done rx2 = gone;
  // A closed sender ends the wait just as true would.
  gone->close();
  dictation::wait_done(rx2);
  EXPECT_FALSE(rx2);
}

TEST(Sounds, FourWavFilesOfOursAndTheirVolume) {
  struct Case {
    const char* name;
    std::size_t bytes;
  };
  for (const auto& c : std::vector<Case>{{"start", 20770}, {"stop", 19006}, {"cancel", 19448}, {"Funk", 26504}}) {
    const auto w = dictation::sounds::wav(c.name);
    ASSERT_EQ(w.size(), c.bytes) << c.name;
    EXPECT_EQ(w.substr(0, 4), "RIFF");
    // PCM, mono, 44,100 Hz, 16 bits.
    EXPECT_EQ(w.substr(20, 4), std::string("\x01\x00\x01\x00", 4));
    EXPECT_EQ(w.substr(24, 4), std::string("\x44\xac\x00\x00", 4));
    EXPECT_EQ(w.substr(34, 2), std::string("\x10\x00", 2));
    // The PCM is everything past the first 44 bytes.
    EXPECT_EQ(dictation::sounds::scaled_pcm(w, 1.0).size(), c.bytes - 44);
  }
  EXPECT_TRUE(dictation::sounds::wav("Glass").empty());
  // Funk has a WAV file but is not a built-in sound.
  EXPECT_TRUE(dictation::sounds::builtin("cancel"));
  EXPECT_FALSE(dictation::sounds::builtin("Funk"));

  // The volume scales every sample.
  const auto full = dictation::sounds::scaled_pcm(dictation::sounds::wav("start"), 1.0);
  const auto soft = dictation::sounds::scaled_pcm(dictation::sounds::wav("start"), 0.4);
  std::int64_t peak_full = 0, peak_soft = 0;
  // Steps through 16-bit samples two bytes at a time, in host byte order.
  for (std::size_t i = 0; i + 1 < full.size(); i += 2) {
    std::int16_t a, b;
    std::memcpy(&a, full.data() + i, 2);
    std::memcpy(&b, soft.data() + i, 2);
    peak_full = std::max<std::int64_t>(peak_full, std::abs(a));
    peak_soft = std::max<std::int64_t>(peak_soft, std::abs(b));
  }
  EXPECT_GT(peak_full, 10000);
  // The soft peak must be within one unit of 0.4 times the full peak, which leaves room for
  // rounding.
  EXPECT_NEAR(static_cast<double>(peak_soft), peak_full * 0.4, 1.0);
  EXPECT_TRUE(dictation::sounds::scaled_pcm("not a wav file at all", 1.0).empty());
}

}  // namespace

namespace {

TEST(ShellApp, EventsReachTheLabelledWindowOrAllAndStateIsTheShells) {
  shell::HeadlessShell shell;
  std::vector<std::string> overlay, main;
  // Each sink records the event name and its dumped JSON payload for one window label.
  shell.attach_sink("dictation-overlay", [&](const std::string& event, const base::json::Ordered& payload) {
    overlay.push_back(event + " " + payload.dump());
  });
  shell.attach_sink("main", [&](const std::string& event, const base::json::Ordered& payload) {
    main.push_back(event + " " + payload.dump());
  });
  auto app = dictation::shell_app(shell);
  app->emit_to("dictation-overlay", "dictation-level", base::json::Ordered(0.5));
  app->emit_to("main", "dictation-token-needed", base::json::Ordered());
  // emit_to reaches only the labelled window, emit_all reaches both, and an empty payload dumps as
  // null.
  app->emit_all("everyone", base::json::Ordered(1));
  EXPECT_EQ(overlay, (std::vector<std::string>{"dictation-level 0.5", "everyone 1"}));
  EXPECT_EQ(main, (std::vector<std::string>{"dictation-token-needed null", "everyone 1"}));
  EXPECT_EQ(&app->shell(), &shell);
  EXPECT_TRUE(app->run_on_main([] {}));
}

}  // namespace
