#include "processing/tool_env.hpp"

#include "store/paths.hpp"

namespace processing {

fs::path scripts_dir() { return store::project_root() / "scripts"; }

}  // namespace processing
