// The processing commands take the output folder once per use by the rule
// (base::open_output_root): an `output` link to a place the rule never uses
// is answered with why before any program starts, and nothing outside the
// data folder changes; a link swapped while their program runs leads their
// own steps after it (finding the run's files, removing their temporaries)
// nowhere else. The processing program takes the folder by the same rule.
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/output_links_testing.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"
#include "base/text.hpp"
#include "processing/local_pipeline.hpp"
#include "processing/notify.hpp"
#include "processing/summaries.hpp"
#include "processing/summaries_test_support.hpp"
#include "processing/transcribe.hpp"

namespace processing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::LinkedOutput;
using base::testing::read;
using base::testing::ScopedEnv;
using base::testing::write;

// The linked output folder with every service at the stand-in and the
// processing program chosen per test, as summaries_test_support's World
// but with the data folder inside the home folder.
struct Env : LinkedOutput {
  Env(const std::string& url, const fs::path& cli) : commands(tmp.path(), url, cli) {
    write(tmp / "transcript.txt", "SPEAKER_00: 本日の定例会議を始めます。");
    write(tmp / "meeting.wav", "RIFF not really a recording");
  }
  testing::CommandEnv commands;
  std::optional<ScopedEnv> fake_exchange;

  std::vector<std::vector<std::string>> fake_runs() const { return testing::fake_runs_in(tmp / "argv.jsonl"); }
  // The names in the disk folder that start with `prefix`.
  std::vector<std::string> on_disk(const std::string& prefix) const { return testing::names_starting(disk(), prefix); }
  // From now on the fake program swaps `output` with a link to the home
  // folder as soon as it starts.
  void swap_when_the_program_runs() {
    fs::create_directory_symlink(home(), data() / "home-link");
    fake_exchange.emplace("FAKE_QUELLON_CLI_EXCHANGE", output().string() + "\n" + (data() / "home-link").string());
  }
};

std::string answer(const base::Status<>& status) { return status ? "ok" : status.error(); }
template <class T>
std::string answer(const base::Result<T>& result) {
  return result ? "ok" : result.error();
}

struct Command {
  const char* name;
  std::function<std::string(Env&)> run;
};

std::vector<Command> commands() {
  return {
      {"send_notification", [](Env&) { return answer(send_notification("## 概要", "", std::string("定例"))); }},
      {"summarize_transcript",
       [](Env& e) { return answer(summarize_transcript((e.tmp / "transcript.txt").string(), "", "")); }},
      {"process_meeting", [](Env& e) { return answer(process_meeting((e.tmp / "meeting.wav").string(), "")); }},
      {"transcribe_only",
       [](Env& e) { return answer(transcribe_only({.audio_path = (e.tmp / "meeting.wav").string()})); }},
  };
}

TEST(OutputRule, ProcessingCommandsAnswerWhyTheOutputFolderIsNotUsed) {
  standins::Standin standin;
  for (const auto& command : commands()) {
    SCOPED_TRACE(command.name);
    Env e(standin.base_url(), testing::fake_cli());
    for (const auto& place : e.unusable()) {
      SCOPED_TRACE(place.what);
      e.link_output(place.target);
      const auto before = e.outside();
      EXPECT_EQ(command.run(e), place.reason);
      EXPECT_SAME_TEXT(e.outside(), before);
    }
    EXPECT_TRUE(e.fake_runs().empty());  // no program started for a folder not used
    e.link_output(e.disk());
    const std::string used = command.run(e);
    EXPECT_EQ(used.find("出力フォルダ"), std::string::npos) << used;
  }
}

// The processing program run by hand, or by the application with the output
// folder swapped meanwhile, takes the folder by the same rule.
TEST(OutputRule, TheProcessingProgramSavesNoSummaryInAFolderTheRuleDoesNotUse) {
  standins::Standin standin;
  Env e(standin.base_url(), testing::real_cli());
  // The program gets what the application hands it: the token and the
  // service, beside the home and data folders it inherits.
  base::SpawnOptions options;
  options.env = {{"QUELLON_APP_TOKEN", "test-token-0123"}, {"QUELLON_PROCESSING_URL", standin.base_url()}};
  const auto summarize = [&] {
    return base::run({testing::real_cli().string(), "summarize", "-f", (e.tmp / "transcript.txt").string()}, 120s,
                     options);
  };
  for (const auto& place : e.unusable()) {
    SCOPED_TRACE(place.what);
    e.link_output(place.target);
    const auto before = e.outside();
    auto ran = summarize();
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->status.code.value_or(-1), 1);
    EXPECT_NE(ran->err.find("要約ファイルを保存できませんでした: " + place.reason), std::string::npos)
        << ran->err.substr(0, 300);
    EXPECT_SAME_TEXT(e.outside(), before);
  }
  e.link_output(e.disk());
  auto ran = summarize();
  ASSERT_TRUE(ran && ran->status.success()) << (ran ? ran->err : ran.error());
  const fs::path reported(std::string(base::text::trim_white_space(ran->out)));
  EXPECT_EQ(reported.parent_path(), e.output());  // named as the folder is spelled
  EXPECT_EQ(e.on_disk("summary_"), std::vector<std::string>{reported.filename().string()});
}

TEST(OutputRule, ANotificationRemovesItsCopyFromTheFolderItOpened) {
  standins::Standin standin;
  Env e(standin.base_url(), testing::fake_cli());
  e.swap_when_the_program_runs();
  const auto before = e.outside();
  ASSERT_TRUE(send_notification("## 概要", "", std::nullopt).ok());
  EXPECT_TRUE(fs::equivalent(e.output(), e.home()));  // swapped while the program ran
  const auto runs = e.fake_runs();
  ASSERT_EQ(runs.size(), 1u);
  // Started in the folder it opened, and handed the copy's name there.
  EXPECT_EQ(fs::path(runs[0][1]).parent_path(), fs::path());
  EXPECT_TRUE(e.on_disk("_tmp_").empty());
  EXPECT_SAME_TEXT(e.outside(), before);
}

// The summary is the one the run wrote where the folder it opened lies, not
// one of the home folder's, which a second look through the swapped link
// would take for the run's.
TEST(OutputRule, ASummaryIsFoundInTheFolderTheRunOpened) {
  standins::Standin standin;
  Env e(standin.base_url(), testing::fake_cli());
  write(e.disk() / "transcript_5.txt", "SPEAKER_00: はい");
  write(e.home() / "summary_20991231_000000.md", "the home's");
  e.swap_when_the_program_runs();
  ScopedEnv file{"FAKE_QUELLON_CLI_WRITE_FILE", (e.disk() / "summary_20240101_100000.md").string()};
  ScopedEnv content{"FAKE_QUELLON_CLI_WRITE_CONTENT", "# ours"};
  const auto before = e.outside();
  auto result = summarize_transcript((e.output() / "transcript_5.txt").string(), "", "");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->summary, "# ours");
  EXPECT_EQ(result->summary_path, (e.output() / "summary_20240101_100000.md").string());
  EXPECT_TRUE(e.on_disk("_tmp_").empty());
  EXPECT_SAME_TEXT(e.outside(), before);
}

TEST(OutputRule, AProcessingRunTakesItsFilesFromTheFolderItOpened) {
  standins::Standin standin;
  Env e(standin.base_url(), testing::fake_cli());
  write(e.home() / "transcript_20991231_000000.txt", "the home's");
  write(e.home() / "summary_20991231_000000.md", "the home's");
  e.swap_when_the_program_runs();
  // The fake program writes one file of the two a run writes.
  ScopedEnv file{"FAKE_QUELLON_CLI_WRITE_FILE", (e.disk() / "transcript_20240101_100000.txt").string()};
  const auto before = e.outside();
  auto result = process_meeting((e.tmp / "meeting.wav").string(), "");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "要約ファイルが見つかりません");
  const auto runs = e.fake_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].at(4), ".");  // --output-dir: the folder it was started in
  EXPECT_SAME_TEXT(e.outside(), before);
}

}  // namespace
}  // namespace processing
