#include "app/mcp_connector.hpp"

#include <system_error>
#include <vector>
#include <sys/stat.h>

#include "base/app_location.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"

namespace app {

namespace {

namespace stdfs = std::filesystem;
using base::json::Sorted;

// The bundle is unpacked and run where it is built, so it names this platform.
constexpr const char* bundle_platform = "linux";
// The launcher must stay executable once the assistant unpacks the bundle;
// the other files and folders are private, like the rest of the data folder.
constexpr mode_t launcher_mode = 0755;

// The metadata can be read (links followed).
bool readable(const stdfs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

stdfs::path absolute_or_same(const stdfs::path& path) {
  std::error_code ec;
  auto out = stdfs::absolute(path, ec);
  return ec ? path : out;
}

std::vector<stdfs::path> program_candidates(const stdfs::path& executable) {
  // Never a bare name: an empty executable path must not make the current
  // folder a place programs are taken from.
  if (executable.empty()) return {};
  const auto dir = executable.parent_path();
  if (base::app_location::is_bundled_app(executable)) return {dir / "mcp" / mcp_program_name, dir / mcp_program_name};
  std::vector<stdfs::path> out = {dir / mcp_program_name};
  if (auto bin = base::fs::env("QUELLON_BIN_DIR"); bin && !bin->empty()) out.push_back(stdfs::path(*bin) / mcp_program_name);
  return out;
}

std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string launcher_script(const stdfs::path& program) {
  return "#!/bin/sh\nexec " + single_quoted(base::fs::lossy(program)) + "\n";
}

std::string manifest_json() {
  const Sorted manifest = {
      {"author", {{"name", "Quellon"}}},
      {"compatibility", {{"platforms", Sorted::array({bundle_platform})}}},
      {"description", "Quellon の議事録・タスクを Claude から検索・参照できます"},
      {"display_name", "Quellon 議事録"},
      {"icon", "icon.png"},
      {"manifest_version", "0.3"},
      {"name", "quellon"},
      {"server",
       {{"entry_point", "server/quellon-mcp"},
        {"mcp_config",
         {{"args", Sorted::array()}, {"command", "${__dirname}/server/quellon-mcp"}, {"env", Sorted::object()}}},
        {"type", "binary"}}},
      {"version", "0.1.0"},
  };
  return base::json::dump_pretty(manifest);
}

std::string error_text(const std::error_code& ec) { return base::fs::errno_text(ec.value()); }

// A fresh staging folder: whatever an earlier attempt left is removed first.
base::Status<> stage_bundle(const stdfs::path& program, const stdfs::path& staging) {
  std::error_code ec;
  stdfs::remove_all(staging, ec);  // a failure shows in the steps below
  if (auto r = base::fs::create_dirs(staging / "server"); !r) return r;
  const auto launcher = staging / "server" / mcp_program_name;
  if (auto r = base::fs::write_file(launcher, launcher_script(program), launcher_mode); !r) return r;
  // The umask must not take the execute bits away.
  stdfs::permissions(launcher, static_cast<stdfs::perms>(launcher_mode), stdfs::perm_options::replace, ec);
  if (ec) return base::err(error_text(ec));
  if (auto r = base::fs::write_file(staging / "icon.png", mcp_icon_png()); !r) return r;
  return base::fs::write_file(staging / "manifest.json", manifest_json());
}

base::Status<> pack_bundle(const stdfs::path& staging, const stdfs::path& bundle) {
  std::error_code ec;
  stdfs::remove(bundle, ec);  // zip would add to an old archive; if it stays, zip fails below
  base::SpawnOptions options;
  options.cwd = staging;
  options.out = base::Stdio::null;
  options.err = base::Stdio::null;
  auto zip = base::spawn({mcp_zip_program, "-r", "-X", bundle.string(), "manifest.json", "icon.png", "server"}, options);
  if (!zip) return base::err(std::string(mcp_zip_start_failed) + zip.error());
  if (!zip->wait().success() || !readable(bundle)) return base::err(mcp_zip_failed);
  return base::ok_status();
}

base::Status<> open_bundle(const stdfs::path& bundle) {
  auto opener = base::fs::env("QUELLON_OPENER").value_or("");
  if (opener.empty()) opener = mcp_default_opener;
  base::SpawnOptions options;
  options.for_the_user = true;
  auto child = base::spawn({opener, bundle.string()}, options);
  if (!child) return base::err(child.error());
  // Non-zero: nothing on this desktop takes the bundle's type.
  if (!child->wait().success()) return base::err(mcp_assistant_missing);
  return base::ok_status();
}

}  // namespace

void to_json(base::json::Ordered& out, const McpSetupInfo& value) {
  out = base::json::Ordered::object();
  out["binaryPath"] = value.binary_path;
  out["configJson"] = value.config_json;
}

std::optional<stdfs::path> mcp_binary_path(const stdfs::path& executable) {
  for (const auto& candidate : program_candidates(executable))
    if (readable(candidate)) return absolute_or_same(candidate);
  return std::nullopt;
}

std::optional<stdfs::path> mcp_binary_path() { return mcp_binary_path(base::fs::executable_path()); }

base::Result<std::string> setup_claude_mcp() {
  const auto program = mcp_binary_path();
  if (!program) return base::err(mcp_program_missing);
  // Absolute, because zip runs inside the staging folder.
  const auto cache = absolute_or_same(base::paths::data_dir()) / "cache";
  const auto bundle = cache / "Quellon.mcpb";
  if (auto r = stage_bundle(*program, cache / "mcpb"); !r) return base::err(r.error());
  if (auto r = pack_bundle(cache / "mcpb", bundle); !r) return base::err(r.error());
  if (auto r = open_bundle(bundle); !r) return base::err(r.error());
  return base::fs::lossy(bundle);
}

base::Result<McpSetupInfo> get_mcp_manual_config() {
  const auto program = mcp_binary_path();
  if (!program) return base::err(mcp_program_missing);
  McpSetupInfo info;
  info.binary_path = base::fs::lossy(*program);
  const Sorted config = {{"mcpServers", {{"quellon", {{"args", Sorted::array()}, {"command", info.binary_path}}}}}};
  info.config_json = base::json::dump_pretty(config);
  return info;
}

}  // namespace app
