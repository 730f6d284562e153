#include "store/meeting_store.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/testing.hpp"
#include "store/audio_generation.hpp"
#include "store/audio_names.hpp"

namespace store {
namespace {

using base::testing::read;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using base::testing::write;
using namespace std::chrono_literals;

struct DataFolder {
  TempDir tmp;
  ScopedEnv env{"QUELLON_DATA_DIR", (tmp / "data").string()};
  fs::path data() const { return tmp / "data"; }
  fs::path out() const { return base::paths::output_dir(); }
  std::string at(const std::string& name) const { return (out() / name).string(); }
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Names to compare with `names_in`, in its order: a copy's hashed name may
// sort before or after a fixed one.
std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

MeetingData meeting(const std::string& id) {
  MeetingData m;
  m.id = id;
  m.title = "定例会議";
  m.date = "2024-05-01";
  m.duration = "12:00";
  m.status = "done";
  return m;
}

TEST(MeetingList, MissingFileIsEmptyAndFirstSaveCreatesIt) {
  DataFolder d;
  auto loaded = load_meetings();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
  EXPECT_FALSE(fs::exists(d.data() / "meetings.json"));
  ASSERT_TRUE(save_meetings({}));
  EXPECT_EQ(read(d.data() / "meetings.json"), "[]");
  ASSERT_TRUE(save_meetings({meeting("1"), meeting("1")}));
  auto again = load_meetings();
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0].title, "定例会議");
  EXPECT_EQ(read(d.data() / "meetings.json").substr(0, 12), "[\n  {\n    \"i");
  ASSERT_TRUE(save_folders({FolderData{"folder-1", "案件", std::nullopt}}));
  auto folders = load_folders();
  ASSERT_TRUE(folders);
  EXPECT_EQ((*folders)[0].name, "案件");
}

// The name the damaged meetings file was moved aside to; empty when there is
// not exactly one.
std::string corrupt_name(const fs::path& dir) {
  std::string found;
  for (const auto& n : names_in(dir)) {
    if (n.rfind("meetings.json.corrupt_", 0) != 0) continue;
    if (!found.empty()) return "";
    found = n;
  }
  return found;
}

TEST(MeetingList, DamagedFilesAreMovedAsideAndReported) {
  const std::string no_status =
      R"([{"id":"1","title":"t","date":"d","duration":"","audioPath":"","participants":[]}])";
  // A backup of meetings.json sends the user to the backups; without one the
  // message names the damaged file where it was kept. A backup of another
  // file is no copy of the meetings.
  struct Case {
    const char* name;
    const char* backup;  // written into backups/ when not null
    bool names_backups;
  } cases[] = {
      {"no backups folder", nullptr, false},
      {"first generation", "meetings.json.1", true},
      {"third generation only", "meetings.json.3", true},
      {"only another file's backup", "settings.json.1", false},
  };
  for (const auto& c : cases) {
    for (const std::string& text : {std::string("{}"), std::string(""), no_status, std::string("[] x")}) {
      SCOPED_TRACE(std::string(c.name) + " / " + text);
      DataFolder d;
      write(d.data() / "meetings.json", text);
      if (c.backup) write(d.data() / "backups" / c.backup, "[]");
      auto loaded = load_meetings();
      ASSERT_FALSE(loaded);
      EXPECT_FALSE(fs::exists(d.data() / "meetings.json"));
      const std::string kept = corrupt_name(d.data());
      ASSERT_FALSE(kept.empty());
      EXPECT_EQ(loaded.error(), c.names_backups
                                    ? "議事録データが破損していたため退避しました。" + (d.data() / "backups").string() +
                                          "/ から復元できます。"
                                    : "議事録データが破損していたため退避しました。元のファイルは " +
                                          (d.data() / kept).string() + " として残しています。");
    }
  }
  DataFolder d;
  write(d.data() / "folders.json", "[{");
  EXPECT_EQ(load_folders().error(), "データファイルが破損していたため退避しました。");
}

// Bytes that are not UTF-8 are damage too: the file is moved aside whole, so
// the save that follows cannot overwrite the only copy.
TEST(MeetingList, BytesThatAreNotUtf8AreMovedAsideWhole) {
  DataFolder d;
  const std::string bytes = "[\"\xff\"]";
  write(d.data() / "meetings.json", bytes);
  write(d.data() / "folders.json", bytes);
  const std::string damaged = load_meetings().error();
  EXPECT_EQ(damaged, "議事録データが破損していたため退避しました。元のファイルは " +
                         (d.data() / corrupt_name(d.data())).string() + " として残しています。");
  EXPECT_EQ(load_folders().error(), "データファイルが破損していたため退避しました。");
  ASSERT_TRUE(save_meetings({meeting("2")}));
  std::vector<std::string> kept;
  for (const auto& name : names_in(d.data())) {
    if (name.rfind("meetings.json.corrupt_", 0) == 0 || name.rfind("folders.json.corrupt_", 0) == 0) kept.push_back(name);
  }
  ASSERT_EQ(kept.size(), 2u);
  for (const auto& name : kept) EXPECT_EQ(read(d.data() / name), bytes) << name;
  // A file that cannot be read at all is still only a read failure.
  fs::remove(d.data() / "meetings.json");
  fs::create_directories(d.data() / "meetings.json");
  EXPECT_EQ(load_meetings().error(), "データの読み込みに失敗しました。");
}

// A FIFO or a device in a list's place holds no list: damage, moved aside
// without being opened (the FIFO, or the link to the device, is what is
// kept), and the next save writes a new file.
TEST(MeetingList, AFifoOrADeviceInAListsPlaceIsMovedAsideUnread) {
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a link to /dev/zero");
    DataFolder d;
    fs::create_directories(d.data());
    for (const char* name : {"meetings.json", "folders.json"}) {
      if (fifo) {
        ASSERT_EQ(::mkfifo((d.data() / name).c_str(), 0600), 0);
      } else {
        fs::create_symlink("/dev/zero", d.data() / name);
      }
    }
    const std::string damaged = load_meetings().error();
    EXPECT_EQ(damaged, "議事録データが破損していたため退避しました。元のファイルは " +
                           (d.data() / corrupt_name(d.data())).string() + " として残しています。");
    EXPECT_EQ(load_folders().error(), "データファイルが破損していたため退避しました。");
    for (const auto& name : names_in(d.data())) {
      const auto kept = fs::symlink_status(d.data() / name);
      EXPECT_TRUE(fifo ? fs::is_fifo(kept) : fs::is_symlink(kept)) << name;
      EXPECT_NE(name.find(".corrupt_"), std::string::npos) << name;
    }
    ASSERT_TRUE(save_meetings({meeting("2")}));
    ASSERT_TRUE(load_meetings());
    EXPECT_EQ(load_meetings()->size(), 1u);
  }
}

TEST(MeetingList, FailedSavesReportTheSaveFailure) {
  DataFolder d;
  // A folder in the file's place makes the rename fail.
  fs::create_directories(d.data() / "folders.json");
  fs::create_directory(d.data() / "meetings.json");
  EXPECT_EQ(save_folders({}).error(), "データの保存に失敗しました。");
  EXPECT_EQ(save_meetings({meeting("2")}).error(), "データの保存に失敗しました。");
  EXPECT_TRUE(fs::is_directory(d.data() / "meetings.json"));
}

TEST(Bookkeeping, DefaultsAndTextsKeptAsTheyCome) {
  DataFolder d;
  EXPECT_EQ(load_sync_cursor().view(), "{}");
  EXPECT_EQ(load_pending_deletes().view(), "[]");
  ASSERT_TRUE(save_sync_cursor("not json"));
  ASSERT_TRUE(save_pending_deletes("[\"a\"]"));
  EXPECT_EQ(load_sync_cursor().view(), "not json");
  EXPECT_EQ(load_pending_deletes().view(), "[\"a\"]");
  write(d.data() / "sync_cursor.json", "\xff");
  EXPECT_EQ(load_sync_cursor().view(), "{}");
}

TEST(Transcripts, SaveAndReadInsideTheDataFolder) {
  DataFolder d;
  ASSERT_TRUE(save_transcript(d.at("transcript_1.txt"), "話者1: こんにちは"));
  ASSERT_TRUE(save_summary(d.at("summary_1.txt"), "# 要約"));
  ASSERT_TRUE(save_summary(d.at("summary_sync_x.md"), "# 要約"));
  EXPECT_EQ(read_transcript(d.at("transcript_1.txt"))->view(), "話者1: こんにちは");
  EXPECT_EQ(read_transcript(d.at("summary_1.txt"))->view(), "# 要約");
  write(d.data() / "notes.txt", "n");
  EXPECT_EQ(read_transcript((d.data() / "notes.txt").string())->view(), "n");
  // A long one has memory of its own.
  const std::string long_text(std::size_t{1} << 20, 'x');
  ASSERT_TRUE(save_transcript(d.at("transcript_2.txt"), long_text));
  auto read_long = read_transcript(d.at("transcript_2.txt"));
  ASSERT_TRUE(read_long);
  EXPECT_SAME_TEXT(read_long->view(), long_text);
  EXPECT_TRUE(read_long->mapped());
  write(d.out() / "bad.txt", "\xff");
  EXPECT_EQ(read_transcript(d.at("bad.txt")).error(), "ファイルの読み込みに失敗しました。");
}

TEST(Confinement, PathsOutsideTheDataFolderAreRefusedByEveryCommand) {
  DataFolder d;
  write(d.tmp / "outside" / "transcript_1.txt", "secret");
  write(d.tmp / "outside" / "line_times_1.json", "[1]");
  write(d.tmp / "outside" / "a.wav", "RIFF");
  fs::create_symlink(d.tmp / "outside" / "transcript_1.txt", d.out() / "transcript_link.txt");
  fs::create_symlink(d.tmp / "outside" / "a.wav", d.out() / "meeting_link.wav");
  fs::create_directory_symlink(d.tmp / "outside", d.out() / "dir_link");
  fs::create_directories(d.out() / "sub");
  const std::vector<std::string> outside = {
      (d.tmp / "outside" / "transcript_1.txt").string(),
      d.at("../../outside/transcript_1.txt"),
      d.at("transcript_link.txt"),
      d.at("dir_link/transcript_1.txt"),
  };
  for (const auto& path : outside) {
    EXPECT_EQ(read_transcript(path).error(), "ファイルの読み込みに失敗しました。") << path;
    EXPECT_FALSE(file_exists(path)) << path;
  }
  for (const auto& path : {outside[0], outside[1], outside[3]}) {
    EXPECT_EQ(save_transcript(path, "x").error(), "文字起こしの保存に失敗しました。") << path;
    EXPECT_EQ(read_line_times(path).error(), "行の時刻の読み込みに失敗しました (Permission denied (os error 13))") << path;
  }
  // A line-times file that is a link out of the data folder is not read.
  fs::create_symlink(d.tmp / "outside" / "line_times_1.json", d.out() / "line_times_1.json");
  EXPECT_EQ(read_line_times(d.at("transcript_1.txt")).error(), "行の時刻の読み込みに失敗しました (Permission denied (os error 13))");
  for (const auto& path : {(d.tmp / "outside" / "a.wav").string(), d.at("meeting_link.wav")}) {
    EXPECT_EQ(read_audio_file(path).error(), "音声ファイルの読み込みに失敗: Permission denied (os error 13)") << path;
    EXPECT_FALSE(file_exists(path)) << path;
  }
  for (const auto& path : {(d.tmp / "outside" / "summary_1.txt").string(), d.at("dir_link/summary_1.txt"),
                           d.at("sub/summary_1.txt"), d.at("notes.txt"), (d.data() / "summary_1.txt").string(),
                           (d.tmp / "new" / "summary_1.txt").string()}) {
    EXPECT_EQ(save_summary(path, "x").error(), "要約の保存に失敗しました。") << path;
  }
  // Writes go only to transcript files and never create a folder.
  EXPECT_EQ(save_transcript(d.at("meetings.json"), "x").error(), "文字起こしの保存に失敗しました。");
  EXPECT_EQ(save_transcript(d.at("new/transcript_1.txt"), "x").error(), "文字起こしの保存に失敗しました。");
  EXPECT_FALSE(fs::exists(d.tmp / "new"));
  EXPECT_FALSE(fs::exists(d.out() / "new"));
  EXPECT_EQ(read(d.tmp / "outside" / "transcript_1.txt"), "secret");
  // A transcript write replaces a link in the output folder, never its target.
  ASSERT_TRUE(save_transcript(d.at("transcript_link.txt"), "mine"));
  EXPECT_EQ(read(d.tmp / "outside" / "transcript_1.txt"), "secret");
  EXPECT_FALSE(fs::is_symlink(d.out() / "transcript_link.txt"));
  // Deletion acts only on names inside the output folder.
  auto removed = delete_meeting_files({(d.tmp / "outside" / "a.wav").string(),
                                       (d.tmp / "outside" / "transcript_1.txt").string()},
                                      {});
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 0u);
  EXPECT_TRUE(fs::exists(d.tmp / "outside" / "a.wav"));
  EXPECT_TRUE(fs::exists(d.tmp / "outside" / "line_times_1.json"));
  EXPECT_TRUE(fs::exists(d.tmp / "outside" / "transcript_1.txt"));
}

// A folder on the way swapped for a link to elsewhere while the UI's reads
// run: the kernel resolves each read beneath the data folder, so no read
// ever returns the outside file.
TEST(Confinement, FolderSwappedForALinkDuringReadsNeverLeadsOutside) {
  DataFolder d;
  write(d.out() / "sub" / "transcript_1.txt", "mine");
  write(d.tmp / "outside" / "transcript_1.txt", "secret");
  fs::create_directory_symlink(d.tmp / "outside", d.out() / "swap");
  const std::string path = d.at("sub/transcript_1.txt");
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    while (!done) ::renameat2(AT_FDCWD, d.at("sub").c_str(), AT_FDCWD, d.at("swap").c_str(), RENAME_EXCHANGE);
  });
  int mine = 0, outside = 0;
  for (int i = 0; i < 20000; ++i) {
    auto text = read_transcript(path);
    if (text && *text == "mine") ++mine;
    if (text && *text == "secret") ++outside;
  }
  done = true;
  swapper.join();
  EXPECT_EQ(outside, 0);
  EXPECT_GT(mine, 0);
}

// A user who moved the output folder to another disk and linked it back
// deletes a meeting's files where they now are. A link planted there is
// removed as a link; what it leads to stays, and so does the link `output`.
TEST(DeleteMeeting, AnOutputFolderLinkedElsewhereIsWhereItsFilesAreRemoved) {
  DataFolder d;
  const fs::path moved = d.tmp / "disk" / "output";
  fs::create_directories(moved);
  fs::create_directories(d.data());
  fs::create_directory_symlink(moved, d.data() / "output");
  for (const char* name : {"meeting_1.wav", "transcript_5.txt", "summary_5.md", "meeting_2.wav"}) {
    write(moved / name, "x");
  }
  write(d.tmp / "victim.json", "keep");
  fs::create_symlink(d.tmp / "victim.json", moved / "embeddings_5.json");
  auto removed = delete_meeting_files({d.at("meeting_1.wav"), d.at("transcript_5.txt"), d.at("summary_5.md")},
                                      {d.at("meeting_2.wav")});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(*removed, 4u);
  EXPECT_EQ(names_in(moved), std::vector<std::string>{"meeting_2.wav"});
  EXPECT_EQ(read(d.tmp / "victim.json"), "keep");
  EXPECT_TRUE(fs::is_symlink(d.data() / "output"));
}

TEST(FileExists, InsideTheDataFolder) {
  DataFolder d;
  write(d.out() / "meeting_1.wav", "a");
  fs::create_symlink(d.out() / "gone.wav", d.out() / "dangling.wav");
  EXPECT_TRUE(file_exists(d.at("meeting_1.wav")));
  EXPECT_TRUE(file_exists(d.out().string()));
  EXPECT_FALSE(file_exists(d.at("meeting_2.wav")));
  EXPECT_FALSE(file_exists(d.at("dangling.wav")));
  EXPECT_FALSE(file_exists(""));
}

TEST(AudioFile, BytesAndTheSizeBound) {
  DataFolder d;
  write(d.out() / "three.wav", std::string("\x00\x7f\xff", 3));
  EXPECT_EQ(read_audio_file(d.at("three.wav"))->view(), std::string_view("\x00\x7f\xff", 3));
  EXPECT_EQ(read_audio_file(d.at("none.wav")).error(),
            "音声ファイルの読み込みに失敗: No such file or directory (os error 2)");
  write(d.out() / "at_limit.wav", "");
  fs::resize_file(d.out() / "at_limit.wav", read_audio_file_limit);
  EXPECT_EQ(read_audio_file(d.at("at_limit.wav"))->size(), read_audio_file_limit);
  fs::resize_file(d.out() / "at_limit.wav", read_audio_file_limit + 1);
  EXPECT_EQ(read_audio_file(d.at("at_limit.wav")).error(), "音声ファイルの読み込みに失敗: File too large (os error 27)");
  fs::create_directory(d.out() / "folder.wav");
  EXPECT_EQ(read_audio_file(d.at("folder.wav")).error(), "音声ファイルの読み込みに失敗: Is a directory (os error 21)");
}

TEST(LineTimes, SiblingOfTheTranscript) {
  DataFolder d;
  write(d.out() / "line_times_17.json", "[0, 1.5, 3]");
  write(d.out() / "line_times_.json", "[2]");
  write(d.out() / "line_times_obj.json", "{\"a\":1}");
  write(d.out() / "line_times_str.json", "[1, \"2\"]");
  EXPECT_EQ(**read_line_times(d.at("transcript_17.txt")), (std::vector<double>{0, 1.5, 3}));
  EXPECT_EQ(**read_line_times(d.at("transcript_.txt")), (std::vector<double>{2}));
  EXPECT_FALSE(*read_line_times(d.at("transcript_99.txt")));
  EXPECT_FALSE(*read_line_times(d.at("summary_17.txt")));
  EXPECT_FALSE(*read_line_times(d.at("missing/transcript_17.txt")));
  const auto bad = read_line_times(d.at("transcript_obj.txt"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("行の時刻の読み込みに失敗しました (", 0), 0u);
  EXPECT_FALSE(read_line_times(d.at("transcript_str.txt")));
}

TEST(AllTranscripts, NewestThreeHundredWithinTheSizeBound) {
  DataFolder d;
  for (int i = 0; i < 305; ++i) {
    const fs::path p = d.out() / ("transcript_" + std::to_string(i) + ".txt");
    write(p, i == 304 ? std::string(500000, 'x') : "text " + std::to_string(i));
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(400 - i));
  }
  write(d.out() / "transcript.txt", "never");
  write(d.out() / "transcripts_1.txt", "never");
  write(d.out() / "transcript_bad.txt", "\xff");
  fs::last_write_time(d.out() / "transcript_bad.txt", fs::file_time_type::clock::now() - 2000h);
  auto texts = read_all_transcripts();
  ASSERT_TRUE(texts);
  ASSERT_EQ(texts->size(), 299u);
  EXPECT_EQ(texts->front(), "text 303");
  EXPECT_EQ(texts->back(), "text 5");
}

// Among a meeting's other files, only what is named as a transcript is read,
// and only such names are looked at in the listing, so the other files cost
// nothing: a link to a transcript in the folder is read as the file it names,
// a link out of the folder and a folder of that name are not.
TEST(AllTranscripts, OnlyTheTranscriptsAmongTheFolderAreRead) {
  DataFolder d;
  for (int i = 0; i < 50; ++i) {
    const std::string n = std::to_string(i);
    for (const std::string& name : {"meeting_" + n + ".flac", "summary_" + n + ".md", "embeddings_" + n + ".json",
                                    "line_times_" + n + ".json", "capture_" + n + ".jpg"})
      write(d.out() / name, "other");
  }
  write(d.out() / "transcript_1.txt", "ours");
  write(d.tmp / "outside" / "transcript_9.txt", "theirs");
  fs::create_symlink("transcript_1.txt", d.out() / "transcript_again.txt");
  fs::create_symlink(d.tmp / "outside" / "transcript_9.txt", d.out() / "transcript_out.txt");
  fs::create_directories(d.out() / "transcript_folder.txt");
  const base::fs::ListingLooks looks;
  auto texts = read_all_transcripts();
  ASSERT_TRUE(texts);
  EXPECT_EQ(*texts, (std::vector<std::string>{"ours", "ours"}));
  if (!base::fs::ListingLooks::recorded()) return;
  std::vector<std::string> looked = looks.names();
  std::sort(looked.begin(), looked.end());
  EXPECT_EQ(looked, (std::vector<std::string>{"transcript_1.txt", "transcript_again.txt", "transcript_folder.txt",
                                              "transcript_out.txt"}));
}

// What a meeting's paths own in the output folder, named as the program
// spells it: a recording with its two spool files, a summary file, or the six
// files of a processing run; nothing for another kind of file, a path
// elsewhere, below the folder or through "..", a name that is not UTF-8 or is
// cased otherwise. Each case deletes in a folder that holds every name any
// case owns, and exactly its own names go.
TEST(Ownership, NamesOwnedByMeetingPaths) {
  struct Case {
    std::vector<std::string> paths;  // a plain name is in the output folder
    std::set<std::string> names;
  };
  const Case cases[] = {
      {{"meeting_1.wav"}, {"meeting_1.wav", "meeting_1.sck-system.f32", "meeting_1.sck-mic.f32"}},
      {{"cloud_r.m4a"}, {"cloud_r.m4a", "cloud_r.sck-system.f32", "cloud_r.sck-mic.f32"}},
      {{"converted_9.wav", "upload_2.flac"},
       {"converted_9.wav", "converted_9.sck-system.f32", "converted_9.sck-mic.f32", "upload_2.flac",
        "upload_2.sck-system.f32", "upload_2.sck-mic.f32"}},
      {{"summary_5.txt"}, {"summary_5.txt"}},
      {{"summary_5.md"}, {"summary_5.md"}},
      {{"summary_5.json"}, {}},
      {{"transcript_5.txt"},
       {"transcript_5.txt", "embeddings_5.json", "line_times_5.json", "suggestions_5.json", "speaker_samples_5.json",
        "asr_cache_5.b64"}},
      {{"embeddings_5.json"},
       {"transcript_5.txt", "embeddings_5.json", "line_times_5.json", "suggestions_5.json", "speaker_samples_5.json",
        "asr_cache_5.b64"}},
      {{"notes.txt", "", "transcript_.txt"}, {}},
      {{"/elsewhere/meeting_1.wav", "sub/meeting_1.wav", "../output/meeting_1.wav"}, {}},
      {{"./meeting_2.wav"}, {"meeting_2.wav", "meeting_2.sck-system.f32", "meeting_2.sck-mic.f32"}},
      {{"meeting_\xff.wav"}, {}},
      {{"Meeting_1.wav"}, {}},
  };
  std::set<std::string> present = {"summary_5.json", "notes.txt", "transcript_.txt", "meeting_\xff.wav",
                                   "Meeting_1.wav"};
  for (const auto& c : cases) present.insert(c.names.begin(), c.names.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths.front());
    DataFolder d;
    for (const auto& name : present) write(d.out() / name, "x");
    write(d.out() / "sub" / "meeting_1.wav", "x");
    std::vector<std::string> paths;
    for (const auto& path : c.paths) paths.push_back(path.empty() || path.front() == '/' ? path : d.at(path));
    auto removed = delete_meeting_files(paths, {});
    ASSERT_TRUE(removed) << removed.error();
    std::set<std::string> gone;
    for (const auto& name : present) {
      if (!fs::exists(d.out() / name)) gone.insert(name);
    }
    EXPECT_EQ(gone, c.names);
    EXPECT_EQ(*removed, c.names.size());
    EXPECT_TRUE(fs::exists(d.out() / "sub" / "meeting_1.wav"));
  }
}

TEST(DeleteMeeting, RemovesTheRecordingItsTwinSpoolsAndRunFiles) {
  DataFolder d;
  for (const char* name : {"meeting_1.wav", "meeting_1.flac", "meeting_1.sck-mic.f32", "meeting_1.sck-system.f32",
                           "transcript_5.txt", "embeddings_5.json", "line_times_5.json", "summary_5.txt",
                           "meeting_2.wav", "transcript_6.txt", "suggestions_6.json"}) {
    write(d.out() / name, "x");
  }
  auto removed = delete_meeting_files(
      {d.at("meeting_1.wav"), d.at("transcript_5.txt"), d.at("summary_5.txt"), "", d.at("embeddings_5.json")},
      {d.at("meeting_2.wav"), d.at("transcript_6.txt")});
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 8u);
  EXPECT_EQ(names_in(d.out()), (std::vector<std::string>{"meeting_2.wav", "suggestions_6.json", "transcript_6.txt"}));
}

// An imported recording stays where the user keeps it; its converted copy in
// the output folder, named from it, goes with the meeting unless another
// meeting imported the same file.
TEST(DeleteMeeting, RemovesTheConvertedCopyOfAnImportNeverTheImportItself) {
  DataFolder d;
  const fs::path memo = d.tmp / "outside" / "memo.m4a";
  const fs::path other = d.tmp / "outside" / "other.m4a";
  write(memo, "audio");
  write(other, "more audio");
  const auto memo_copy = store::converted_copy_name(memo);
  const auto other_copy = store::converted_copy_name(other);
  ASSERT_TRUE(memo_copy && other_copy);
  for (const auto& name : {*memo_copy, *other_copy, std::string("converted_1.wav")}) write(d.out() / name, "x");
  write(d.tmp / "outside" / *memo_copy, "not ours");

  // Shared with a kept meeting: the copy stays.
  auto kept = delete_meeting_files({memo.string()}, {memo.string()});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 0u);

  auto removed = delete_meeting_files({memo.string()}, {other.string()});
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(names_in(d.out()), sorted({"converted_1.wav", *other_copy}));
  EXPECT_EQ(read(memo), "audio");
  EXPECT_EQ(read(d.tmp / "outside" / *memo_copy), "not ours");

  // A record naming the copy itself, while a kept meeting imported its source.
  auto shared = delete_meeting_files({(d.out() / *other_copy).string()}, {other.string()});
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, 0u);
  EXPECT_EQ(names_in(d.out()), sorted({"converted_1.wav", *other_copy}));

  // Records pointing outside, at a copy outside, at nothing or through the
  // output folder by "..": nothing else is removed.
  const fs::path outside_copy = d.tmp / "outside" / *memo_copy;
  auto none = delete_meeting_files({outside_copy.string(), (d.out() / ".." / ".." / "outside" / "memo.m4a").string(),
                                    (d.tmp / "missing.m4a").string(), other.string() + "/"},
                                   {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_EQ(names_in(d.out()), sorted({"converted_1.wav", *other_copy}));
  EXPECT_EQ(names_in(d.tmp / "outside"), (std::vector<std::string>{*memo_copy, "memo.m4a", "other.m4a"}));
}

// The pipeline writes its summaries as Markdown: a deleted meeting takes its
// summary along, whatever the extension, and leaves other summaries alone.
TEST(DeleteMeeting, RemovesItsMarkdownSummary) {
  DataFolder d;
  for (const char* name : {"summary_20240101_090000.md", "summary_20240102_090000.md", "summary.md"})
    write(d.out() / name, "# 要約");
  auto removed = delete_meeting_files({d.at("summary_20240101_090000.md"), d.at("summary.md")}, {});
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(names_in(d.out()), (std::vector<std::string>{"summary.md", "summary_20240102_090000.md"}));
}

TEST(DeleteMeeting, TheKeepSet) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> keep;
    std::vector<std::string> left;
  };
  const std::vector<std::string> files = {"meeting_1.wav", "meeting_1.flac", "meeting_1.sck-mic.f32",
                                          "transcript_5.txt", "suggestions_5.json", "summary_5.txt"};
  const Case cases[] = {
      // Nothing kept: everything the meeting owns goes.
      {{"meeting_1.wav", "transcript_5.txt", "summary_5.txt"}, {}, {}},
      // The twin named by a kept meeting keeps the recording, both forms and its spools.
      {{"meeting_1.wav"}, {"meeting_1.flac"}, files},
      {{"meeting_1.flac"}, {"meeting_1.wav"}, files},
      // A kept run file keeps the whole run.
      {{"transcript_5.txt"}, {"suggestions_5.json"}, files},
      {{"transcript_5.txt", "summary_5.txt"}, {"summary_5.txt"},
       {"meeting_1.flac", "meeting_1.sck-mic.f32", "meeting_1.wav", "summary_5.txt"}},
      // Keep paths outside the output folder keep nothing there.
      {{"meeting_1.wav"}, {"/elsewhere/meeting_1.wav"}, {"suggestions_5.json", "summary_5.txt", "transcript_5.txt"}},
  };
  for (const auto& c : cases) {
    DataFolder d;
    for (const auto& name : files) write(d.out() / name, "x");
    const auto in_output = [&](const std::vector<std::string>& names) {
      std::vector<std::string> out;
      for (const auto& n : names) out.push_back(n.front() == '/' ? n : d.at(n));
      return out;
    };
    auto removed = delete_meeting_files(in_output(c.paths), in_output(c.keep));
    ASSERT_TRUE(removed);
    std::vector<std::string> left = c.left;
    std::sort(left.begin(), left.end());
    EXPECT_EQ(names_in(d.out()), left) << c.paths.front();
    EXPECT_EQ(*removed, files.size() - left.size()) << c.paths.front();
  }
}

TEST(DeleteMeeting, KeepsWhatAnotherMeetingStillUses) {
  DataFolder d;
  for (const char* name : {"meeting_1.flac", "transcript_5.txt", "embeddings_5.json", "summary_7.txt"}) {
    write(d.out() / name, "x");
  }
  int cleaner_calls = 0;
  std::vector<std::string> cleaned;
  DerivedAudioCleaners cleaners;
  cleaners.preview_clips = [&](const std::vector<std::string>& recordings) -> base::Result<std::uint32_t> {
    ++cleaner_calls;
    cleaned = recordings;
    return 2u;
  };
  cleaners.compression_temporaries = [&](const std::vector<std::string>&) -> base::Result<std::uint32_t> {
    ++cleaner_calls;
    return base::err("変換途中の音声を確認できませんでした (x)");
  };
  // The previous version shares the recording (as its FLAC twin) and the run.
  auto result = delete_meeting_files({d.at("meeting_1.wav"), d.at("transcript_5.txt"), d.at("summary_7.txt")},
                                     {d.at("meeting_1.flac"), d.at("embeddings_5.json")}, cleaners);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "変換途中の音声を確認できませんでした (x)");
  EXPECT_EQ(cleaner_calls, 2);
  // Recordings shared with a kept meeting are no candidates for the cleaners.
  EXPECT_EQ(cleaned, (std::vector<std::string>{d.at("transcript_5.txt"), d.at("summary_7.txt")}));
  EXPECT_EQ(names_in(d.out()), (std::vector<std::string>{"embeddings_5.json", "meeting_1.flac", "transcript_5.txt"}));
}

TEST(DeleteMeeting, EachFailedRemovalIsReportedAndTheRestGoes) {
  DataFolder d;
  write(d.out() / "meeting_1.wav", "x");
  write(d.out() / "transcript_5.txt", "x");
  // Folders with content in place of two run files: they cannot be removed.
  write(d.out() / "embeddings_5.json" / "inner", "x");
  write(d.out() / "line_times_5.json" / "inner", "x");
  auto result = delete_meeting_files({d.at("meeting_1.wav"), d.at("transcript_5.txt")}, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "議事録のファイルを削除できませんでした (Directory not empty)\n"
            "議事録のファイルを削除できませんでした (Directory not empty)");
  EXPECT_FALSE(fs::exists(d.out() / "meeting_1.wav"));
  EXPECT_FALSE(fs::exists(d.out() / "transcript_5.txt"));
}

TEST(DeleteMeeting, KillsTheCompressionOfItsRecordingFirst) {
  DataFolder d;
  const fs::path wav = d.out() / "meeting_1.wav";
  const fs::path temporary = d.out() / "converted_meeting_1.0-1.tmp.flac";
  write(wav, "RIFF");
  auto job = store::audio_generation::Job::reserve(wav);
  // As the compression prepares it: by name in the output folder it opened.
  const base::fs::Fd out(::open(d.out().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(out);
  ASSERT_TRUE(job.prepare_at(out.get(), fs::canonical(d.out()), "meeting_1.wav", temporary.filename().string()));
  write(temporary, "partial");
  auto running = std::async(std::launch::async, [&] { return job.run({"sleep", "30"}); });
  ASSERT_TRUE(base::testing::eventually([] { return base::testing::child_named("sleep"); }));
  const auto start = std::chrono::steady_clock::now();
  auto removed = delete_meeting_files({wav.string()}, {});
  auto outcome = running.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);  // not the tool's 30 s
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 1u);
  EXPECT_EQ(outcome.error(), store::audio_generation::cancelled_message);
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_FALSE(fs::exists(wav));
  bool published = false;
  EXPECT_EQ(job.publish([&] { return published = true; }).error(),
            store::audio_generation::publish_refused_message);
  EXPECT_FALSE(published);
}

}  // namespace
}  // namespace store
