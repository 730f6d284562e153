#pragma once
// The application context: product identity, the one configured window and
// where the built UI lives. Built once at start-up on a thread of its own.
#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "shell/shell.hpp"

namespace app {

struct AppContext {
  std::string product_name = "Quellon";
  std::string version = "0.4.100";
  std::string identifier = "com.quellon.desktop";
  shell::WindowOptions main_window;
  // The built UI folder; empty when there is none to serve.
  std::filesystem::path ui_dir;
};

// The default UI folder of a development build: <source tree>/ui/dist.
std::filesystem::path default_ui_dir();

// Builds the context. `ui_dir` given explicitly must be a folder holding
// index.html; the default folder may be missing (nothing is served then).
base::Result<AppContext> build_context(const std::optional<std::filesystem::path>& ui_dir);

// Runs build_context on a thread with an 8 MiB stack and waits for it. The
// error is the one line start-up prints before exiting with code 101; when
// the thread cannot be created start-up ends with a fatal error instead.
base::Result<AppContext> build_context_on_own_thread(const std::optional<std::filesystem::path>& ui_dir);

inline constexpr int context_failure_exit_code = 101;

}  // namespace app
