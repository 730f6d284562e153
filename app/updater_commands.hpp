#pragma once
// Registration of the updater's two commands. Header-only so that the command
// table (which owns the dispatcher) includes it without a link cycle.
#include <functional>

#include "app/config.hpp"
#include "app/dispatcher.hpp"
#include "shell/updater.hpp"

namespace app {

// The options each call uses; by default the configured update host and key,
// this version and the running executable, read anew per call.
using UpdaterOptions = std::function<shell::updater::Options()>;

inline UpdaterOptions configured_updater_options() {
  return [] { return shell::updater::default_options(config::identity().version); };
}

// plugin:updater|check -> {version, currentVersion, date, body} or null;
// plugin:updater|download_and_install {version} -> null.
inline void register_updater_commands(Dispatcher& d, UpdaterOptions options = configured_updater_options()) {
  // Both wait on the update host (a download for minutes): on the blocking
  // pool, not among the tasks.
  d.blocking("plugin:updater|check", [options] { return shell::updater::check(options()); });
  d.blocking("plugin:updater|download_and_install",
             [options](std::string version) { return shell::updater::download_and_install(options(), version); },
             arg<std::string>("version"));
}

}  // namespace app
