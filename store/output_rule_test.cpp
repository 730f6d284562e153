// The store's commands that read, write or delete in the output folder take
// it once per use by the rule (base::open_output_root): an `output` link to
// a place the rule never uses is answered with why, and nothing outside the
// data folder changes; a link swapped while they run leads them nowhere else.
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/output_links_testing.hpp"
#include "base/testing.hpp"
#include "store/audio_storage.hpp"
#include "store/meeting_store.hpp"

namespace store {
namespace {

using base::testing::LinkedOutput;
using base::testing::read;
using base::testing::write;

// What a command answered, as one text: the error, or what it gave.
template <class T>
std::string answer(const base::Result<T>& result, const std::function<std::string(const T&)>& shown) {
  return result ? shown(*result) : result.error();
}
std::string answer(const base::Status<>& status) { return status ? "ok" : status.error(); }

struct Command {
  const char* name;
  std::function<std::string(const LinkedOutput&)> run;
  // What it answers when the output folder cannot be used; empty: the reason.
  std::string plain;
};

std::vector<Command> commands() {
  const auto at = [](const LinkedOutput& d, const char* name) { return (d.output() / name).string(); };
  return {
      {"save_transcript", [&](const LinkedOutput& d) { return answer(save_transcript(at(d, "transcript_5.txt"), "x")); }},
      {"save_summary", [&](const LinkedOutput& d) { return answer(save_summary(at(d, "summary_5.md"), "x")); }},
      {"read_all_transcripts",
       [](const LinkedOutput&) {
         return answer<std::vector<std::string>>(read_all_transcripts(),
                                                 [](const auto& texts) { return fmt::format("{} texts", texts.size()); });
       }},
      {"read_line_times",
       [&](const LinkedOutput& d) {
         return answer<std::optional<std::vector<double>>>(read_line_times(at(d, "transcript_5.txt")),
                                                            [](const auto& times) { return times ? "times" : "none"; });
       }},
      {"read_audio_file",
       [&](const LinkedOutput& d) {
         return answer<base::LargeText>(read_audio_file(at(d, "meeting_1.wav")),
                                        [](const auto& bytes) { return std::string(bytes.view()); });
       }},
      {"delete_meeting_files",
       [&](const LinkedOutput& d) {
         return answer<std::uint32_t>(
             delete_meeting_files({at(d, "meeting_1.wav"), at(d, "transcript_5.txt"), at(d, "summary_5.md")}, {}),
             [](const auto& n) { return fmt::format("{} removed", n); });
       }},
      {"cleanup_old_audio",
       [](const LinkedOutput&) {
         return answer<AudioCleanupResult>(cleanup_old_audio(0),
                                           [](const auto& r) { return fmt::format("{} removed", r.deleted_count); });
       }},
      {"get_audio_storage_info",
       [](const LinkedOutput&) {
         const auto info = get_audio_storage_info();
         return fmt::format("{} files, {} bytes", info.file_count, info.total_bytes);
       },
       "0 files, 0 bytes"},
      {"file_exists", [&](const LinkedOutput& d) { return std::string(file_exists(at(d, "meeting_1.wav")) ? "yes" : "no"); },
       "no"},
  };
}

// The files of a meeting as the writers leave them, put in `folder`.
void plant_meeting(const fs::path& folder, const std::string& content) {
  for (const char* name : {"transcript_5.txt", "summary_5.md", "meeting_1.wav", "line_times_5.json",
                           "converted_1.wav", "embeddings_5.json"})
    write(folder / name, std::string(name).starts_with("line_times") ? "[1]" : content);
}

// A finished meeting old enough for the retention clean-up, its recording
// in the output folder.
void record_old_meeting(const LinkedOutput& d) {
  MeetingData m;
  m.id = "m";
  m.title = "定例会議";
  m.date = "2020-01-01";
  m.status = "done";
  m.audioPath = (d.output() / "meeting_1.wav").string();
  ASSERT_TRUE(save_meetings({m}));
}

TEST(OutputRule, StoreCommandsAnswerWhyTheOutputFolderIsNotUsed) {
  for (const auto& command : commands()) {
    SCOPED_TRACE(command.name);
    LinkedOutput d;
    record_old_meeting(d);
    plant_meeting(d.home(), "the home's");
    plant_meeting(d.home() / ".quellon", "beside the data");
    for (const auto& place : d.unusable()) {
      SCOPED_TRACE(place.what);
      d.link_output(place.target);
      const auto before = d.outside();
      EXPECT_EQ(command.run(d), command.plain.empty() ? place.reason : command.plain);
      EXPECT_SAME_TEXT(d.outside(), before);
    }
    // The same command with the folder on another disk does its work there.
    d.link_output(d.disk());
    plant_meeting(d.disk(), "ours");
    const auto before = d.outside();
    const std::string used = command.run(d);
    EXPECT_EQ(used.find("出力フォルダ"), std::string::npos) << used;
    EXPECT_SAME_TEXT(d.outside(), before);
  }
}

// Each use keeps the folder it opened and checked: while `output` swaps
// between the disk folder and the home folder, a use either works in the
// disk folder or answers why the home folder is not used, and never reads,
// writes or deletes a file of the home folder.
TEST(OutputRule, StoreCommandsKeepTheFolderTheyOpened) {
  LinkedOutput d;
  record_old_meeting(d);
  plant_meeting(d.home(), "the home's");
  write(d.home() / "meeting_2.wav", std::string(999, 'h'));
  const auto home_before = d.outside();
  const auto refused = [&](const std::string& text) {
    EXPECT_EQ(text, base::testing::home_refused_text);
    return false;
  };
  const auto at = [&](const char* name) { return (d.output() / name).string(); };
  struct Case {
    const char* name;
    std::function<bool()> use;  // true: worked in the disk folder
  };
  int n = 0;
  const Case cases[] = {
      {"save_transcript",
       [&] {
         const std::string text = fmt::format("ours {}", ++n);
         auto saved = save_transcript(at("transcript_5.txt"), text);
         if (!saved) return refused(saved.error());
         EXPECT_EQ(read(d.disk() / "transcript_5.txt"), text);
         return true;
       }},
      {"read_all_transcripts",
       [&] {
         auto texts = read_all_transcripts();
         if (!texts) return refused(texts.error());
         EXPECT_EQ(*texts, std::vector<std::string>{"ours"});
         return true;
       }},
      {"read_line_times",
       [&] {
         auto times = read_line_times(at("transcript_5.txt"));
         if (!times) return refused(times.error());
         EXPECT_EQ(*times, std::optional<std::vector<double>>(std::vector<double>{7}));
         return true;
       }},
      {"read_audio_file",
       [&] {
         auto bytes = read_audio_file(at("meeting_1.wav"));
         if (!bytes) return refused(bytes.error());
         EXPECT_EQ(bytes->view(), "ours");
         return true;
       }},
      {"delete_meeting_files",
       [&] {
         plant_meeting(d.disk(), "ours");
         auto removed = delete_meeting_files({at("meeting_1.wav"), at("transcript_5.txt")}, {});
         if (!removed) return refused(removed.error());
         EXPECT_FALSE(fs::exists(d.disk() / "meeting_1.wav"));
         return true;
       }},
      {"cleanup_old_audio",
       [&] {
         plant_meeting(d.disk(), "ours");
         auto cleaned = cleanup_old_audio(0);
         if (!cleaned) return refused(cleaned.error());
         EXPECT_FALSE(fs::exists(d.disk() / "meeting_1.wav"));
         return true;
       }},
      {"get_audio_storage_info",
       [&] {
         // The disk folder's recording and conversion, four bytes each.
         const auto info = get_audio_storage_info();
         if (info.file_count == 0) return false;
         EXPECT_EQ(info.file_count, 2u);
         EXPECT_EQ(info.total_bytes, 8u);
         return true;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plant_meeting(d.disk(), "ours");
    write(d.disk() / "line_times_5.json", "[7]");
    const auto run = base::testing::while_swapping(d, c.use, 100, 10);
    EXPECT_GT(run.swaps, 0);
    EXPECT_GT(run.used, 0);
    EXPECT_GT(run.refused, 0);
    EXPECT_SAME_TEXT(d.outside(), home_before);
  }
}

}  // namespace
}  // namespace store
