/*
 * Small file helpers for the tests: a temporary folder that removes itself, plus raw readers and
 * writers for float32 data and 16-bit WAV data, all in host byte order.
 */
#pragma once
// Helpers shared by the capture helper's tests.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace audiotap::testing {

// A fresh folder under the temp dir, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the XXXXXX in place and creates the folder, so each TempDir gets a folder
    // of its own.
    std::string tmpl = (std::filesystem::temp_directory_path() / "audiotap-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<float> readFloats(const std::string& path) {
  const auto bytes = readBytes(path);
  // A trailing partial float, left when the size is not a multiple of 4, is dropped.
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

inline void writeFloats(const std::string& path, const std::vector<float>& samples) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 4));
}

// The 16-bit samples after a 44-byte header.
inline std::vector<std::int16_t> wavSamples(const std::string& path) {
  const auto bytes = readBytes(path);
  // A file shorter than a header gives no samples, and a trailing odd byte is dropped.
  if (bytes.size() < 44) return {};
  std::vector<std::int16_t> out((bytes.size() - 44) / 2);
  std::memcpy(out.data(), bytes.data() + 44, out.size() * 2);
  return out;
}

}  // namespace audiotap::testing
