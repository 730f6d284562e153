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
#include <chrono>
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
// `output` was exchanged, and how many exchanges were made while the uses ran.
struct SwapRun {
  int swaps = 0;
  int used = 0;
  int refused = 0;
};

// The failures the running test has reported so far.
inline int failures_so_far() {
  const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
  int failed = 0;
  for (int i = 0; i < result->total_part_count(); ++i) failed += result->GetTestPartResult(i).failed();
  return failed;
}

// Calls `use` again and again while another thread calls `exchange` again and
// again (true: it changed where the link leads), so that each use may open
// the folder through either place and see it change at any step after. `use`
// says whether it answered as with the good place (true) or refused (false).
//
// The uses begin once the exchanging thread has made its first exchange, and
// a use counts towards `least` and `most` only when an exchange was made
// while it ran: how the machine schedules the two threads changes how long
// the run takes, never what it saw. It runs until both answers were seen
// `enough` times each, an exchange was made during the uses, and at least
// `least` uses raced one; `most` such uses end it whatever was seen. A
// thread starved of exchanges for `limit` (by default as long as a test waits
// on another thread) fails as a hang, not as a verdict on what the uses
// answered. A wrong answer ends the run at once: one report, not thousands.
inline SwapRun while_exchanging(const std::function<bool()>& exchange, const std::function<bool()>& use,
                                int least = 200, int enough = 20, int most = 20000,
                                std::chrono::milliseconds limit = wait_limit) {
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (exchange()) ++swaps;
    }
  });
  SwapRun run;
  const int failed_before = failures_so_far();
  if (!eventually([&] { return swaps > 0; }, limit)) {
    ADD_FAILURE() << "the link was not exchanged once in " << limit.count() << " ms";
  } else {
    const int before = swaps;
    int raced = 0;
    auto last_exchange = std::chrono::steady_clock::now();
    while (failures_so_far() == failed_before) {
      const bool seen = raced >= least && run.used >= enough && run.refused >= enough && swaps > before;
      if (seen || raced >= most) break;
      if (std::chrono::steady_clock::now() - last_exchange > limit) {
        ADD_FAILURE() << "the link was not exchanged in " << limit.count() << " ms while the uses ran";
        break;
      }
      const int at_start = swaps;
      (use() ? run.used : run.refused)++;
      if (swaps != at_start) {
        ++raced;
        last_exchange = std::chrono::steady_clock::now();
      }
    }
    run.swaps = swaps - before;
  }
  stop = true;
  swapper.join();
  return run;
}

// while_exchanging with `output` (a link to the disk folder) exchanged with
// a link to the home folder; `output` leads to the disk folder again after.
inline SwapRun while_swapping(const LinkedOutput& at, const std::function<bool()>& use, int least = 200,
                              int enough = 20, int most = 20000) {
  const std::filesystem::path other = at.data() / "home-link";
  std::filesystem::create_directory_symlink(at.home(), other);
  const SwapRun run = while_exchanging(
      [&] { return ::renameat2(AT_FDCWD, at.output().c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0; }, use,
      least, enough, most);
  std::error_code ec;
  if (std::filesystem::equivalent(at.output(), at.home(), ec)) {
    ::renameat2(AT_FDCWD, at.output().c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
  }
  std::filesystem::remove(other);
  return run;
}

}  // namespace base::testing
