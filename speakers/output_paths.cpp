#include "speakers/output_paths.hpp"

#include "base/confine.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"

namespace speakers {

std::optional<std::filesystem::path> confine_to_output(const std::filesystem::path& path) {
  const auto output = base::paths::output_dir();
  if (auto inside = base::confine_existing(path, output)) return inside;
  if (base::fs::exists_no_follow(path)) return std::nullopt;
  return base::confine_new_file(path, output);
}

base::Result<std::string> read_in_output(const std::filesystem::path& path) {
  auto opened = base::open_regular_beneath(path, base::paths::output_dir());
  if (!opened) return base::err(base::fs::errno_text(opened.error()));
  return base::fs::read_fd(opened->get());
}

}  // namespace speakers
