// The real `quellon` program as a child process.
#include <csignal>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "app/test_http.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
using testing::http_request;
using testing::ipc_headers;

std::string quellon() {
  const char* bin = std::getenv("QUELLON_BIN_DIR");
  return std::string(bin ? bin : ".") + "/quellon";
}

base::SpawnOptions child_options(const base::testing::TempDir& dir) {
  base::SpawnOptions o;
  o.env["QUELLON_DATA_DIR"] = (dir / "data").string();
  // Each program its own user folders: launch at login, and the socket that
  // makes a second launch hand over to the first.
  o.env["HOME"] = (dir / "home").string();
  o.env["XDG_CONFIG_HOME"] = (dir / "config").string();
  o.env["XDG_RUNTIME_DIR"] = dir.path().string();
  o.env["QUELLON_DEV_ROOT"] = (dir / "root").string();
  o.env["DISPLAY"] = std::nullopt;
  o.env["WAYLAND_DISPLAY"] = std::nullopt;
  o.out = base::Stdio::pipe;
  o.err = base::Stdio::pipe;
  return o;
}

std::optional<base::json::Ordered> wait_for_info(const std::filesystem::path& file) {
  for (int i = 0; i < 1000; ++i) {
    if (std::filesystem::exists(file)) {
      auto parsed = base::json::parse(base::testing::read(file));
      if (parsed) return *parsed;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

TEST(Program, AnswersOverTheBridgeAndEndsCleanlyOnSigterm) {
  base::testing::TempDir dir;
  auto info_file = dir / "bridge.json";
  auto child = base::spawn({quellon(), "--headless", "--bridge-info", info_file.string()}, child_options(dir));
  ASSERT_TRUE(child.ok()) << child.error();
  auto info = wait_for_info(info_file);
  ASSERT_TRUE(info) << "no bridge info";
  EXPECT_EQ((*info)["pid"], child->pid());
  auto port = (*info)["port"].get<std::uint16_t>();
  auto secret = (*info)["secret"].get<std::string>();
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(std::filesystem::status(info_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto reply = http_request(port, "POST", "/ipc/get_data_dir", ipc_headers(port, secret));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, base::json::dump_compact(base::json::Ordered((dir / "data").string())));

  ASSERT_TRUE(child->kill(SIGTERM));
  auto status = child->wait_for(10s);
  ASSERT_TRUE(status) << "did not end after SIGTERM";
  EXPECT_TRUE(status->success()) << "signal " << status->signal;
}

TEST(Program, WithoutDisplayOrFlagsPrintsTheAddressToOpen) {
  base::testing::TempDir dir;
  auto child = base::spawn({quellon()}, child_options(dir));
  ASSERT_TRUE(child.ok());
  std::string out;
  std::smatch m;
  const std::regex address(R"(http://127\.0\.0\.1:(\d+)/\?window=main#secret=([0-9a-f]{64}))");
  for (int i = 0; i < 1000 && !std::regex_search(out, m, address); ++i) {
    child->read_available(child->stdout_fd(), out);
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::regex_search(out, m, address)) << out;
  auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  auto reply = http_request(port, "POST", "/ipc/get_output_dir", ipc_headers(port, m[2]));
  EXPECT_EQ(reply.status, 200);
  ASSERT_TRUE(child->kill(SIGINT));
  auto status = child->wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(Program, ExitsWith101WhenTheContextCannotBeBuilt) {
  base::testing::TempDir dir;
  std::filesystem::create_directories(dir / "no-ui");
  auto child = base::spawn({quellon(), "--headless", "--ui-dir", (dir / "no-ui").string()}, child_options(dir));
  ASSERT_TRUE(child.ok());
  auto status = child->wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 101);
  std::string err;
  child->read_available(child->stderr_fd(), err);
  EXPECT_NE(err.find("panicked during creation"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST(Program, RefusesUnknownArguments) {
  base::testing::TempDir dir;
  auto child = base::spawn({quellon(), "--no-such-flag"}, child_options(dir));
  ASSERT_TRUE(child.ok());
  auto status = child->wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 2);
}

}  // namespace
}  // namespace app
