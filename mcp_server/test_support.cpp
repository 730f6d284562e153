#include "mcp_server/test_support.hpp"

#include <cstdlib>
#include <stdexcept>

#include "base/fs.hpp"

namespace mcp::testing {

TempDir::TempDir() {
  std::string pattern = (stdfs::temp_directory_path() / "quellon-mcp-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  stdfs::remove_all(path_, ec);
}

stdfs::path TempDir::write(const std::string& name, std::string_view bytes) const {
  const stdfs::path file = path_ / name;
  stdfs::create_directories(file.parent_path());
  if (!base::fs::write_file(file, bytes)) throw std::runtime_error("cannot write " + file.string());
  return file;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

DataFolder::DataFolder() : env_("QUELLON_DATA_DIR", dir_.path().string()) {}

void DataFolder::meetings(const base::json::Ordered& records) const { meetings_text(records.dump()); }

void DataFolder::meetings_text(std::string_view text) const { dir_.write("meetings.json", text); }

void DataFolder::folders(const base::json::Ordered& records) const { dir_.write("folders.json", records.dump()); }

std::string DataFolder::transcript(const std::string& name, std::string_view text) const {
  return dir_.write("output/" + name, text).string();
}

base::json::Ordered parse_json(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed) throw std::runtime_error("not JSON: " + parsed.error());
  return *parsed;
}

}  // namespace mcp::testing
