#include "base/testing.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace base::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quellon-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds interval) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(interval);
  }
  return true;
}

std::chrono::milliseconds prompt_limit(std::chrono::nanoseconds beside, std::chrono::milliseconds ceiling) {
  constexpr int times = 20;
  const auto scaled = std::max<std::chrono::milliseconds>(prompt_floor,
                                                          std::chrono::ceil<std::chrono::milliseconds>(beside * times));
  return std::min(scaled, ceiling);
}

std::optional<XvfbServer> start_xvfb(const std::vector<std::string>& options, int parent_death_signal,
                                     std::chrono::milliseconds limit) {
  std::vector<std::string> argv = {"Xvfb", "-displayfd", "1", "-nolisten", "tcp"};
  argv.insert(argv.end(), options.begin(), options.end());
  base::SpawnOptions o;
  o.out = base::Stdio::pipe;
  o.err = base::Stdio::null;
  o.parent_death_signal = parent_death_signal;
  auto child = base::spawn(argv, o);
  if (!child) return std::nullopt;
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The server may close the pipe right after writing the number.
    const bool open = child->read_available(child->stdout_fd(), number);
    if (number.find('\n') != std::string::npos) break;
    if (!open || child->try_wait() || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return XvfbServer{std::move(*child), ":" + number.substr(0, number.find('\n'))};
}

bool child_named(const std::string& name) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (std::string pid; children >> pid;) {
      std::ifstream comm("/proc/" + pid + "/comm");
      std::string program;
      if (std::getline(comm, program) && program == name) return true;
    }
  }
  return false;
}

bool test_env_required() {
  const char* value = std::getenv("QUELLON_REQUIRE_TEST_ENV");
  return value != nullptr && std::string(value) == "1";
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

void write(const std::filesystem::path& path, const std::string& content) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace base::testing
