#pragma once
// Test support shared by the suites: private temporary folders and scoped
// environment changes. Linked only into test programs.
#include <filesystem>
#include <optional>
#include <string>

namespace base::testing {

// A fresh folder under the system temp folder, removed with its contents
// when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt unsets) an environment variable, restoring the old
// value at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Writes a file (creating its folder), for fixtures.
void write(const std::filesystem::path& path, const std::string& content);
std::string read(const std::filesystem::path& path);

}  // namespace base::testing
