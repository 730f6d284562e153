#pragma once
// Test support for the commands that work in the output folder: a data folder
// in a home folder of the test's own whose `output` link can be pointed at
// each place no command may use (the root of the file system, the home
// folder itself, a folder that holds the data folder, nowhere), with what a
// command answers instead written out; a picture of everything outside the
// data folder, compared before and after; and a link swapped back and forth
// while a command runs. The test's folders lie beyond the system's temporary
// folder, which the asset scope holds as a whole. Header only; linked into
// test programs alone.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/testing.hpp"

namespace base::testing {

inline const std::string output_missing_text = "出力フォルダが見つかりません。";
inline const std::string relink_advice = "録音と議事録のためだけのフォルダにリンクし直してください。";
inline const std::string root_refused_text = "出力フォルダのリンク先がルートフォルダ (/) のため、使えません。" + relink_advice;
inline const std::string home_refused_text = "出力フォルダのリンク先がホームフォルダそのもののため、使えません。" + relink_advice;
inline const std::string holder_refused_text =
    "出力フォルダのリンク先がデータフォルダを含むフォルダのため、使えません。" + relink_advice;

// The places an `output` link may lead that no command uses.
enum class UnusableOutput { root, home, holding_data, dangling };

// A home folder of the test's own with the data folder in it, as an
// installed application has it: `<home>/.quellon/data`. HOME and
// QUELLON_DATA_DIR name them while it lives. `output` is left to the test.
class HomeWithData {
 public:
  HomeWithData() {
    std::filesystem::create_directories(data());
    // Settle the data folder's own files before any picture is taken.
    (void)base::paths::data_dir();
    beyond_system_temp_.reset();
  }

  std::filesystem::path home() const { return tmp / "home"; }
  std::filesystem::path data() const { return home() / ".quellon" / "data"; }
  // The output folder as the program spells it: through the link, if any.
  std::filesystem::path output() const { return data() / base::paths::output_folder_name; }
  // Where a link that leads nowhere points.
  std::filesystem::path gone() const { return tmp / "gone"; }

  // Points `output` at `target` from now on (whatever was at the name goes).
  void link_output(const std::filesystem::path& target) const {
    std::filesystem::remove_all(output());
    std::filesystem::create_directory_symlink(target, output());
  }

  // A place no command uses, and what a command answers instead.
  struct Unusable {
    const char* what;
    UnusableOutput kind;
    std::filesystem::path target;
    std::string reason;
  };
  std::vector<Unusable> unusable() const {
    return {{"the root of the file system", UnusableOutput::root, "/", root_refused_text},
            {"the home folder itself", UnusableOutput::home, home(), home_refused_text},
            {"a folder that holds the data folder", UnusableOutput::holding_data, home() / ".quellon",
             holder_refused_text},
            {"a link that leads nowhere", UnusableOutput::dangling, gone(), output_missing_text}};
  }

  // Everything a command could reach through a refused link, as text to
  // compare before and after (EXPECT_SAME_TEXT): the names directly in `/`,
  // and every entry below the home folder and where a link that leads
  // nowhere points (kind and rights, size, a file's content, a link's
  // target), but the data folder's own files, which the program keeps
  // whatever the link.
  std::string outside() const {
    std::string picture;
    for (const auto& entry : std::filesystem::directory_iterator("/")) picture += entry.path().string() + "\n";
    picture += "--\n";
    picture_below(home(), picture);
    picture_below(gone(), picture);
    return picture;
  }

 private:
  // Appends `path` (unless it is nothing) and, for a folder, every entry below it.
  void picture_below(const std::filesystem::path& path, std::string& picture) const {
    if (path == data()) return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    picture += path.string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size);
    std::error_code ec;
    if (S_ISLNK(st.st_mode)) picture += " -> " + std::filesystem::read_symlink(path, ec).string();
    if (S_ISREG(st.st_mode)) {
      auto text = base::fs::read_file(path);
      picture += " " + (text ? *text : std::string("<unreadable>"));
    }
    picture += "\n";
    if (!S_ISDIR(st.st_mode)) return;
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path());
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) picture_below(entry, picture);
  }

  // Not below the system's temporary folder: set while `tmp` is made.
  std::optional<ScopedEnv> beyond_system_temp_{std::in_place, "TMPDIR", "/var/tmp"};

 public:
  TempDir tmp;

 private:
  ScopedEnv home_env_{"HOME", home().string()};
  ScopedEnv data_env_{"QUELLON_DATA_DIR", data().string()};
};

// The same with `output` linked to a folder on "another disk" (`disk()`),
// which the rule uses.
class LinkedOutput : public HomeWithData {
 public:
  LinkedOutput() {
    std::filesystem::create_directories(disk());
    std::filesystem::create_directory_symlink(disk(), output());
  }
  std::filesystem::path disk() const { return tmp / "disk"; }
};

// How often a use answered as with the disk folder, or refused, while
// `output` was swapped between the disk folder and the home folder.
struct SwapRun {
  int swaps = 0;
  int used = 0;
  int refused = 0;
};

// Calls `use` again and again while another thread exchanges `output` (a
// link to the disk folder) with a link to the home folder, so that each use
// may open the folder through either and see it change at any step after.
// `use` says whether it answered as with the disk folder (true) or refused
// (false). It runs until both answers were seen `enough` times each, and at
// least `least` times, at most `most`: a count of uses bounds it, not a time.
inline SwapRun while_swapping(const LinkedOutput& at, const std::function<bool()>& use, int least = 200,
                              int enough = 20, int most = 20000) {
  const std::filesystem::path other = at.data() / "home-link";
  std::filesystem::create_directory_symlink(at.home(), other);
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, at.output().c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  SwapRun run;
  // A wrong answer ends the run at once: one report, not thousands.
  for (int i = 0; i < most && (i < least || run.used < enough || run.refused < enough) &&
                  !::testing::Test::HasFailure();
       ++i) {
    (use() ? run.used : run.refused)++;
  }
  stop = true;
  swapper.join();
  run.swaps = swaps;
  // Back as it was: `output` leads to the disk folder.
  std::error_code ec;
  if (std::filesystem::equivalent(at.output(), at.home(), ec)) {
    ::renameat2(AT_FDCWD, at.output().c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
  }
  std::filesystem::remove(other);
  return run;
}

}  // namespace base::testing
