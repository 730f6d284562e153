#include "dictionary/stats_inputs.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"

namespace dictionary {

namespace fs = std::filesystem;

namespace {

bool is_transcript_name(const fs::path& path) {
  const std::string name = base::utf8::lossy(path.filename().native());
  return name.size() > 10 && name.starts_with("transcript_") && name.ends_with(".txt");
}

// Calls `fn` with the path and metadata of every transcript-named file of
// the output folder whose size is within the bound.
template <class F>
void for_each_listed(F&& fn) {
  std::error_code ec;
  fs::directory_iterator it(base::paths::output_dir(), ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (!is_transcript_name(path)) continue;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || static_cast<std::uintmax_t>(st.st_size) > stats_transcript_max_bytes) {
      continue;
    }
    fn(path, st);
  }
}

}  // namespace

std::uintmax_t transcript_bytes_listed() {
  std::uintmax_t total = 0;
  for_each_listed([&](const fs::path&, const struct stat& st) { total += static_cast<std::uintmax_t>(st.st_size); });
  return total;
}

void for_each_transcript(const std::function<void(TranscriptText&)>& fn) {
  TranscriptText file;
  for_each_listed([&](const fs::path& path, const struct stat& st) {
    auto text = base::fs::read_file(path);
    if (!text || !base::utf8::is_valid(*text)) return;
    file.text = std::move(*text);
    file.modified = st.st_mtim.tv_sec;
    fn(file);
  });
}

std::optional<std::string> local_month(std::time_t t) {
  struct tm local {};
  if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
  return fmt::format("{:04}-{:02}", local.tm_year + 1900, local.tm_mon + 1);
}

std::optional<base::json::Ordered> read_json_value(const fs::path& path) {
  auto text = base::fs::read_file(path);
  if (!text) return std::nullopt;
  auto value = base::json::parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<base::json::Ordered> read_speaker_profiles() {
  return read_json_value(base::paths::data_dir() / "speaker_profiles.json");
}

}  // namespace dictionary
