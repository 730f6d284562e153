#include "store/audio_generation.hpp"

#include <csignal>
#include <fcntl.h>
#include <future>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/testing.hpp"

namespace store::audio_generation {
namespace {

using base::testing::TempDir;
using base::testing::write;
using namespace std::chrono_literals;

base::Result<int> delete_nothing() { return 7; }

// Prepares `job` on the recording at `source` opened first, as the program
// hands a job a recording it has opened.
base::Status<> prepare_opened(Job& job, const fs::path& source, const fs::path& temporary) {
  const auto opened = base::fs::open_regular(source);
  if (!opened) return base::err(opened.error());
  return job.prepare(opened->get(), temporary);
}

TEST(SourceKey, TwinsShareOneKeyAndFoldersResolve) {
  TempDir tmp;
  fs::create_directories(tmp / "out");
  fs::create_directory_symlink(tmp / "out", tmp / "link");
  const fs::path out = fs::canonical(tmp / "out");
  struct Case {
    fs::path path;
    fs::path key;
  };
  const Case cases[] = {
      {tmp / "out" / "meeting_1.wav", out / "meeting_1"},
      {tmp / "out" / "meeting_1.WAV", out / "meeting_1"},
      {tmp / "link" / "meeting_1.flac", out / "meeting_1"},
      {tmp / "out" / "meeting_1.mp3", out / "meeting_1.mp3"},
      {tmp / "out" / "meeting_1.sck-mic.f32", out / "meeting_1.sck-mic.f32"},
      {"/no/such/folder/x.Wav", "/no/such/folder/x"},
      {"/no/such/folder/x.mp3", "/no/such/folder/x.mp3"},
      {"bare.FLAC", "bare"},
  };
  for (const auto& c : cases) EXPECT_EQ(source_key(c.path), c.key) << c.path;
  EXPECT_TRUE(same_source("/none/a.Wav", "/none/a.FLAC"));
  EXPECT_TRUE(same_source(tmp / "link" / "m.wav", tmp / "out" / "m.flac"));
  EXPECT_FALSE(same_source("/none/a.wav", "/none/a.mp3"));
  EXPECT_FALSE(same_source("/none/a.wav", "/none/b.wav"));
}

TEST(Job, NumbersGrowByOneAndAreNotReused) {
  std::uint64_t first = 0;
  {
    Job a = Job::reserve("/none/a.wav");
    first = a.number();
  }
  Job b = Job::reserve("/none/a.wav");
  Job c = Job::reserve("/none/b.wav");
  EXPECT_EQ(b.number(), first + 1);
  EXPECT_EQ(c.number(), first + 2);
  Job moved = std::move(c);
  EXPECT_EQ(moved.number(), first + 2);
}

// The source must be a regular file, named in its folder or already open;
// a job on a recording deleted in between starts nothing.
TEST(Job, PrepareChecksTheSourceAndCancellation) {
  TempDir tmp;
  write(tmp / "meeting_1.wav", "RIFF");
  fs::create_directory(tmp / "folder.wav");
  const fs::path place = fs::canonical(tmp.path());
  base::fs::Fd dir(::open(place.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  Job ok = Job::reserve(tmp / "meeting_1.wav");
  EXPECT_TRUE(ok.prepare_at(dir.get(), place, "meeting_1.wav", "t.tmp"));
  Job missing = Job::reserve(tmp / "gone.wav");
  EXPECT_EQ(missing.prepare_at(dir.get(), place, "gone.wav", "t2.tmp").error(), source_missing_message);
  Job folder = Job::reserve(tmp / "folder.wav");
  EXPECT_EQ(folder.prepare_at(dir.get(), place, "folder.wav", "t3.tmp").error(), source_missing_message);
  // The same for a source already open.
  Job opened = Job::reserve(tmp / "meeting_1.wav");
  EXPECT_TRUE(prepare_opened(opened, tmp / "meeting_1.wav", tmp / "t5.tmp"));
  base::fs::Fd opened_folder(::open((tmp / "folder.wav").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(opened_folder);
  Job folder_opened = Job::reserve(tmp / "folder.wav");
  EXPECT_EQ(folder_opened.prepare(opened_folder.get(), tmp / "t6.tmp").error(), source_missing_message);

  // Deleted after reserving, before preparing: nothing is started.
  Job late = Job::reserve(tmp / "meeting_1.wav");
  EXPECT_EQ(*with_deletion({(tmp / "meeting_1.flac").string()}, delete_nothing), 7);
  EXPECT_EQ(late.prepare_at(dir.get(), place, "meeting_1.wav", "t4.tmp").error(), cancelled_message);
  EXPECT_EQ(late.run({"true"}).error(), cancelled_message);
  EXPECT_EQ(late.publish([] { return 1; }).error(), publish_refused_message);
}

// A job in an opened folder looks at its source and removes its temporary
// beneath the folder: after the folder's name was taken by a link to another
// folder, the job's end removes the temporary from the folder the job was
// prepared in, and the other folder's file of that name stays. The tool runs
// there too. A link at the source's name is no source.
TEST(Job, AJobInAnOpenedFolderStaysInIt) {
  TempDir tmp;
  const fs::path folder = tmp / "out";
  const fs::path other = tmp / "other";
  write(folder / "meeting_1.wav", "RIFF");
  write(other / "converted_meeting_1.1-1.tmp.flac", "OTHER");
  fs::create_symlink(other / "converted_meeting_1.1-1.tmp.flac", folder / "meeting_2.wav");
  base::fs::Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  Job linked = Job::reserve(folder / "meeting_2.wav");
  EXPECT_EQ(linked.prepare_at(dir.get(), folder, "meeting_2.wav", "t.tmp").error(), source_missing_message);

  {
    Job job = Job::reserve(folder / "meeting_1.wav");
    ASSERT_TRUE(job.prepare_at(dir.get(), folder, "meeting_1.wav", "converted_meeting_1.1-1.tmp.flac"));
    base::SpawnOptions in_folder;
    const std::string temporary = base::name_in_folder(dir.get(), "converted_meeting_1.1-1.tmp.flac", in_folder);
    auto ran = job.run({"sh", "-c", "echo half > \"$0\"", temporary}, in_folder);
    ASSERT_TRUE(ran && ran->success());
    ASSERT_EQ(base::testing::read(folder / "converted_meeting_1.1-1.tmp.flac"), "half\n");
    dir.reset();  // the job keeps a descriptor of its own
    fs::rename(folder, tmp / "moved");
    fs::create_directory_symlink(other, folder);
  }
  EXPECT_FALSE(fs::exists(tmp / "moved" / "converted_meeting_1.1-1.tmp.flac"));
  EXPECT_EQ(base::testing::read(other / "converted_meeting_1.1-1.tmp.flac"), "OTHER");
}

TEST(Job, DeletionKillsARunningToolAtOnceAndRefusesTheLaterPublish) {
  TempDir tmp;
  const fs::path wav = tmp / "meeting_1.wav";
  const fs::path temporary = tmp / "converted_meeting_1.1-1.tmp.flac";
  write(wav, "RIFF");
  Job job = Job::reserve(wav);
  ASSERT_TRUE(prepare_opened(job, wav, temporary));
  write(temporary, "half");
  auto running = std::async(std::launch::async, [&] { return job.run({"sleep", "30"}); });
  // Wait until the child is up (it shows in the process table as sleep).
  ASSERT_TRUE(base::testing::eventually([] { return base::testing::child_named("sleep"); }));
  ASSERT_EQ(running.wait_for(0ms), std::future_status::timeout);

  const auto start = std::chrono::steady_clock::now();
  bool deletion_ran = false;
  auto deleted = with_deletion({(tmp / "meeting_1.flac").string()}, [&]() -> base::Result<int> {
    deletion_ran = true;
    EXPECT_FALSE(fs::exists(temporary));  // removed before the meeting's files go
    return 0;
  });
  auto outcome = running.get();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deletion_ran);
  EXPECT_LT(took, 15s);  // not the tool's 30 s
  EXPECT_EQ(outcome.error(), cancelled_message);
  EXPECT_FALSE(fs::exists(temporary));
  bool stepped = false;
  EXPECT_EQ(job.publish([&] { return stepped = true; }).error(), publish_refused_message);
  EXPECT_FALSE(stepped);
}

TEST(Job, DeletionCancelsEveryJobOnTheSourceAndNoOther) {
  TempDir tmp;
  write(tmp / "meeting_1.wav", "a");
  write(tmp / "meeting_2.wav", "b");
  Job a = Job::reserve(tmp / "meeting_1.wav");
  Job b = Job::reserve(tmp / "meeting_1.flac");
  Job other = Job::reserve(tmp / "meeting_2.wav");
  ASSERT_TRUE(*with_deletion({(tmp / "meeting_1.wav").string()}, [] { return base::Result<bool>(true); }));
  EXPECT_FALSE(a.publish([] { return 0; }));
  EXPECT_FALSE(b.publish([] { return 0; }));
  EXPECT_EQ(*other.publish([] { return 5; }), 5);
}

TEST(Job, DeletionMessagesComeBeforeTheDeletionsOwn) {
  TempDir tmp;
  write(tmp / "meeting_1.wav", "a");
  Job job = Job::reserve(tmp / "meeting_1.wav");
  // A temporary that cannot be removed: a folder with something in it.
  const fs::path temporary = tmp / "stuck.tmp.flac";
  write(temporary / "inner", "x");
  ASSERT_TRUE(prepare_opened(job, tmp / "meeting_1.wav", temporary));
  auto failed = with_deletion({(tmp / "meeting_1.wav").string()},
                              [] { return base::Result<int>(base::err("議事録のファイルを削除できませんでした (x)")); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "生成中の音声を削除できませんでした (Directory not empty)\n議事録のファイルを削除できませんでした (x)");
  // The deletion succeeded, but the temporary still could not go: an error,
  // and the deletion's value is dropped.
  auto partly = with_deletion({(tmp / "meeting_1.wav").string()}, [] { return base::Result<int>(3); });
  ASSERT_FALSE(partly);
  EXPECT_EQ(partly.error(), "生成中の音声を削除できませんでした (Directory not empty)");
  fs::remove_all(temporary);
}

TEST(Job, DropStopsTheToolAndRemovesTheTemporary) {
  TempDir tmp;
  write(tmp / "meeting_1.wav", "a");
  const fs::path temporary = tmp / "clip.1-1.tmp.wav";
  {
    Job job = Job::reserve(tmp / "meeting_1.wav");
    ASSERT_TRUE(prepare_opened(job, tmp / "meeting_1.wav", temporary));
    write(temporary, "partial");
  }
  EXPECT_FALSE(fs::exists(temporary));
}

TEST(Job, RunReportsStatusAndCapturesBoundedOutput) {
  Job job = Job::reserve("/none/x.wav");
  auto failed = job.run({"sh", "-c", "exit 3"});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, 3);
  // Far more than a pipe holds: drained while polling, kept to the bound.
  auto big = job.run_inner({"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' a"}, true);
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->status.success());
  EXPECT_EQ(big->stdout_bytes, std::string(max_captured_stdout, 'a'));
  auto small = job.run_inner({"echo", "12.5"}, true);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->stdout_bytes, "12.5\n");
  EXPECT_FALSE(job.run({"/no/such/tool"}));
}

TEST(FileHolds, HeldFilesAreNotRemoved) {
  TempDir tmp;
  write(tmp / "meeting_1.wav", "a");
  const fs::path folder = fs::canonical(tmp.path());
  const fs::path upload = folder / "converted_1.wav";
  const fs::path temporary = folder / "converted_meeting_1.3-9.tmp.flac";
  write(upload, "u");
  write(temporary, "t");
  base::fs::Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  const auto remove = [&](const char* name) { return remove_unless_held_at(dir.get(), folder, name); };
  {
    FileHold hold(upload);
    EXPECT_EQ(remove("converted_1.wav"), RemoveOutcome::held);
  }
  EXPECT_EQ(remove("converted_1.wav"), RemoveOutcome::removed);
  EXPECT_EQ(remove("converted_1.wav"), RemoveOutcome::missing);
  {
    Job job = Job::reserve(folder / "meeting_1.wav");
    ASSERT_TRUE(prepare_opened(job, folder / "meeting_1.wav", temporary));
    EXPECT_EQ(remove("converted_meeting_1.3-9.tmp.flac"), RemoveOutcome::held);
    EXPECT_EQ(remove("meeting_1.flac"), RemoveOutcome::held);
  }
  write(temporary, "t");
  EXPECT_EQ(remove("converted_meeting_1.3-9.tmp.flac"), RemoveOutcome::removed);
}

}  // namespace
}  // namespace store::audio_generation
