#pragma once
// Links planted at the names the data folder's writers use, for the tests
// that nothing is written through one: a file of someone else's with its own
// content and rights, and a name that must never be made; and a FIFO, which
// an open that can block would wait on for a reader that never comes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace base::testing {

enum class Planted {
  link,           // a link to the victim file
  dangling_link,  // a link to a name that does not exist
  hard_link,      // a second name of the victim file
  fifo,           // a FIFO nobody reads
};

struct PlantedLink {
  const char* what;
  Planted planted;
};

inline constexpr PlantedLink planted_links[] = {
    {"a link to another file", Planted::link},
    {"a link to a name that does not exist", Planted::dangling_link},
    {"a second name of another file", Planted::hard_link},
    {"a FIFO", Planted::fifo},
};

inline mode_t mode_bits(const std::filesystem::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// What `path` holds when it is a plain file (through a link too), and a
// note saying it is not otherwise, found without waiting: a FIFO that a
// faulty writer left at a name must fail the test, not hold it on an open or
// a read that no writer will ever end.
inline std::string read_plain(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "(cannot be opened)";
  struct stat st{};
  std::string text;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    text = "(not a plain file)";
  } else {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
  }
  ::close(fd);
  return text;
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
    switch (planted) {
      case Planted::link: std::filesystem::create_symlink(file, at); break;
      case Planted::dangling_link: std::filesystem::create_symlink(missing, at); break;
      case Planted::hard_link: std::filesystem::create_hard_link(file, at); break;
      case Planted::fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at; break;
    }
  }

  // Whether what `plant` put at `at` is still there, as it was.
  bool still_planted(Planted planted, const std::filesystem::path& at) const {
    const auto status = std::filesystem::symlink_status(at);
    switch (planted) {
      case Planted::link:
      case Planted::dangling_link: return std::filesystem::is_symlink(status);
      case Planted::hard_link: {
        std::error_code ec;
        return std::filesystem::is_regular_file(status) && std::filesystem::equivalent(at, file, ec);
      }
      case Planted::fifo: return std::filesystem::is_fifo(status);
    }
    return false;
  }

  // Nothing reached through a link: the file as it was, the name still free.
  void expect_untouched() const {
    EXPECT_EQ(read_plain(file), "keep me");
    EXPECT_EQ(mode_bits(file), 0644u);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(missing)));
  }
};

// `path` is a plain file itself, not a link, with one name and the rights
// `mode` (private to the user unless told).
inline void expect_regular_file_of_its_own(const std::filesystem::path& path, mode_t mode = 0600) {
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
  EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
  EXPECT_EQ(st.st_nlink, 1u) << path;
  EXPECT_EQ(st.st_mode & 0777, mode) << path;
}

}  // namespace base::testing
