#include "processing/tool_env.hpp"

#include <system_error>

#include "base/fs.hpp"
#include "store/paths.hpp"

namespace processing {

fs::path scripts_dir() { return scripts_dir(base::fs::executable_path()); }

fs::path scripts_dir(const fs::path& executable) {
  if (store::is_bundled_app(executable)) {
    // The bundler keeps the scripts' place relative to the project, which
    // leaves them two `_up_` levels below the resources.
    const fs::path bundled = executable.parent_path().parent_path() / "Resources" / "_up_" / "_up_" / "scripts";
    std::error_code ec;
    if (fs::exists(bundled, ec)) return bundled;
  }
  return store::project_root() / "scripts";
}

}  // namespace processing
