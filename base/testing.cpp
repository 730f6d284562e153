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

namespace {

// A few bytes of `text` around `at`, quoted, control characters escaped, and
// cut only between characters of UTF-8.
std::string excerpt(std::string_view text, std::size_t at) {
  constexpr std::size_t around = 24;
  const auto continuation = [&](std::size_t i) {
    return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  std::size_t begin = at > around ? at - around : 0;
  while (begin > 0 && continuation(begin)) --begin;
  std::size_t end = std::min(text.size(), at + around);
  while (continuation(end)) ++end;
  std::string out = begin > 0 ? "…\"" : "\"";
  for (std::size_t i = begin; i < end; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += end < text.size() ? "\"…" : "\" (end)";
  return out;
}

}  // namespace

std::string text_difference(std::string_view actual, std::string_view expected) {
  const std::size_t common = std::min(actual.size(), expected.size());
  const std::size_t at = static_cast<std::size_t>(
      std::mismatch(actual.begin(), actual.begin() + static_cast<std::ptrdiff_t>(common), expected.begin()).first -
      actual.begin());
  if (at == common && actual.size() == expected.size()) return {};
  return "they differ first at byte " + std::to_string(at) + " (" + std::to_string(actual.size()) + " bytes, expected " +
         std::to_string(expected.size()) + ")\n  actual:   " + excerpt(actual, at) + "\n  expected: " +
         excerpt(expected, at);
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
