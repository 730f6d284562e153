#include "base/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/large_text.hpp"
#include "base/planted_links_test_support.hpp"
#include "base/testing.hpp"

namespace base::fs {
namespace {

namespace stdfs = std::filesystem;
using base::testing::TempDir;
using base::testing::Victim;

// Runs `call` on a thread of its own and says whether it ended within a long
// bound. A call held at a FIFO in `folder` (an open that waits for the other
// end) is let go meanwhile by opening and closing both ends of each, so a
// regression fails its row instead of hanging the run.
bool ends_without_waiting(const std::function<void()>& call, const stdfs::path& folder) {
  std::signal(SIGPIPE, SIG_IGN);
  auto running = std::async(std::launch::async, call);
  const bool ended = running.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  while (running.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    for (const auto& entry : stdfs::directory_iterator(folder)) {
      if (!entry.is_fifo()) continue;
      for (int flags : {O_WRONLY | O_NONBLOCK, O_RDONLY | O_NONBLOCK}) {
        const int fd = ::open(entry.path().c_str(), flags | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    }
  }
  return ended;
}

enum class At { regular, link, fifo, link_to_fifo, device_link, folder, missing };

// What the case puts at `file`; the regular file holds "text".
void make(At at, const stdfs::path& file) {
  const stdfs::path folder = file.parent_path();
  switch (at) {
    case At::regular: base::testing::write(file, "text"); break;
    case At::link:
      base::testing::write(folder / "target.txt", "text");
      stdfs::create_symlink(folder / "target.txt", file);
      break;
    case At::fifo: ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); break;
    case At::link_to_fifo:
      ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);
      stdfs::create_symlink(folder / "pipe", file);
      break;
    case At::device_link: stdfs::create_symlink("/dev/null", file); break;
    case At::folder: stdfs::create_directories(file); break;
    case At::missing: break;
  }
}

// The readers take a regular file or a link to one, and nothing else: a FIFO
// is refused without waiting for a writer, a device (here one that reads as
// empty) without a read.
TEST(Fs, ReadersTakeOnlyRegularFilesAndNeverWait) {
  struct Case {
    const char* name;
    At at;
    std::optional<std::string> error;  // none: reads "text"
  };
  const Case cases[] = {
      {"a regular file", At::regular, std::nullopt},
      {"a link to a regular file", At::link, std::nullopt},
      {"a FIFO", At::fifo, not_a_regular_file},
      {"a link to a FIFO", At::link_to_fifo, not_a_regular_file},
      {"a link to a device", At::device_link, not_a_regular_file},
      {"a folder", At::folder, not_a_regular_file},
      {"nothing", At::missing, errno_text(ENOENT)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const stdfs::path file = dir / "data.json";
    make(c.at, file);
    std::optional<Result<std::string>> read;
    std::optional<Result<LargeText>> large;
    std::optional<Result<Fd>> opened;
    ASSERT_TRUE(ends_without_waiting(
        [&] {
          read.emplace(read_file(file));
          large.emplace(read_large_file(file));
          opened.emplace(open_regular(file));
        },
        dir.path()));
    if (c.error) {
      ASSERT_FALSE(*read);
      EXPECT_EQ(read->error(), *c.error);
      ASSERT_FALSE(*large);
      EXPECT_EQ(large->error(), *c.error);
      ASSERT_FALSE(*opened);
      EXPECT_EQ(opened->error(), *c.error);
    } else {
      ASSERT_TRUE(*read) << read->error();
      EXPECT_EQ(**read, "text");
      ASSERT_TRUE(*large) << large->error();
      EXPECT_EQ((*large)->view(), "text");
      ASSERT_TRUE(*opened) << opened->error();
      EXPECT_EQ(*read_fd((*opened)->get()), "text");
    }
  }
}

// The plain writer writes a new file or replaces a regular file of one name;
// whatever else is at its name (a link, a second name of another file, a
// FIFO, a device) fails the write without waiting and stays as it was.
TEST(Fs, TheWriterWritesOnlyARegularFileOfOneName) {
  for (const auto& link : base::testing::planted_links) {
    SCOPED_TRACE(link.what);
    TempDir dir;
    Victim victim(dir / "elsewhere");
    const stdfs::path file = dir / "data" / "file.json";
    victim.plant(link.planted, file);
    std::optional<Status<>> written;
    ASSERT_TRUE(ends_without_waiting([&] { written.emplace(write_file(file, "new")); }, dir / "data"));
    EXPECT_FALSE(*written);
    victim.expect_untouched();
    EXPECT_TRUE(victim.still_planted(link.planted, file));
  }
  TempDir dir;
  stdfs::create_symlink("/dev/null", dir / "device");
  EXPECT_FALSE(write_file(dir / "device", "new"));
  EXPECT_TRUE(stdfs::is_symlink(dir / "device"));
  const stdfs::path file = dir / "file.json";
  ASSERT_TRUE(write_file(file, "a longer first content"));
  base::testing::expect_regular_file_of_its_own(file);
  ASSERT_TRUE(write_file(file, "new"));
  EXPECT_EQ(base::testing::read(file), "new");
}

// An entry is removed as std::filesystem::remove removes a path: a link is
// removed itself and what it leads to stays; a folder only when empty.
TEST(Fs, AnEntryIsRemovedItselfAndAFolderOnlyWhenEmpty) {
  struct Case {
    At at;
    bool filled = false;  // a file inside the folder
    int error = 0;
  };
  const Case cases[] = {
      {At::regular}, {At::link}, {At::fifo}, {At::device_link}, {At::folder},
      {At::folder, true, ENOTEMPTY}, {At::missing, false, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.at));
    TempDir dir;
    const stdfs::path entry = dir / "entry";
    make(c.at, entry);
    if (c.filled) base::testing::write(entry / "inside.txt", "text");
    const Fd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    EXPECT_EQ(remove_entry(folder.get(), "entry"), c.error);
    std::error_code ec;
    EXPECT_EQ(stdfs::exists(stdfs::symlink_status(entry, ec)), c.error == ENOTEMPTY);
    if (c.at == At::link) {
      EXPECT_EQ(base::testing::read(dir / "target.txt"), "text");
    }
  }
}


// A listing keeps only the names its filter keeps and looks at nothing else:
// a refused name is never looked at, not even one whose look would fail (a
// link that leads nowhere), and a kept one is looked at as asked: a link
// that leads nowhere is kept without its metadata when links are followed,
// as the link itself when they are not. Without a filter every name is kept
// and looked at.
TEST(ListFolder, LooksOnlyAtTheNamesItsFilterKeeps) {
  if (!ListingLooks::recorded()) GTEST_SKIP() << "this build does not record what a listing looks at";
  TempDir tmp;
  const stdfs::path folder = tmp / "output";
  base::testing::write(folder / "transcript_1.txt", "t");
  stdfs::create_symlink(tmp / "gone", folder / "transcript_gone.txt");
  base::testing::write(folder / "meeting_1.wav", "w");
  stdfs::create_symlink(tmp / "gone", folder / "meeting_gone.wav");
  stdfs::create_directory(folder / "capture_1");
  Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  const NameFilter transcripts = [](std::string_view name) { return name.starts_with("transcript_"); };
  using Listed = std::vector<std::pair<std::string, bool>>;  // name, looked at successfully
  struct Row {
    const char* name;
    bool follow_links;
    NameFilter wanted;
    Listed listed;
  };
  const Row rows[] = {
      {"transcripts, links followed", true, transcripts, {{"transcript_1.txt", true}, {"transcript_gone.txt", false}}},
      {"transcripts, links as they are", false, transcripts,
       {{"transcript_1.txt", true}, {"transcript_gone.txt", true}}},
      {"every name", true, {},
       {{"capture_1", true},
        {"meeting_1.wav", true},
        {"meeting_gone.wav", false},
        {"transcript_1.txt", true},
        {"transcript_gone.txt", false}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const ListingLooks looks;
    const auto entries = list_folder(dir.get(), row.follow_links, row.wanted);
    ASSERT_TRUE(entries);
    Listed listed;
    for (const auto& entry : *entries) listed.emplace_back(entry.name, entry.stat_ok);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, row.listed);
    std::vector<std::string> looked = looks.names();
    std::sort(looked.begin(), looked.end());
    std::vector<std::string> kept;
    for (const auto& entry : row.listed) kept.push_back(entry.first);
    EXPECT_EQ(looked, kept);
  }
}

}  // namespace
}  // namespace base::fs
