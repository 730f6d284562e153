#pragma once
// A private world for the tests of the summary, notification and local
// pipeline commands: own home and data folder, every service URL at a
// stand-in, and the processing program chosen per test (the real
// `quellon-cli` or the scriptable fake).
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fs.hpp"
#include "base/testing.hpp"
#include "tests/standins/standin_harness.hpp"

namespace processing::testing {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using base::testing::TempDir;

inline fs::path bin_dir() {
  if (const char* bin = std::getenv("QUELLON_BIN_DIR")) return bin;
  return QUELLON_BIN_DIR;
}
inline fs::path real_cli() { return bin_dir() / "quellon-cli"; }
inline fs::path fake_cli() { return bin_dir() / "fake-quellon-cli"; }

// The argument lists the fake program was started with, in order, as it
// wrote them to `argv_file` (FAKE_QUELLON_CLI_ARGV_FILE).
inline std::vector<std::vector<std::string>> fake_runs_in(const fs::path& argv_file) {
  std::vector<std::vector<std::string>> runs;
  auto text = base::fs::read_file(argv_file);
  if (!text) return runs;
  std::size_t at = 0;
  while (at < text->size()) {
    auto end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    if (end > at) runs.push_back(nlohmann::json::parse(text->substr(at, end - at)).get<std::vector<std::string>>());
    at = end + 1;
  }
  return runs;
}

// Names in `folder` that start with `prefix`.
inline std::vector<std::string> names_starting(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().string().starts_with(prefix)) names.push_back(entry.path().filename().string());
  return names;
}

// The environment the commands under test run in, their scratch files in
// `dir`: every service at `service_url`, the processing program `cli`
// (the fake one notes each start's arguments in `dir/argv.jsonl` and does
// nothing more unless a test says so), polled every 10 ms.
struct CommandEnv {
  CommandEnv(const fs::path& dir, const std::string& service_url, const fs::path& cli)
      : config("XDG_CONFIG_HOME", (dir / "config").string()), root("QUELLON_DEV_ROOT", (dir / "root").string()),
        argv_file("FAKE_QUELLON_CLI_ARGV_FILE", (dir / "argv.jsonl").string()),
        backend("QUELLON_BACKEND_URL", service_url), processing("QUELLON_PROCESSING_URL", service_url),
        cli_binary("QUELLON_TEST_CLI_BINARY", cli.string()) {}

  ScopedEnv config;
  ScopedEnv root;
  ScopedEnv token{"QUELLON_APP_TOKEN", "test-token-0123"};
  ScopedEnv webhook{"SLACK_WEBHOOK_URL", std::nullopt};
  ScopedEnv scale{"QUELLON_TEST_PROCESSING_TIME_SCALE", std::nullopt};
  ScopedEnv limits{"QUELLON_TEST_PROCESSING_LIMIT_SCALE", std::nullopt};
  ScopedEnv poll{"QUELLON_TEST_CLI_POLL_MS", "10"};
  ScopedEnv argv_file;
  ScopedEnv fake_delay{"FAKE_QUELLON_CLI_DELAY_MS", std::nullopt};
  ScopedEnv fake_hang{"FAKE_QUELLON_CLI_HANG", std::nullopt};
  ScopedEnv fake_out{"FAKE_QUELLON_CLI_STDOUT", std::nullopt};
  ScopedEnv fake_err{"FAKE_QUELLON_CLI_STDERR", std::nullopt};
  ScopedEnv fake_file{"FAKE_QUELLON_CLI_WRITE_FILE", std::nullopt};
  ScopedEnv fake_content{"FAKE_QUELLON_CLI_WRITE_CONTENT", std::nullopt};
  ScopedEnv fake_exit{"FAKE_QUELLON_CLI_EXIT", std::nullopt};
  ScopedEnv backend;
  ScopedEnv processing;
  ScopedEnv cli_binary;
};

struct World {
  explicit World(const std::string& service_url, const fs::path& cli = real_cli())
      : commands(dir.path(), service_url, cli) {}

  TempDir dir;
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv data_env{"QUELLON_DATA_DIR", (dir / "data").string()};
  CommandEnv commands;

  fs::path data() const { return dir / "data"; }
  fs::path output() const { return data() / "output"; }

  // The argument lists the fake program was started with, in order.
  std::vector<std::vector<std::string>> fake_runs() const { return fake_runs_in(dir / "argv.jsonl"); }

  // Names in the output folder that start with `prefix`.
  std::vector<std::string> outputs(const std::string& prefix) const { return names_starting(output(), prefix); }
};

}  // namespace processing::testing
