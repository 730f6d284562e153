// A scriptable stand-in for `quellon-cli`, for the failures the real program
// cannot be made to show on demand. Tests select it with
// QUELLON_TEST_CLI_BINARY=<path of this program>. It takes any command line
// and is steered by the environment:
//   FAKE_QUELLON_CLI_ARGV_FILE     append the arguments (argv[1...]) there as
//                                  one JSON array per line
//   FAKE_QUELLON_CLI_EXCHANGE      two paths, one a line: their entries are
//                                  exchanged in one step (a link swapped
//                                  while the program runs), after the
//                                  arguments are recorded
//   FAKE_QUELLON_CLI_DELAY_MS      sleep this long first
//   FAKE_QUELLON_CLI_HANG          "1": wait until killed
//   FAKE_QUELLON_CLI_STDOUT        written to standard output
//   FAKE_QUELLON_CLI_STDERR        written to standard error
//   FAKE_QUELLON_CLI_WRITE_FILE    a file to write (its folder is created),
//   FAKE_QUELLON_CLI_WRITE_CONTENT with this content (default empty);
//                                  without WRITE_FILE nothing is written
//   FAKE_QUELLON_CLI_EXIT          exit status (default 0)
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* file = env("FAKE_QUELLON_CLI_ARGV_FILE")) {
    nlohmann::json args = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::ofstream(file, std::ios::app) << args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                                       << "\n";
  }
  if (const char* pair = env("FAKE_QUELLON_CLI_EXCHANGE")) {
    const std::string both(pair);
    const auto cut = both.find('\n');
    if (cut == std::string::npos) return 70;
    const std::string first = both.substr(0, cut), second = both.substr(cut + 1);
    if (::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) != 0) return 71;
  }
  if (const char* delay = env("FAKE_QUELLON_CLI_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(delay)));
  if (const char* hang = env("FAKE_QUELLON_CLI_HANG"); hang && std::string(hang) == "1")
    for (;;) ::pause();
  if (const char* text = env("FAKE_QUELLON_CLI_STDOUT")) std::cout << text << std::flush;
  if (const char* text = env("FAKE_QUELLON_CLI_STDERR")) std::cerr << text << std::flush;
  if (const char* file = env("FAKE_QUELLON_CLI_WRITE_FILE")) {
    std::filesystem::path path(file);
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    const char* content = std::getenv("FAKE_QUELLON_CLI_WRITE_CONTENT");
    std::ofstream(path, std::ios::binary | std::ios::trunc) << (content ? content : "");
  }
  const char* code = env("FAKE_QUELLON_CLI_EXIT");
  return code ? std::atoi(code) : 0;
}
