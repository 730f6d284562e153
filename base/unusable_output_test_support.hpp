#pragma once
// The data folder's `output` linked where no command may use it, for the
// tests that a command answers why and leaves everything there as it was:
// the root of the file system, the home folder itself, a folder that holds
// the data folder, and a link that leads nowhere. The home folder is the
// test's own (HOME), beyond the system's temporary folder, which the asset
// scope holds as a whole.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/confine.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/testing.hpp"

namespace base::testing {

enum class UnusableOutput { root, home, holding_data, dangling };

struct UnusableOutputRow {
  const char* what;
  UnusableOutput link;
  const char* reason_part;  // a part of the reason every command answers
};

inline constexpr UnusableOutputRow unusable_outputs[] = {
    {"linked to the root of the file system", UnusableOutput::root, "ルートフォルダ (/)"},
    {"linked to the home folder", UnusableOutput::home, "ホームフォルダそのもの"},
    {"linked to a folder that holds the data folder", UnusableOutput::holding_data, "データフォルダを含むフォルダ"},
    {"a link that leads nowhere", UnusableOutput::dangling, base::paths::output_folder_missing_text},
};

// A home folder of the test's own with the data folder in it, as an
// installed application has it: `<home>/.quellon/data`. HOME and
// QUELLON_DATA_DIR name them while it lives.
class HomeWithData {
 public:
  HomeWithData() {
    std::filesystem::create_directories(data());
    // Settle the data folder's own files before any picture is taken.
    (void)base::paths::data_dir();
  }

  std::filesystem::path home() const { return tmp_->path() / "home"; }
  std::filesystem::path data() const { return home() / ".quellon" / "data"; }
  std::filesystem::path output() const { return data() / base::paths::output_folder_name; }
  // Where a link that leads nowhere points.
  std::filesystem::path gone() const { return tmp_->path() / "gone"; }

  // Links `output` as the row says (whatever was at the name goes).
  void link(UnusableOutput kind) const {
    std::filesystem::remove_all(output());
    std::filesystem::path to;
    switch (kind) {
      case UnusableOutput::root: to = "/"; break;
      case UnusableOutput::home: to = home(); break;
      case UnusableOutput::holding_data: to = home() / ".quellon"; break;
      case UnusableOutput::dangling: to = gone(); break;
    }
    std::filesystem::create_directory_symlink(to, output());
  }
  // A real output folder again.
  void unlink() const {
    std::filesystem::remove_all(output());
    std::filesystem::create_directories(output());
  }

  // What a command answers in place of its own failure for the link now
  // there: the reason the base gives for it.
  std::string reason() const {
    auto root = base::open_output_root(data());
    return root ? std::string() : root.error().reason;
  }

  // Everything a command could have reached through the link, as text to
  // compare before and after: the names directly in `/`, and every entry
  // below the test's folder (kind, size, content of small files) but the
  // data folder's own files, which the program keeps whatever the link.
  std::string outside() const {
    std::string picture;
    for (const auto& entry : std::filesystem::directory_iterator("/")) picture += entry.path().string() + "\n";
    picture += "--\n";
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(tmp_->path(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const auto& path = it->path();
      if (path == data()) {
        it.disable_recursion_pending();
        continue;
      }
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      picture += path.string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size);
      if (S_ISREG(st.st_mode) && st.st_size < 4096) picture += " " + read(path);
      picture += "\n";
    }
    return picture;
  }

 private:
  // Not below the system's temporary folder.
  std::unique_ptr<TempDir> tmp_ = [] {
    ScopedEnv tmpdir{"TMPDIR", "/var/tmp"};
    return std::make_unique<TempDir>();
  }();
  ScopedEnv home_env_{"HOME", home().string()};
  ScopedEnv data_env_{"QUELLON_DATA_DIR", data().string()};
};

}  // namespace base::testing
