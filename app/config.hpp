#pragma once
// The application's fixed configuration: who it is, its one configured
// window, which local folders the UI may load files from, the bundle's
// contents, and the settings handed to the shell's plug-ins. Read once at
// start-up; nothing changes it at run time. Which window may use which shell
// command is the permissions module's table (app/permissions.hpp).
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "shell/shell.hpp"

namespace app::config {

struct Identity {
  std::string product_name;  // also the main window's and the document's title
  std::string version;       // a semantic version
  std::string identifier;
  std::string package_name;
  std::string package_description;
  std::string package_authors;
};
const Identity& identity();

// The main window: the shell's options plus how its title bar looks and what
// closing it does.
struct MainWindow {
  shell::WindowOptions options;
  // The page draws its own title bar (product name and a drag region); the
  // window's buttons are drawn over a transparent bar and its title hidden.
  bool overlay_title_bar = true;
  bool hidden_title = true;
  // A close request hides the window; the application keeps running.
  bool close_hides = true;
};
MainWindow main_window();

// Where the UI is built to (relative to the application's source folder) and
// the development server a development run may load it from instead.
inline constexpr const char* ui_dist_dir = "../dist";
inline constexpr const char* dev_server_url = "http://localhost:5173";

// ---- local files the UI may load ----------------------------------------------

// The scope as configured, in order: "$HOME/.quellon/**", "$HOME/Documents/**",
// "$HOME/Music/**", "$HOME/Desktop/**", "$HOME/Downloads/**", "/tmp/**".
const std::vector<std::string>& asset_scope_patterns();

// The folders these stand for on this system now, as the asset scheme
// enforces them: the data folder and its output folder (unless its link
// must not be used; the scheme takes these two anew at each load) and
// ~/.quellon, the user's XDG documents, music, desktop and downloads folders
// (localised names included), and /tmp.
std::vector<std::filesystem::path> asset_scope_folders();

// ---- bundle --------------------------------------------------------------------

const std::vector<std::string>& bundle_icons();
// Programs installed beside the application executable.
const std::vector<std::string>& external_binaries();

// ---- plug-ins --------------------------------------------------------------------

// The shell plug-ins the application starts, in order.
const std::vector<std::string>& plugins();

inline constexpr const char* deep_link_scheme = "quellon";

// The settings handed to the plug-ins:
// {"deep-link": {"desktop": {"schemes": ["quellon"]}},
//  "updater": {"endpoints": [<update manifest URL>], "pubkey": <public key>}}.
// The updater's values come from the update configuration (environment, else
// the build's defaults).
base::json::Ordered plugin_settings();

}  // namespace app::config
