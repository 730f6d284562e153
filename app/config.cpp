/*
 * Answers the application's fixed configuration through functions: identity, the main window, the
 * folders the UI may load files from, the bundle's contents and the plug-ins with their settings.
 * The lists are built once, on first call, and shared by reference. main_window,
 * asset_scope_folders and plugin_settings build a new value on each call.
 */
#include "app/config.hpp"

#include "base/confine.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/updater.hpp"

namespace app::config {

namespace fs = std::filesystem;

const Identity& identity() {
  static const Identity id{"Quellon", "0.4.100", "com.quellon.desktop", "quellon", "Quellon - AI Meeting Notes",
                           "tobrenn"};
  return id;
}

// The label must stay "main", because deep-link handling looks the window up by that label to
// raise it. Decorations and resizing are left at the shell's defaults.
MainWindow main_window() {
  MainWindow w;
  auto& o = w.options;
  o.label = "main";
  o.url = "index.html";
  o.title = identity().product_name;
  o.width = 960;
  o.height = 680;
  o.min_width = 760;
  o.min_height = 500;
  return w;
}

// ---- asset scope ------------------------------------------------------------------

const std::vector<std::string>& asset_scope_patterns() {
  static const std::vector<std::string> patterns = {"$HOME/.quellon/**",   "$HOME/Documents/**", "$HOME/Music/**",
                                                    "$HOME/Desktop/**",    "$HOME/Downloads/**", "/tmp/**"};
  return patterns;
}

std::vector<fs::path> asset_scope_folders() {
  const auto scope = shell::default_asset_scope();
  std::vector<fs::path> folders;
  // The data roots come first, then the shell's default folders. Both are resolved again on every
  // call, so the list follows the current data folder.
  for (const auto& root : base::open_data_roots(scope.data_folder).roots) folders.push_back(root.spelled());
  folders.insert(folders.end(), scope.folders.begin(), scope.folders.end());
  return folders;
}

// ---- bundle and plug-ins ------------------------------------------------------------

const std::vector<std::string>& bundle_icons() {
  static const std::vector<std::string> icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                 "icons/icon.icns", "icons/icon.ico"};
  return icons;
}

const std::vector<std::string>& external_binaries() {
  static const std::vector<std::string> binaries = {"audiotap"};
  return binaries;
}

const std::vector<std::string>& plugins() {
  static const std::vector<std::string> list = {"dialog",    "opener",       "process", "updater",
                                                "deep-link", "notification", "autostart"};
  return list;
}

base::json::Ordered plugin_settings() {
  using Json = base::json::Ordered;
  Json settings = Json::object();
  // Ordered JSON keeps insertion order, so "deep-link" is serialised before "updater". The test
  // compares the dump as an exact string and relies on this.
  settings["deep-link"] = {{"desktop", {{"schemes", Json::array({deep_link_scheme})}}}};
  settings["updater"] = Json::object();
  settings["updater"]["endpoints"] = Json::array({shell::updater::manifest_url()});
  settings["updater"]["pubkey"] = shell::updater::public_key();
  return settings;
}

}  // namespace app::config
