#pragma once
// Connecting the MCP server program `quellon-mcp` to the Claude Desktop
// assistant: either a desktop-extension bundle that the assistant installs
// when it is opened, or the program's path and a configuration snippet for the
// user to paste. The application never runs the server itself.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace app {

inline constexpr const char* mcp_program_missing =
    "接続用のプログラムが見つかりません。アプリを最新版に更新してください。";
inline constexpr const char* mcp_zip_start_failed = "接続ファイルの作成に失敗しました: ";
inline constexpr const char* mcp_zip_failed = "接続ファイルの作成に失敗しました。もう一度お試しください。";
inline constexpr const char* mcp_assistant_missing =
    "Claude Desktop アプリが見つかりませんでした。"
    "https://claude.ai/download から Claude Desktop をインストールしてから、もう一度お試しください。";

inline constexpr const char* mcp_program_name = "quellon-mcp";
inline constexpr const char* mcp_zip_program = "/usr/bin/zip";
// The program that hands the bundle to the desktop; `QUELLON_OPENER` replaces
// it (tests use a script that records what it was given).
inline constexpr const char* mcp_default_opener = "/usr/bin/xdg-open";

// The answer of `get_mcp_manual_config`.
struct McpSetupInfo {
  std::string binary_path;  // the server program's path as UTF-8 text
  std::string config_json;  // the assistant's configuration entry, pretty-printed
};
// {"binaryPath", "configJson"} in this order.
void to_json(base::json::Ordered& out, const McpSetupInfo& value);

// Where the server program is, first match wins:
// - installed (`executable` sits in the install layout): `mcp/quellon-mcp`
//   in the executable's folder, then `quellon-mcp` in that folder;
// - development run: `quellon-mcp` beside the executable (the build's bin
//   folder), then in `$QUELLON_BIN_DIR`.
// A candidate counts when its metadata can be read. The path is absolute.
std::optional<std::filesystem::path> mcp_binary_path(const std::filesystem::path& executable);
// The same for the running executable.
std::optional<std::filesystem::path> mcp_binary_path();

// The application's icon, a 512 x 512 RGBA PNG image.
std::string_view mcp_icon_png();

// One click: stages the bundle in the data folder's `cache/mcpb`, packs it
// into `cache/Quellon.mcpb` and opens that, so that the assistant installs
// the connector. Answers the bundle's path.
base::Result<std::string> setup_claude_mcp();
// By hand: the server program's path and the assistant's configuration entry.
base::Result<McpSetupInfo> get_mcp_manual_config();

}  // namespace app
