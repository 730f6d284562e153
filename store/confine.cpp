/*
 * Resolves both the given path and the allowed folder with fs::canonical, which follows every link
 * and removes "." and "..", then compares the two: an existing path may lie anywhere at or below
 * the root, while a new file's parent must equal the folder exactly. A path that cannot be
 * resolved, a missing one included, is refused.
 */
#include "store/confine.hpp"

#include <system_error>

namespace store {

namespace fs = std::filesystem;

namespace {

// True when `inner` equals `root` or continues it component by component
// (both resolved, so neither holds ".", ".." or a trailing separator).
bool starts_with(const fs::path& inner, const fs::path& root) {
  // Compared component by component, so a root named data does not admit data-other although the
  // texts share a prefix.
  auto i = inner.begin();
  for (const auto& part : root) {
    if (i == inner.end() || *i != part) return false;
    ++i;
  }
  return true;
}

std::optional<fs::path> resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

}  // namespace

std::optional<fs::path> confine_existing(const fs::path& path, const fs::path& root) {
  if (path.empty()) return std::nullopt;
  auto target = resolved(path);
  auto base = resolved(root);
  if (!target || !base || !starts_with(*target, *base)) return std::nullopt;
  return target;
}

std::optional<fs::path> confine_new_file(const fs::path& path, const fs::path& folder) {
  if (path.empty() || !path.has_filename()) return std::nullopt;
  const fs::path name = path.filename();
  if (name == "." || name == "..") return std::nullopt;
  const fs::path parent = path.parent_path();
  auto where = resolved(parent.empty() ? fs::path(".") : parent);
  auto base = resolved(folder);
  if (!where || !base || *where != *base) return std::nullopt;
  return *base / name;
}

}  // namespace store
