/*
 * Builds the scripts folder path under the project root, without checking it.
 */
#include "store/tool_env.hpp"

#include "base/paths.hpp"

namespace store {

fs::path scripts_dir() { return base::paths::project_root() / "scripts"; }

}  // namespace store
