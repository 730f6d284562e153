// The dictionary's figures and suggestions over the loopback bridge of the
// real `quellon` program, started as a child with folders of its own.
#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "app/test_program.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"

namespace {

using namespace std::chrono_literals;
using Json = base::json::Ordered;

// Returns `text` written n times in a row; an n of zero or less gives an empty string.
std::string repeat(const std::string& text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

struct DictionaryBridge : ::testing::Test {
  app::testing::Program program;
  base::testing::TempDir& dir = program.dir;
  std::filesystem::path data = program.data();
  std::filesystem::path output = program.output();

  void start() {
    auto o = app::testing::program_options(dir.path());
    // Fixes the program's local time at UTC+9, so months are grouped the same way on any machine.
    o.env["TZ"] = "JST-9";
    program.start(std::string(QUELLON_BIN_DIR) + "/quellon", o);
  }
  void TearDown() override {
    // Nothing to stop when the test ended before start.
    if (!program.child) return;
    auto status = program.stop();
    EXPECT_TRUE(status && status->success());
  }

  std::pair<int, std::string> call(const std::string& command, const Json& args = Json::object()) {
    auto reply = program.call(command, args);
    return {reply.status, reply.body};
  }

  // Sets both the access and modification times, so the program dates the file at `modified`.
  void transcript(const std::string& name, const std::string& text, std::time_t modified) {
    base::testing::write(output / name, text);
    const struct timespec times[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (output / name).c_str(), times, 0), 0);
  }
};

TEST_F(DictionaryBridge, FiguresCountsAndSuggestions) {
  base::testing::write(dir / "root" / "scripts" / "dictionary.json",
                       R"({"people":{},"terms":{"AB":"x","ABC":"y","すずき":"鈴木花子"}})");
  base::testing::write(data / "speaker_profiles.json", R"({"田中":{"count":1}})");
  // 2026-01-31 20:00 UTC: February in Japan.
  transcript("transcript_1.txt", "ABCAB " + repeat("鈴木花子、", 20) + "鈴本花子、鈴本花子", 1769889600);
  // A file of 400,001 bytes. The expected figures count one transcript, so the program leaves this
  // file out.
  transcript("transcript_2.txt", std::string(400001, 'A'), 1769889600);
  start();

  EXPECT_EQ(call("dictionary_impact"),
            std::pair(200, std::string(R"({"terms":3,"corrections":2,"voices":1,"transcripts":1,)"
                                       R"("monthly":[{"month":"2026-02","count":2}],)"
                                       R"("top":[{"wrong":"AB","correct":"x","count":1},)"
                                       R"({"wrong":"ABC","correct":"y","count":1}]})")));
  // The spaces around the term are trimmed before counting, and all 20 exact hits are in the first
  // transcript.
  EXPECT_EQ(call("count_term_occurrences", {{"wrong", " 鈴木花子 "}}), std::pair(200, std::string(R"({"files":1,"hits":20})")));
  // Without the `wrong` argument the command answers 400.
  EXPECT_EQ(call("count_term_occurrences", Json::object()).first, 400);
  // 鈴本花子 appears twice beside 20 occurrences of the dictionary's 鈴木花子, so it is offered as the
  // likely misreading.
  EXPECT_EQ(call("suggest_dictionary_kanji"),
            std::pair(200, std::string(R"([{"wrong":"鈴本花子","correct":"鈴木花子","wrong_count":2,)"
                                       R"("correct_count":20,"slot_variety":2,"person_like":false}])")));
}

}  // namespace
