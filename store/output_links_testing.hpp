#pragma once
// Test support for the commands that work in the output folder: a data folder
// in a home folder of its own whose `output` link can be pointed at each
// place the rule never uses (the root of the file system, the home folder,
// a folder holding the data folder, nowhere), a look at everything outside
// the data folder before and after, and a link swapped back and forth while a
// command runs. Header only; linked into test programs alone.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/testing.hpp"

namespace store::testing {

namespace fs = std::filesystem;

inline const std::string output_missing_text = "出力フォルダが見つかりません。";
inline const std::string relink_advice = "録音と議事録のためだけのフォルダにリンクし直してください。";
inline const std::string root_refused_text = "出力フォルダのリンク先がルートフォルダ (/) のため、使えません。" + relink_advice;
inline const std::string home_refused_text = "出力フォルダのリンク先がホームフォルダそのもののため、使えません。" + relink_advice;
inline const std::string holder_refused_text =
    "出力フォルダのリンク先がデータフォルダを含むフォルダのため、使えません。" + relink_advice;

// What the files below `folder` hold (a link by where it leads, a folder by
// its name alone), `skip` and what lies below it left out.
inline std::map<std::string, std::string> tree_of(const fs::path& folder, const fs::path& skip = {}) {
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (!skip.empty() && path == skip) {
      it.disable_recursion_pending();
      continue;
    }
    const auto status = it->symlink_status();
    std::string what;
    if (fs::is_symlink(status)) {
      what = "-> " + fs::read_symlink(path, ec).string();
    } else if (fs::is_regular_file(status)) {
      auto text = base::fs::read_file(path);
      what = text ? *text : "<unreadable>";
    } else {
      what = "<folder>";
    }
    tree[fs::relative(path, folder).string()] = std::move(what);
  }
  return tree;
}

// The names at the top of the file system that the program's writers in the
// output folder would make (a run's files, recordings, temporaries).
inline std::vector<std::string> program_names_in_root() {
  static const char* const prefixes[] = {"transcript_", "summary_", "embeddings_", "speaker_samples_", "line_times_",
                                         "asr_cache_", "suggestions_", "converted_", "upload_", "meeting_",
                                         "_tmp_", "vp_tmp_"};
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it("/", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const char* prefix : prefixes)
      if (name.starts_with(prefix)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A data folder at `<home>/.quellon/data`, HOME and QUELLON_DATA_DIR set to
// them, its `output` linked to a folder on "another disk" (`disk()`), which
// the rule uses.
class LinkedOutput {
 public:
  LinkedOutput() {
    fs::create_directories(data());
    fs::create_directories(disk());
    fs::create_directory_symlink(disk(), output());
  }

  fs::path home() const { return tmp / "home"; }
  fs::path data() const { return home() / ".quellon" / "data"; }
  // The output folder as the program spells it: through the link.
  fs::path output() const { return data() / "output"; }
  fs::path disk() const { return tmp / "disk"; }

  // Points `output` at `target` from now on.
  void link_output(const fs::path& target) const {
    fs::remove(output());
    fs::create_directory_symlink(target, output());
  }

  // A place the rule never uses, and what a command answers instead.
  struct Unusable {
    const char* what;
    fs::path target;
    std::string reason;
  };
  std::vector<Unusable> unusable() const {
    return {{"the root of the file system", "/", root_refused_text},
            {"the home folder itself", home(), home_refused_text},
            {"a folder that holds the data folder", home() / ".quellon", holder_refused_text},
            {"a link that leads nowhere", tmp / "gone", output_missing_text}};
  }

  // Everything outside the data folder that a command could reach through a
  // refused link: the home folder's files (the data folder left out) and the
  // program's names at the top of the file system.
  struct Outside {
    std::map<std::string, std::string> home;
    std::vector<std::string> root;
    bool operator==(const Outside&) const = default;
  };
  Outside outside() const { return {tree_of(home(), data()), program_names_in_root()}; }

  base::testing::TempDir tmp;

 private:
  base::testing::ScopedEnv home_env_{"HOME", (tmp / "home").string()};
  base::testing::ScopedEnv data_env_{"QUELLON_DATA_DIR", (tmp / "home" / ".quellon" / "data").string()};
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
  const fs::path other = at.data() / "home-link";
  fs::create_directory_symlink(at.home(), other);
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
  if (fs::equivalent(at.output(), at.home(), ec)) {
    ::renameat2(AT_FDCWD, at.output().c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
  }
  fs::remove(other);
  return run;
}

}  // namespace store::testing
