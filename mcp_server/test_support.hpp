#pragma once
// Shared helpers of the server's tests: private temp folders, data folders
// filled with fixture files, and environment changes undone at scope end.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/testing.hpp"

namespace mcp::testing {

namespace stdfs = std::filesystem;

// A private temp folder (removed at scope end) that also writes fixture files.
class TempDir : public base::testing::TempDir {
 public:
  // Writes `bytes` to the file `name` inside the folder (parents created).
  stdfs::path write(const std::string& name, std::string_view bytes) const;
};

using base::testing::ScopedEnv;

// A data folder in a temp dir, made the server's data folder for its life.
class DataFolder {
 public:
  DataFolder();
  const stdfs::path& path() const { return dir_.path(); }
  void meetings(const base::json::Ordered& records) const;
  void meetings_text(std::string_view text) const;
  void folders(const base::json::Ordered& records) const;
  // Writes a transcript file and returns its absolute path.
  std::string transcript(const std::string& name, std::string_view text) const;

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// The text of a tool's outcome parsed back, for checks on its members.
base::json::Ordered parse_json(std::string_view text);

}  // namespace mcp::testing
