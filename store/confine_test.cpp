/*
 * Table tests of both checks in a fresh temporary tree, with links that lead out of, into and
 * around the allowed folder. Expected paths are written in the canonical form of the root, since
 * that is the form both functions return.
 */
#include "store/confine.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace store {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using base::testing::write;

TEST(Confine, ExistingPathsMustResolveInsideTheRoot) {
  TempDir tmp;
  const fs::path root = tmp / "data";
  write(root / "output" / "transcript_1.txt", "t");
  write(tmp / "secret.txt", "s");
  write(tmp / "data-other" / "x.txt", "x");
  // escape.txt is a link inside the root that leads out, up is a link inside the root to the
  // folder above it, and inward.txt is a link outside that leads back in; only the resolved target
  // decides, so only the last is accepted.
  fs::create_symlink(tmp / "secret.txt", root / "output" / "escape.txt");
  fs::create_directory_symlink(tmp.path(), root / "output" / "up");
  fs::create_symlink(root / "output" / "transcript_1.txt", tmp / "inward.txt");
  const fs::path real_root = fs::canonical(root);
  struct Case {
    fs::path path;
    std::optional<fs::path> result;
  };
  // A ".." inside the path is fine while the result stays in the root; an empty path, a missing
  // file and a relative name that does not resolve are all refused.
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

TEST(Confine, NewFilesMustSitDirectlyInTheFolder) {
  TempDir tmp;
  const fs::path out = tmp / "data" / "output";
  fs::create_directories(out / "sub");
  // up leaves the folder through a link, while alias reaches it from outside and is accepted,
  // because only the resolved parent counts.
  fs::create_directory_symlink(tmp.path(), out / "up");
  fs::create_directory_symlink(out, tmp / "alias");
  const fs::path real_out = fs::canonical(out);
  struct Case {
    fs::path path;
    std::optional<fs::path> result;
  };
  // out / "" ends in a separator and has no file name, out / ".." is caught by the name check, and
  // a bare name resolves its parent as the current directory, which is not out.
  const Case cases[] = {
      {out / "transcript_1.txt", real_out / "transcript_1.txt"},
      {tmp / "alias" / "transcript_1.txt", real_out / "transcript_1.txt"},
      {out / "sub" / "transcript_1.txt", std::nullopt},
      {out / "up" / "transcript_1.txt", std::nullopt},
      {out / ".." / "transcript_1.txt", std::nullopt},
      {out / "missing" / "transcript_1.txt", std::nullopt},
      {out / "..", std::nullopt},
      {out / "", std::nullopt},
      {"transcript_1.txt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(confine_new_file(c.path, out), c.result) << c.path;
}

}  // namespace
}  // namespace store
