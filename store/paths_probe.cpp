// Prints what the path rules resolve to for the copy of this program that runs,
// so tests can place it inside an installed layout and look from outside.
#include <cstdio>

#include "base/fs.hpp"
#include "store/paths.hpp"

int main() {
  std::printf("%d\n%s\n%s\n", store::is_bundled_app() ? 1 : 0, base::fs::lossy(store::project_root()).c_str(),
              base::fs::lossy(store::data_dir()).c_str());
  return 0;
}
