#include "base/confine.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/output_links_testing.hpp"
#include "base/paths.hpp"
#include "base/testing.hpp"

namespace base {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using base::testing::write;

// A home folder of the test's own with the data folder in it, its `output`
// linked to a folder on another disk, and a transcript of the same name in
// both: "ours" on the disk, "the home's" in the home folder.
struct HomeWithTranscripts : base::testing::LinkedOutput {
  HomeWithTranscripts() {
    write(disk() / "transcript_1.txt", "ours");
    write(home() / "transcript_1.txt", "the home's");
  }
};

TEST(Confine, ExistingPathsMustResolveInsideTheRoot) {
  TempDir tmp;
  const fs::path root = tmp / "data";
  write(root / "output" / "transcript_1.txt", "t");
  write(tmp / "secret.txt", "s");
  write(tmp / "data-other" / "x.txt", "x");
  fs::create_symlink(tmp / "secret.txt", root / "output" / "escape.txt");
  fs::create_directory_symlink(tmp.path(), root / "output" / "up");
  fs::create_symlink(root / "output" / "transcript_1.txt", tmp / "inward.txt");
  const fs::path real_root = fs::canonical(root);
  struct Case {
    fs::path path;
    std::optional<fs::path> result;
  };
  const Case cases[] = {
      {root / "output" / "transcript_1.txt", real_root / "output" / "transcript_1.txt"},
      {root / "output" / ".." / "output" / "transcript_1.txt", real_root / "output" / "transcript_1.txt"},
      {root, real_root},
      {tmp / "inward.txt", real_root / "output" / "transcript_1.txt"},
      {root / ".." / "secret.txt", std::nullopt},
      {root / "output" / "escape.txt", std::nullopt},
      {root / "output" / "up" / "secret.txt", std::nullopt},
      {tmp / "data-other" / "x.txt", std::nullopt},
      {root / "output" / "missing.txt", std::nullopt},
      {"", std::nullopt},
      {"relative.txt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(confine_existing(c.path, root), c.result) << c.path;
}

// Both ways of opening beneath the root agree on what they open and refuse;
// the older one is what a kernel without openat2 gets.
TEST(Confine, OpenBeneathTheRoot) {
  TempDir tmp;
  const fs::path root = tmp / "data";
  write(root / "output" / "transcript_1.txt", "t");
  write(tmp / "secret.txt", "s");
  fs::create_symlink(tmp / "secret.txt", root / "output" / "escape.txt");
  fs::create_symlink("transcript_1.txt", root / "output" / "inward.txt");
  fs::create_directory_symlink(tmp.path(), root / "output" / "up");
  fs::create_directory_symlink(root / "output", tmp / "alias");
  // Links the kernel refuses to follow below a descriptor, though they stay
  // inside: an absolute one, and a final one under O_NOFOLLOW.
  fs::create_symlink(root / "output" / "transcript_1.txt", root / "output" / "absolute-inward.txt");
  fs::create_directory_symlink(root / "output", root / "absolute-output");
  // The root itself reached through a link, and named so.
  fs::create_directory_symlink(root, tmp / "data-link");
  struct Case {
    fs::path path;
    std::optional<std::string> content;  // none: refused with `error`
    int error;
    int flags = O_RDONLY;
    fs::path under = {};  // the root as the caller names it; empty: `root`
  };
  const Case cases[] = {
      {root / "output" / "transcript_1.txt", "t", 0},
      {root / "output" / "inward.txt", "t", 0},
      {tmp / "alias" / "transcript_1.txt", "t", 0},
      {root / "output" / ".." / "output" / "transcript_1.txt", "t", 0},
      {root / "output" / "absolute-inward.txt", "t", 0},
      {root / "absolute-output" / "transcript_1.txt", "t", 0},
      {root / "output" / "inward.txt", "t", 0, O_RDONLY | O_NOFOLLOW},
      {tmp / "data-link" / "output" / "transcript_1.txt", "t", 0, O_RDONLY, tmp / "data-link"},
      {root / "output" / "transcript_1.txt", "t", 0, O_RDONLY, tmp / "data-link"},
      {tmp / "data-link" / "output" / "transcript_1.txt", "t", 0},
      {root / ".." / "secret.txt", std::nullopt, EACCES},
      {root / "output" / "escape.txt", std::nullopt, EACCES},
      {root / "output" / "up" / "secret.txt", std::nullopt, EACCES},
      {tmp / "data-link" / "output" / "up" / "secret.txt", std::nullopt, EACCES, O_RDONLY, tmp / "data-link"},
      {root / "output" / "missing.txt", std::nullopt, ENOENT},
      {"", std::nullopt, ENOENT},
  };
  for (bool openat2 : {true, false}) {
    set_openat2_allowed(openat2);
    for (const auto& c : cases) {
      const auto folder = OpenedRoot::of(c.under.empty() ? root : c.under);
      ASSERT_TRUE(folder);
      auto fd = folder->open(c.path, c.flags);
      if (c.content) {
        ASSERT_TRUE(fd) << c.path << " openat2=" << openat2;
        EXPECT_EQ(*base::fs::read_fd(fd->get()), *c.content) << c.path;
      } else {
        ASSERT_FALSE(fd) << c.path << " openat2=" << openat2;
        EXPECT_EQ(fd.error(), c.error) << c.path << " openat2=" << openat2;
      }
    }
  }
  set_openat2_allowed(true);
}

// Reading beneath the root takes regular files only, and never waits: a
// FIFO inside is refused without a writer, and a folder as a folder; the
// confinement still decides first.
TEST(Confine, OpenRegularBeneathTheRoot) {
  TempDir tmp;
  const fs::path root = tmp / "data";
  write(root / "output" / "transcript_1.txt", "t");
  ASSERT_EQ(::mkfifo((root / "output" / "pipe.txt").c_str(), 0600), 0);
  fs::create_symlink("pipe.txt", root / "output" / "inward-pipe.txt");
  fs::create_symlink("/dev/zero", root / "output" / "zero.txt");
  struct Case {
    fs::path path;
    std::optional<std::string> content;  // none: refused with `error`
    int error;
  };
  const Case cases[] = {
      {root / "output" / "transcript_1.txt", "t", 0},
      {root / "output" / "pipe.txt", std::nullopt, EINVAL},
      {root / "output" / "inward-pipe.txt", std::nullopt, EINVAL},
      {root / "output", std::nullopt, EISDIR},
      {root / "output" / "zero.txt", std::nullopt, EACCES},
      {root / "output" / "missing.txt", std::nullopt, ENOENT},
  };
  for (bool openat2 : {true, false}) {
    set_openat2_allowed(openat2);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path.string() + (openat2 ? " with openat2" : " without openat2"));
      const auto folder = OpenedRoot::of(root);
      ASSERT_TRUE(folder);
      auto fd = folder->open_regular(c.path);
      if (c.content) {
        ASSERT_TRUE(fd);
        EXPECT_EQ(*base::fs::read_fd(fd->get()), *c.content);
      } else {
        ASSERT_FALSE(fd);
        EXPECT_EQ(fd.error(), c.error);
      }
    }
  }
  set_openat2_allowed(true);
}

// The rule for paths into the data, with the output folder moved to another
// disk and linked back: what lies beneath either folder is read, through the
// link or by its own name, and nothing else, whichever way the kernel opens.
TEST(Confine, ThePathsIntoTheDataWithTheOutputFolderLinkedElsewhere) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path moved = tmp / "disk" / "output";
  write(data / "meetings.json", "m");
  write(moved / "transcript_1.txt", "t");
  write(tmp / "secret.txt", "s");
  fs::create_directory_symlink(moved, data / "output");
  fs::create_symlink(tmp / "secret.txt", moved / "escape.txt");
  fs::create_directory_symlink(tmp.path(), moved / "up");
  fs::create_symlink("transcript_1.txt", moved / "inward.txt");
  fs::create_symlink(data / "meetings.json", moved / "to-data.txt");
  ASSERT_EQ(::mkfifo((moved / "pipe.txt").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::optional<std::string> content;  // none: refused with `error`
    int error;
  };
  const Case cases[] = {
      {data / "output" / "transcript_1.txt", "t", 0},
      {moved / "transcript_1.txt", "t", 0},
      {data / "output" / "inward.txt", "t", 0},
      {data / "output" / "to-data.txt", "m", 0},
      {data / "meetings.json", "m", 0},
      {data / "output" / "escape.txt", std::nullopt, EACCES},
      {data / "output" / "up" / "secret.txt", std::nullopt, EACCES},
      {tmp / "secret.txt", std::nullopt, EACCES},
      {data / "output" / "pipe.txt", std::nullopt, EINVAL},
      {data / "output", std::nullopt, EISDIR},
      {data / "output" / "missing.txt", std::nullopt, ENOENT},
  };
  for (bool openat2 : {true, false}) {
    set_openat2_allowed(openat2);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path.string() + (openat2 ? " with openat2" : " without openat2"));
      auto fd = open_regular_in_data(c.path, data);
      if (c.content) {
        ASSERT_TRUE(fd) << fd.error();
        EXPECT_EQ(*base::fs::read_fd(fd->get()), *c.content);
        EXPECT_TRUE(confine_to_data(c.path, data));
      } else {
        ASSERT_FALSE(fd);
        EXPECT_EQ(fd.error(), c.error);
      }
    }
  }
  set_openat2_allowed(true);
  EXPECT_EQ(confine_to_data(data / "output" / "transcript_1.txt", data), fs::canonical(moved / "transcript_1.txt"));
  EXPECT_EQ(confine_to_data(data / "output" / "escape.txt", data), std::nullopt);
  EXPECT_EQ(confine_to_data(tmp / "secret.txt", data), std::nullopt);
  // The data folder alone is not the rule: beneath it, the moved folder is out.
  const auto data_alone = OpenedRoot::of(data);
  ASSERT_TRUE(data_alone);
  EXPECT_FALSE(data_alone->open_regular(data / "output" / "transcript_1.txt"));
}

// An output folder linked to a place that holds much more than recordings
// and minutes is no root of the rule: through it the page could read the
// user's keys, or the program's environment under /proc. The reason is told.
TEST(Confine, AnOutputFolderLinkedToAPlaceHoldingTheDataOrTheHomeIsNoRoot) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path data = home / ".quellon" / "data";
  base::testing::ScopedEnv home_env{"HOME", home.string()};
  write(data / "meetings.json", "m");
  write(home / ".ssh" / "id_ed25519", "KEY");
  write(home / ".quellon" / "settings-beside-the-data.json", "{}");
  write(tmp / "disk" / "output" / "transcript_1.txt", "t");
  write(tmp / "other-home" / "transcript_1.txt", "elsewhere");
  struct Case {
    const char* what;
    std::optional<fs::path> link_to;  // none: a real folder
    const char* refusal;              // a part of the reason; null: taken as a root
    fs::path read;                    // a file below the output folder, through the link (if any)
  };
  const Case cases[] = {
      {"the root of the file system", fs::path("/"), "ルートフォルダ (/)", data / "output" / "proc" / "self" / "environ"},
      {"the home folder itself", home, "ホームフォルダそのもの", data / "output" / ".ssh" / "id_ed25519"},
      {"the home folder spelled with a dot", home / ".", "ホームフォルダそのもの",
       data / "output" / ".ssh" / "id_ed25519"},
      {"a folder that holds the data folder", home / ".quellon", "データフォルダを含むフォルダ",
       data / "output" / "settings-beside-the-data.json"},
      {"the data folder itself", data, "データフォルダを含むフォルダ", {}},
      {"a folder on another disk", tmp / "disk" / "output", nullptr, data / "output" / "transcript_1.txt"},
      {"another user's kind of home, holding nothing of ours", tmp / "other-home", nullptr,
       data / "output" / "transcript_1.txt"},
      {"a link that leads nowhere", tmp / "gone", nullptr, {}},
      {"a real folder", std::nullopt, nullptr, data / "output" / "transcript_1.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data / "output");
    if (c.link_to) {
      fs::create_directory_symlink(*c.link_to, data / "output");
    } else {
      write(data / "output" / "transcript_1.txt", "t");
    }
    const auto opened = open_data_roots(data);
    // Refused, as against a link that merely leads nowhere.
    const auto why = opened.output_error && opened.output_error->error == EACCES
                         ? std::optional<std::string>(opened.output_error->reason)
                         : std::nullopt;
    std::vector<fs::path> roots;
    for (const auto& root : opened.roots) roots.push_back(root.spelled());
    if (c.refusal) {
      ASSERT_TRUE(why);
      EXPECT_THAT(*why, ::testing::HasSubstr(c.refusal));
      EXPECT_EQ(roots, std::vector<fs::path>{data});
      for (bool openat2 : {true, false}) {
        if (c.read.empty()) break;
        set_openat2_allowed(openat2);
        auto fd = open_regular_in_data(c.read, data);
        EXPECT_FALSE(fd) << c.read;
        EXPECT_EQ(confine_to_data(c.read, data), std::nullopt);
      }
      set_openat2_allowed(true);
    } else {
      EXPECT_EQ(why, std::nullopt);
      if (fs::exists(data / "output"))
        EXPECT_EQ(roots, (std::vector<fs::path>{data, data / "output"}));
      else
        EXPECT_EQ(roots, std::vector<fs::path>{data});
      if (fs::exists(c.read)) {
        EXPECT_TRUE(open_regular_in_data(c.read, data));
      }
    }
    // The data folder itself stays readable either way.
    EXPECT_TRUE(open_regular_in_data(data / "meetings.json", data));
  }
}


// A writer names a new file by a path whose folder must be the opened folder
// itself, however that folder is spelled.
TEST(OpenedRoot, EntryNamesAreThoseDirectlyInTheOpenedFolder) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  const fs::path moved = tmp / "disk" / "rec";
  fs::create_directories(data);
  fs::create_directories(moved / "sub");
  fs::create_directory_symlink(moved, data / "output");
  fs::create_directory_symlink(tmp.path(), moved / "up");
  fs::create_directory_symlink(moved, tmp / "alias");
  auto root = open_output_root(data);
  ASSERT_TRUE(root) << root.error().text();
  EXPECT_EQ(root->real(), fs::canonical(moved));
  EXPECT_EQ(root->spelled(), data / "output");
  struct Case {
    fs::path path;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {data / "output" / "transcript_1.txt", "transcript_1.txt"},
      {data / "output" / "." / "transcript_1.txt", "transcript_1.txt"},
      {moved / "transcript_1.txt", "transcript_1.txt"},
      {tmp / "alias" / "transcript_1.txt", "transcript_1.txt"},
      {data / "output" / "sub" / "transcript_1.txt", std::nullopt},
      {data / "output" / "up" / "transcript_1.txt", std::nullopt},
      {data / "output" / ".." / "transcript_1.txt", std::nullopt},
      {data / "output" / "..", std::nullopt},
      {data / "output" / "", std::nullopt},
      {tmp / "transcript_1.txt", std::nullopt},
      {"transcript_1.txt", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(root->entry_name(c.path), c.name) << c.path;
}

// What a command answers when the output folder cannot be used: the reason
// for a link that leads nowhere or is refused, the system's text otherwise.
TEST(OpenedRoot, TheOutputFolderOpensOrSaysWhyNot) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path data = home / ".quellon" / "data";
  base::testing::ScopedEnv home_env{"HOME", home.string()};
  fs::create_directories(data);
  fs::create_directories(tmp / "disk");
  write(tmp / "a-file", "x");
  struct Case {
    const char* what;
    std::optional<fs::path> link_to;  // none: nothing at the name
    const char* reason;               // a part of it; "" for the system's text, null when it opens
    int error;
  };
  const Case cases[] = {
      {"nothing there yet: made", std::nullopt, nullptr, 0},
      {"a link that leads nowhere", tmp / "gone", paths::output_folder_missing_text, ENOENT},
      {"the root of the file system", fs::path("/"), "ルートフォルダ (/)", EACCES},
      {"the home folder", home, "ホームフォルダそのもの", EACCES},
      {"a folder holding the data folder", home / ".quellon", "データフォルダを含むフォルダ", EACCES},
      {"the data folder itself", data, "データフォルダを含むフォルダ", EACCES},
      {"a link to a file", tmp / "a-file", "", ENOTDIR},
      {"another disk", tmp / "disk", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data / "output");
    if (c.link_to) fs::create_directory_symlink(*c.link_to, data / "output");
    auto root = open_output_root(data);
    if (!c.reason) {
      ASSERT_TRUE(root) << root.error().text();
      EXPECT_TRUE(fs::is_directory(data / "output"));
      continue;
    }
    ASSERT_FALSE(root);
    EXPECT_THAT(root.error().reason, ::testing::HasSubstr(c.reason));
    if (*c.reason == '\0') {
      EXPECT_EQ(root.error().reason, "");
    }
    EXPECT_EQ(root.error().error, c.error);
    EXPECT_EQ(root.error().text(), *c.reason ? root.error().reason : base::fs::errno_text(c.error));
  }
}

// A use works beneath what it opened and checked: the link changed
// meanwhile leads it nowhere else, and the next use checks anew.
TEST(OpenedRoot, AUseKeepsTheFolderItChecked) {
  const HomeWithTranscripts place;
  const fs::path home = place.home();
  const fs::path data = place.data();
  auto root = open_output_root(data);
  ASSERT_TRUE(root);
  fs::remove(data / "output");
  fs::create_directory_symlink(home, data / "output");
  auto fd = root->open_regular(data / "output" / "transcript_1.txt");
  ASSERT_TRUE(fd);
  EXPECT_EQ(*base::fs::read_fd(fd->get()), "ours");
  // The folder itself, named as spelled, is the one that was checked.
  auto itself = root->open(data / "output", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(itself);
  struct stat opened {}, disk {};
  ASSERT_EQ(::fstat(itself->get(), &opened), 0);
  ASSERT_EQ(::stat(place.disk().c_str(), &disk), 0);
  EXPECT_EQ(opened.st_ino, disk.st_ino);
  // A name is worked on beneath the folder that was checked.
  const auto name = root->entry_name(data / "output" / "transcript_2.txt");
  ASSERT_EQ(name, "transcript_2.txt");
  base::fs::Fd made(::openat(root->fd(), name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::exists(place.disk() / "transcript_2.txt"));
  EXPECT_FALSE(fs::exists(home / "transcript_2.txt"));
  EXPECT_FALSE(open_output_root(data));
  EXPECT_FALSE(open_regular_in_data(data / "output" / "transcript_1.txt", data));
}

// The rule's roots opened for one use keep the output folder they opened:
// once the link is pointed at the home folder, a path spelled through
// `output` is still found below the folder that was opened, or not found
// there, whichever way the kernel opens; the home folder is never reached.
TEST(OpenedRoot, TheDataRootsKeepTheOutputFolderTheyOpened) {
  const HomeWithTranscripts place;
  const fs::path home = place.home();
  const fs::path data = place.data();
  write(data / "meetings.json", "m");
  write(home / "only_at_home.txt", "the home's");
  const DataRoots rule = open_data_roots(data);
  ASSERT_NE(rule.output(), nullptr);
  EXPECT_EQ(rule.output_error, std::nullopt);
  place.link_output(home);
  struct stat disk {};
  ASSERT_EQ(::stat(place.disk().c_str(), &disk), 0);
  for (bool openat2 : {true, false}) {
    SCOPED_TRACE(openat2 ? "with openat2" : "without openat2");
    set_openat2_allowed(openat2);
    auto ours = rule.open_regular(data / "output" / "transcript_1.txt");
    ASSERT_TRUE(ours) << base::fs::errno_text(ours.error());
    EXPECT_EQ(*base::fs::read_fd(ours->get()), "ours");
    auto itself = rule.open(data / "output", O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(itself) << base::fs::errno_text(itself.error());
    struct stat opened {};
    ASSERT_EQ(::fstat(itself->get(), &opened), 0);
    EXPECT_EQ(opened.st_ino, disk.st_ino);
    auto missing = rule.open_regular(data / "output" / "only_at_home.txt");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);
    auto home_file = rule.open_regular(home / "transcript_1.txt");
    ASSERT_FALSE(home_file);
    EXPECT_EQ(home_file.error(), EACCES);
    EXPECT_TRUE(rule.open_regular(data / "meetings.json"));
  }
  set_openat2_allowed(true);
  // The next use checks anew.
  const DataRoots next = open_data_roots(data);
  EXPECT_EQ(next.output(), nullptr);
  EXPECT_THAT(next.output_reason().value_or(""), ::testing::HasSubstr("ホームフォルダそのもの"));
}

// The link swapped back and forth between a folder of recordings and the
// home folder while the readers read through it: no read ever returns a
// file of the home folder. A count of reads that raced an exchange bounds
// it, not a time.
TEST(OpenedRoot, AReadNeverFollowsALinkSwappedDuringIt) {
  const HomeWithTranscripts place;
  const fs::path data = place.data();
  // Until both kinds of answer were seen, and at least 3000 reads raced an
  // exchange; a read of the home folder ends it at once.
  const auto run = base::testing::while_swapping(
      place,
      [&] {
        auto fd = open_regular_in_data(data / "output" / "transcript_1.txt", data);
        if (!fd) return false;
        const auto text = base::fs::read_fd(fd->get());
        EXPECT_TRUE(text && *text == "ours") << "a read of the home folder";
        return true;
      },
      3000, 1, 500000);
  EXPECT_GT(run.swaps, 0);
  EXPECT_GT(run.used, 0);
  EXPECT_GT(run.refused, 0);
}

}  // namespace
}  // namespace base
