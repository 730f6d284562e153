/*
 * Loads a named JSON file from tests/fixtures under the build-defined source directory. Throws
 * runtime_error, naming the path, when the file is absent or fails to parse.
 */
#include "base/shared_fixtures.hpp"

#include <filesystem>
#include <stdexcept>
#include <utility>

#include "base/testing.hpp"

namespace base::testing {

base::json::Ordered shared_fixture(const std::string& name) {
  const auto path = std::filesystem::path(QUELLON_SOURCE_DIR) / "tests" / "fixtures" / name;
  if (!std::filesystem::is_regular_file(path)) throw std::runtime_error("no fixture " + path.string());
  auto parsed = base::json::parse(read(path));
  if (!parsed) throw std::runtime_error(path.string() + ": " + parsed.error());
  return std::move(*parsed);
}

}  // namespace base::testing
