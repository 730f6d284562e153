/*
 * Pins the fixed configuration: identity, the main window's options, the bundle lists, the plug-in
 * settings and the asset scope. The checks compare against literal values, so changing one of
 * those values in config.cpp needs the matching change here.
 */
#include "app/config.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/app_location.hpp"
#include "base/testing.hpp"
#include "shell/updater.hpp"

namespace app::config {
namespace {

using base::testing::ScopedEnv;
namespace fs = std::filesystem;

TEST(Config, IdentityAndVersion) {
  const auto& id = identity();
  EXPECT_EQ(id.product_name, "Quellon");
  EXPECT_EQ(id.version, "0.4.100");
  EXPECT_EQ(id.identifier, "com.quellon.desktop");
  EXPECT_EQ(id.package_name, "quellon");
  EXPECT_EQ(id.package_description, "Quellon - AI Meeting Notes");
  EXPECT_EQ(id.package_authors, "tobrenn");
  // Besides matching the literal, the version must be one the updater's parser accepts.
  EXPECT_TRUE(shell::updater::parse_version(id.version));
}

TEST(Config, MainWindow) {
  auto w = main_window();
  EXPECT_EQ(w.options.label, "main");
  EXPECT_EQ(w.options.url, "index.html");
  EXPECT_EQ(w.options.title, "Quellon");
  EXPECT_EQ(w.options.width, 960u);
  EXPECT_EQ(w.options.height, 680u);
  EXPECT_EQ(w.options.min_width, 760u);
  EXPECT_EQ(w.options.min_height, 500u);
  // main_window does not set these, so they check the defaults of the shell's window options.
  EXPECT_TRUE(w.options.decorations);
  EXPECT_TRUE(w.options.resizable);
  EXPECT_TRUE(w.overlay_title_bar);
  EXPECT_TRUE(w.hidden_title);
  EXPECT_TRUE(w.close_hides);
}

TEST(Config, BundleAndPlugins) {
  EXPECT_EQ(bundle_icons(), (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                      "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(external_binaries(), std::vector<std::string>{"audiotap"});
  EXPECT_EQ(plugins(), (std::vector<std::string>{"dialog", "opener", "process", "updater", "deep-link",
                                                 "notification", "autostart"}));
}

TEST(Config, PluginSettingsCarryTheSchemeAndTheUpdateConfiguration) {
  // The updater's manifest URL and public key come from these variables when they are set, so the
  // expected dump does not depend on the build's defaults.
  ScopedEnv url("QUELLON_UPDATE_URL", "https://updates.example.test/update.json");
  ScopedEnv key("QUELLON_UPDATE_PUBKEY", "a2V5");
  // This is an exact string compare, so both key order and compact formatting are part of what is
  // checked.
  EXPECT_EQ(plugin_settings().dump(),
            R"({"deep-link":{"desktop":{"schemes":["quellon"]}},)"
            R"("updater":{"endpoints":["https://updates.example.test/update.json"],"pubkey":"a2V5"}})");
}

TEST(Config, AssetScopeIsTheSixTreesAndTheShellsFoldersForThem) {
  base::testing::TempDir data;
  // Points the data folder at a temporary folder for the test's duration.
  ScopedEnv data_env("QUELLON_DATA_DIR", data.path().string());
  EXPECT_EQ(asset_scope_patterns(), (std::vector<std::string>{"$HOME/.quellon/**", "$HOME/Documents/**",
                                                             "$HOME/Music/**", "$HOME/Desktop/**",
                                                             "$HOME/Downloads/**", "/tmp/**"}));
  // Only two entries are checked, because the other folders are the user's system folders and
  // their names vary by system and locale.
  auto folders = asset_scope_folders();
  EXPECT_NE(std::find(folders.begin(), folders.end(), fs::path("/tmp")), folders.end());
  EXPECT_NE(std::find(folders.begin(), folders.end(), base::app_location::home_dir() / ".quellon"), folders.end());
}

}  // namespace
}  // namespace app::config
