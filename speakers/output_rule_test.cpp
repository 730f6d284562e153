// The speaker commands that read or write run files in the output folder take
// it once per use by the rule (base::open_output_root): an `output` link to a
// place the rule never uses is answered with why (or with the command's plain
// nothing), nothing outside the data folder changes, and a link swapped while
// they run leads them nowhere else.
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/output_links_testing.hpp"
#include "base/testing.hpp"
#include "speakers/enroll.hpp"
#include "speakers/label_mapping.hpp"
#include "speakers/save_profiles.hpp"
#include "speakers/transcript_speakers.hpp"

namespace {

namespace fs = std::filesystem;
using base::testing::LinkedOutput;
using base::testing::read;
using base::testing::ScopedEnv;
using base::testing::write;

const std::string bin_dir = QUELLON_BIN_DIR;

// A world for the speaker commands: the linked output folder, the scriptable
// processing program (recording its arguments), and a run's files.
struct World : LinkedOutput {
  ScopedEnv cli{"QUELLON_TEST_CLI_BINARY", bin_dir + "/fake-quellon-cli"};
  ScopedEnv argv_file{"FAKE_QUELLON_CLI_ARGV_FILE", (tmp / "argv.jsonl").string()};
  ScopedEnv exchange{"FAKE_QUELLON_CLI_EXCHANGE", std::nullopt};
  ScopedEnv threshold{"QUELLON_PROFILE_DUP_THRESHOLD", std::nullopt};
  fs::path audio() const { return tmp / "rec" / "meeting.wav"; }
  std::string at(const char* name) const { return (output() / name).string(); }

  World() {
    write(audio(), "RIFF not really a recording");
    write(data() / "speaker_profiles.json", R"({"田中": {"samples": [[1, 0]], "count": 1}})");
  }
  // The files of a run as the pipeline leaves them, put in `folder`.
  static void plant_run(const fs::path& folder, const std::string& speaker) {
    write(folder / "transcript_5.txt", speaker + ": こんにちは");
    write(folder / "embeddings_5.json", R"({")" + speaker + R"(": [1, 0]})");
    write(folder / "embeddings_6.json", R"({")" + speaker + R"(": [1, 0]})");
    write(folder / "speaker_samples_5.json", R"({")" + speaker + R"(": [[1, 2]]})");
  }
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    auto text = base::fs::read_file(tmp / "argv.jsonl");
    if (!text) return out;
    std::size_t at = 0;
    while (at < text->size()) {
      auto end = text->find('\n', at);
      if (end == std::string::npos) end = text->size();
      if (end > at) out.push_back(nlohmann::json::parse(text->substr(at, end - at)));
      at = end + 1;
    }
    return out;
  }
};

std::string answer(const base::Status<>& status) { return status ? "ok" : status.error(); }
template <class T, class F>
std::string answer(const base::Result<T>& result, F shown) {
  return result ? shown(*result) : result.error();
}

struct Command {
  const char* name;
  std::function<std::string(const World&)> run;
  std::string plain;  // what it answers when the folder cannot be used; empty: the reason
};

std::vector<Command> commands() {
  return {
      {"rename_speaker_in_transcript",
       [](const World& w) {
         return answer(speakers::rename_speaker_in_transcript(w.at("transcript_5.txt"), "SPEAKER_00", "田中"),
                       [](const std::string& text) { return text; });
       }},
      {"map_speaker_labels",
       [](const World& w) {
         return answer(speakers::map_speaker_labels(w.at("embeddings_5.json"), w.at("embeddings_6.json")),
                       [](const auto& map) { return fmt::format("{} mapped", map.size()); });
       }},
      {"read_speaker_samples",
       [](const World& w) {
         return fmt::format("{} speakers", speakers::read_speaker_samples(w.at("embeddings_5.json"), std::nullopt).size());
       },
       "0 speakers"},
      {"save_speaker_profiles",
       [](const World& w) {
         return answer(speakers::save_speaker_profiles_blocking(R"({"SPEAKER_00":"田中"})", w.at("embeddings_5.json")));
       }},
      {"forget_speaker_voice",
       [](const World& w) {
         return answer(speakers::forget_speaker_voice_blocking(w.at("embeddings_5.json"), "SPEAKER_00"),
                       [](const auto& names) { return fmt::format("{} changed", names.size()); });
       },
       "0 changed"},
      {"enroll_voiceprint",
       [](const World& w) {
         return answer(speakers::enroll_voiceprint("佐藤", w.audio().string(), {{0, 5}}));
       }},
  };
}

TEST(OutputRule, SpeakerCommandsAnswerWhyTheOutputFolderIsNotUsed) {
  for (const auto& command : commands()) {
    SCOPED_TRACE(command.name);
    World w;
    World::plant_run(w.home(), "SPEAKER_00");
    World::plant_run(w.home() / ".quellon", "SPEAKER_00");
    for (const auto& place : w.unusable()) {
      SCOPED_TRACE(place.what);
      w.link_output(place.target);
      const auto before = w.outside();
      EXPECT_EQ(command.run(w), command.plain.empty() ? place.reason : command.plain);
      EXPECT_SAME_TEXT(w.outside(), before);
    }
    EXPECT_TRUE(w.calls().empty());  // no program was started for a folder not used
    // With the folder on another disk the command works there.
    w.link_output(w.disk());
    World::plant_run(w.disk(), "SPEAKER_00");
    const std::string used = command.run(w);
    EXPECT_EQ(used.find("出力フォルダ"), std::string::npos) << used;
  }
}

// Each in-process use keeps the folder it opened: while `output` swaps
// between the disk folder and the home folder, a use works in the disk folder
// or answers why the home folder is not used, and never reads or writes a
// file of the home folder.
TEST(OutputRule, SpeakerCommandsKeepTheFolderTheyOpened) {
  World w;
  World::plant_run(w.home(), "HOME_00");
  const auto refused = [](const std::string& text) {
    EXPECT_EQ(text, base::testing::home_refused_text);
    return false;
  };
  struct Case {
    const char* name;
    std::function<bool()> use;  // true: worked in the disk folder
    int least;
    int enough;  // of each answer; none for a command whose answer cannot tell
  };
  bool flip = false;
  const Case cases[] = {
      {"rename_speaker_in_transcript",
       [&] {
         flip = !flip;
         auto text = speakers::rename_speaker_in_transcript(w.at("transcript_5.txt"), flip ? "SPEAKER_00" : "田中",
                                                             flip ? "田中" : "SPEAKER_00");
         if (!text) return refused(text.error());
         EXPECT_EQ(read(w.disk() / "transcript_5.txt"), *text);
         EXPECT_EQ(text->find("HOME"), std::string::npos);
         return true;
       },
       100, 10},
      {"map_speaker_labels",
       [&] {
         auto map = speakers::map_speaker_labels(w.at("embeddings_5.json"), w.at("embeddings_6.json"));
         if (!map) return refused(map.error());
         EXPECT_EQ(*map, (std::map<std::string, std::string>{{"SPEAKER_00", "SPEAKER_00"}}));
         return true;
       },
       200, 10},
      {"read_speaker_samples",
       [&] {
         auto samples = speakers::read_speaker_samples(w.at("embeddings_5.json"), std::nullopt);
         EXPECT_EQ(samples.count("HOME_00"), 0u);
         return samples.count("SPEAKER_00") > 0;
       },
       200, 10},
      {"forget_speaker_voice",
       [&] {
         // The home folder's embeddings name a voice of the profiles; the
         // disk folder's do not, so only a read of the home's would change them.
         auto changed = speakers::forget_speaker_voice_blocking(w.at("embeddings_5.json"), "HOME_00");
         EXPECT_TRUE(changed && changed->empty());
         return true;
       },
       200, 0},
      {"enroll_voiceprint",
       [&] {
         auto enrolled = speakers::enroll_voiceprint("佐藤", w.audio().string(), {{0, 5}});
         if (!enrolled) return refused(enrolled.error());
         return true;
       },
       20, 3},
  };
  const auto home_planted = w.outside();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World::plant_run(w.disk(), "SPEAKER_00");
    const auto run = base::testing::while_swapping(w, c.use, c.least, c.enough);
    EXPECT_GT(run.swaps, 0);
    EXPECT_GT(run.used, 0);
    EXPECT_SAME_TEXT(w.outside(), home_planted);
    EXPECT_EQ(read(w.data() / "speaker_profiles.json"), R"({"田中": {"samples": [[1, 0]], "count": 1}})");
  }
  // No enrolment left a temporary folder behind, where it was made or elsewhere.
  for (const auto& entry : fs::directory_iterator(w.disk()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("vp_tmp_")) << entry.path();
}

// The processing program reads its copy of the embeddings by name: the copy
// is made in the folder the save opened, the program starts there and is
// handed the copy's name, and it is removed from there, though `output` was
// swapped to the home folder while the program ran.
TEST(OutputRule, SavingProfilesKeepsItsCopyInTheFolderItOpened) {
  World w;
  World::plant_run(w.disk(), "SPEAKER_00");
  fs::create_directory_symlink(w.home(), w.data() / "home-link");
  const auto before = w.outside();
  ScopedEnv exchange{"FAKE_QUELLON_CLI_EXCHANGE", w.output().string() + "\n" + (w.data() / "home-link").string()};
  ASSERT_TRUE(speakers::save_speaker_profiles_blocking(R"({"SPEAKER_00":"田中"})", w.at("embeddings_5.json")).ok());
  EXPECT_TRUE(fs::equivalent(w.output(), w.home()));  // swapped while the program ran
  const auto calls = w.calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string copy = calls[0].back().get<std::string>().substr(std::string("--embeddings=").size());
  // Named in the folder the program was started in: the one the save opened.
  EXPECT_EQ(fs::path(copy).parent_path(), fs::path());
  EXPECT_FALSE(fs::exists(w.disk() / copy));
  for (const auto& entry : fs::directory_iterator(w.disk()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("_tmp_")) << entry.path();
  EXPECT_SAME_TEXT(w.outside(), before);
}

}  // namespace
