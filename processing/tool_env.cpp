/*
 * Answers the project root's scripts subfolder without checking that it exists.
 */
#include "processing/tool_env.hpp"

#include "base/paths.hpp"

namespace processing {

fs::path scripts_dir() { return base::paths::project_root() / "scripts"; }

}  // namespace processing
