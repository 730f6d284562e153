// Prints what the path rules resolve to for the copy of this program that runs,
// so tests can place it inside an installed layout and look from outside.
#include <cstdio>

#include "base/fs.hpp"
#include "base/paths.hpp"

int main() {
  std::printf("%d\n%s\n%s\n", base::paths::is_bundled_app() ? 1 : 0, base::fs::lossy(base::paths::project_root()).c_str(),
              base::fs::lossy(base::paths::data_dir()).c_str());
  return 0;
}
