/*
 * Finds the outside programs and the model cache a processing child needs, and fills that child's
 * environment. Each program lookup tries, in order, a test hook, the folder beside the running
 * executable (only for an installed application in the tool lookup), then fixed locations, and
 * otherwise gives a fallback. inject_env_from_settings pulls the others together: it writes the
 * search path, the tool paths and the cache folders into the SpawnOptions env map, next to the
 * backend address, the token and the webhook from the settings. Nothing is cached, so each call
 * reads the file system and environment again.
 */
#include "store/child_env.hpp"

#include <system_error>

#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/service_config.hpp"
#include "base/test_hooks.hpp"
#include "store/settings.hpp"

namespace store {

namespace {

// The error_code overload makes an unreadable path count as absent instead of throwing.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Root-owned folders only: a tool found here cannot have been planted by a
// program running as the user.
constexpr const char* system_tool_folders[] = {"/usr/local/bin", "/usr/bin"};

}  // namespace

fs::path python_path() {
  if (!base::paths::is_bundled_app()) {
    const fs::path venv = base::paths::project_root() / "venv" / "bin" / "python3";
    if (path_exists(venv)) return venv;
  }
  // Used in an installed application too, where the project's venv is never looked at.
  return "/usr/bin/false";
}

std::optional<fs::path> cli_binary_path() { return cli_binary_path(base::fs::executable_path()); }

std::optional<fs::path> cli_binary_path(const fs::path& executable) {
  // When the hook gives a path it decides alone: the path if it exists, else none, with no
  // fall-through to the layout.
  if (auto test = base::test_hooks::cli_binary()) {
    if (path_exists(*test)) return fs::path(*test);
    return std::nullopt;
  }
  const fs::path dir = executable.parent_path();
  // Beside the running executable: where the installed layout puts it, and
  // the build's `bin/` in a development run.
  if (!executable.empty() && path_exists(dir / "quellon-cli")) return dir / "quellon-cli";
  // Tried for any run, installed or not, when nothing lies beside the executable.
  const fs::path dev = base::paths::project_root() / "scripts" / "dist" / "quellon-cli" / "quellon-cli";
  if (path_exists(dev)) return dev;
  return std::nullopt;
}

std::string bundled_or_system_tool(const std::string& name) {
  return bundled_or_system_tool(name, base::fs::executable_path());
}

std::string bundled_or_system_tool(const std::string& name, const fs::path& executable) {
  // Unlike the CLI hook, a missing tool here falls through to the normal lookup.
  if (auto tools = base::test_hooks::media_tools()) {
    if (is_regular(fs::path(*tools) / name)) return (fs::path(*tools) / name).string();
  }
  // Only beside an installed application, so a development build's own (user-writable) folder
  // never supplies a tool.
  if (!executable.empty() && base::paths::is_bundled_app(executable)) {
    const fs::path beside = executable.parent_path() / name;
    if (path_exists(beside)) return beside.string();
  }
  for (const char* folder : system_tool_folders)
    if (path_exists(fs::path(folder) / name)) return (fs::path(folder) / name).string();
  // A bare name is left for the child's PATH search to resolve.
  return name;
}

// For example, a development run gives "/usr/local/bin:/usr/bin", and an installed application in
// /x gives "/x:/usr/local/bin:/usr/bin".
std::string child_path_prefix(const fs::path& executable) {
  std::string prefix;
  if (!executable.empty() && base::paths::is_bundled_app(executable)) prefix = executable.parent_path().string() + ":";
  for (const char* folder : system_tool_folders) prefix += std::string(folder) + ":";
  // Drops the trailing colon; the system list is never empty, so there is always one to drop.
  prefix.pop_back();
  return prefix;
}

// Complete means refs/main is a regular file and at least one snapshot subfolder holds a regular
// config.yaml. File-system errors count as incomplete.
bool hf_cache_is_complete(const fs::path& folder) {
  const fs::path model = folder / "hub" / "models--pyannote--speaker-diarization-3.1";
  std::error_code ec;
  if (!fs::is_regular_file(model / "refs" / "main", ec)) return false;
  if (!fs::is_directory(model / "snapshots", ec)) return false;
  for (const auto& entry : fs::directory_iterator(model / "snapshots", ec))
    if (is_regular(entry.path() / "config.yaml")) return true;
  return false;
}

std::optional<fs::path> bundled_hf_cache_dir() {
  if (!base::paths::is_bundled_app()) return std::nullopt;
  const auto cli = cli_binary_path();
  if (!cli || !cli->has_parent_path()) return std::nullopt;
  const fs::path dir = cli->parent_path();
  // The _internal copy is preferred over a pyannote_cache folder directly beside the program.
  for (const fs::path& candidate : {dir / "_internal" / "pyannote_cache", dir / "pyannote_cache"})
    if (path_exists(candidate)) return candidate;
  return std::nullopt;
}

std::optional<fs::path> hf_cache_dir() { return hf_cache_dir(base::paths::data_dir(), bundled_hf_cache_dir()); }

std::optional<fs::path> hf_cache_dir(const fs::path& data_dir, const std::optional<fs::path>& bundled) {
  // The cache sits beside the data folder, for example /h/app/data gives /h/app/pyannote_cache. A
  // data folder with no parent falls back to a folder under $HOME, or to a relative one when HOME
  // is unset.
  fs::path base = data_dir.has_parent_path() ? data_dir.parent_path() : fs::path();
  if (base.empty()) {
    auto home = base::fs::env("HOME");
    base = home ? fs::path(*home) / ".quellon" : fs::path(".quellon");
  }
  const fs::path cache = base / "pyannote_cache";
  if (hf_cache_is_complete(cache)) return cache;
  if (bundled && hf_cache_is_complete(*bundled)) {
    (void)base::paths::copy_dir_recursive_simple(*bundled, cache);
    if (hf_cache_is_complete(cache)) return cache;
    return bundled;
  }
  return std::nullopt;
}

void inject_env_from_settings(base::SpawnOptions& command) {
  // Processing children call the backend: the one kind of child that gets
  // the token and the webhook.
  command.pass_secrets = true;
  auto& env = command.env;
  // The data folder as this program reads it (made absolute), since the
  // child starts in another folder.
  if (base::fs::env("QUELLON_DATA_DIR")) env["QUELLON_DATA_DIR"] = base::paths::data_dir().string();
  if (auto dev = base::fs::env("QUELLON_DEV_ROOT"); dev && !dev->empty())
    env["QUELLON_DEV_ROOT"] = base::app_location::development_root().string();
  env["QUELLON_BACKEND_URL"] = base::service_config::backend_url();
  env["QUELLON_APP_TOKEN"] = base::service_config::app_token();
  if (auto settings = store::load_settings(); settings && !settings->slack_webhook_url.empty())
    env["SLACK_WEBHOOK_URL"] = settings->slack_webhook_url;
  env["PATH"] = child_path_prefix(base::fs::executable_path()) + ":" + base::fs::env("PATH").value_or("");
  env["QUELLON_FFMPEG"] = bundled_or_system_tool("ffmpeg");
  env["QUELLON_FFPROBE"] = bundled_or_system_tool("ffprobe");
  const fs::path mpl = base::paths::data_dir() / "cache" / "matplotlib";
  (void)base::fs::create_dirs(mpl);
  env["MPLCONFIGDIR"] = mpl.string();
  env["MPLBACKEND"] = "Agg";
  env["HF_HUB_OFFLINE"] = "1";
  env["HF_DATASETS_OFFLINE"] = "1";
  env["TRANSFORMERS_OFFLINE"] = "1";
  env["HF_HUB_DISABLE_TELEMETRY"] = "1";
  // With no complete cache, none of the four cache variables is set.
  if (auto cache = hf_cache_dir()) {
    env["HF_HOME"] = cache->string();
    const std::string hub = (*cache / "hub").string();
    env["HUGGINGFACE_HUB_CACHE"] = hub;
    env["HF_HUB_CACHE"] = hub;
    env["PYANNOTE_CACHE"] = hub;
  }
}

std::string incomplete_install_message() {
  return std::string("アプリのインストールが不完全です（quellon-cli が見つかりません）。\n最新版を ") + download_site +
         " から再インストールしてください。";
}

}  // namespace store
