#pragma once
// Links planted at the names the data folder's writers use, for the tests
// that nothing is written through one: a file of someone else's with its own
// content and rights, and a name that must never be made.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace base::testing {

enum class Planted {
  link,           // a link to the victim file
  dangling_link,  // a link to a name that does not exist
};

struct PlantedLink {
  const char* what;
  Planted planted;
};

inline constexpr PlantedLink planted_links[] = {
    {"a link to another file", Planted::link},
    {"a link to a name that does not exist", Planted::dangling_link},
};

inline mode_t mode_bits(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// What a planted link leads to: `victim.txt` ("keep me", 0644) and the name
// `never-made.txt`, both in `folder`, which is outside what is written.
struct Victim {
  std::filesystem::path file;
  std::filesystem::path missing;

  explicit Victim(const std::filesystem::path& folder)
      : file(folder / "victim.txt"), missing(folder / "never-made.txt") {
    write(file, "keep me");
    std::filesystem::permissions(file, std::filesystem::perms(0644));
  }

  // A link of the kind `planted` at `at` (its folder made when missing).
  void plant(Planted planted, const std::filesystem::path& at) const {
    std::filesystem::create_directories(at.parent_path());
    std::filesystem::create_symlink(planted == Planted::dangling_link ? missing : file, at);
  }

  // Nothing reached through a link: the file as it was, the name still free.
  void expect_untouched() const {
    EXPECT_EQ(read(file), "keep me");
    EXPECT_EQ(mode_bits(file), 0644u);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(missing)));
  }
};

// `path` is a plain file itself, not a link, with one name, private to the user.
inline void expect_private_regular_file(const std::filesystem::path& path) {
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
  EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
  EXPECT_EQ(st.st_nlink, 1u) << path;
  EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
}

}  // namespace base::testing
