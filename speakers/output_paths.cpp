#include "speakers/output_paths.hpp"

#include "base/fs.hpp"
#include "store/confine.hpp"
#include "store/paths.hpp"

namespace speakers {

std::optional<std::filesystem::path> confine_to_output(const std::filesystem::path& path) {
  const auto output = store::output_dir();
  if (auto inside = store::confine_existing(path, output)) return inside;
  if (base::fs::exists_no_follow(path)) return std::nullopt;
  return store::confine_new_file(path, output);
}

}  // namespace speakers
