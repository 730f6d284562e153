/*
 * Fixture plumbing for the server tests. TempDir::write creates parent folders and throws when
 * writing fails. DataFolder writes meetings.json, folders.json and output/ transcripts into its
 * temp folder. parse_json turns a parse failure into an exception.
 */
#include "mcp_server/test_support.hpp"

#include <cstdlib>
#include <stdexcept>

#include "base/fs.hpp"

namespace mcp::testing {

stdfs::path TempDir::write(const std::string& name, std::string_view bytes) const {
  const stdfs::path file = path() / name;
  stdfs::create_directories(file.parent_path());
  if (!base::fs::write_file(file, bytes)) throw std::runtime_error("cannot write " + file.string());
  return file;
}

// dir_ is declared before env_, so the folder exists before QUELLON_DATA_DIR points at it, and the
// environment is restored before the folder is removed.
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
