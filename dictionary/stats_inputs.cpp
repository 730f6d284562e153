#include "dictionary/stats_inputs.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/confine.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"

namespace dictionary {

namespace fs = std::filesystem;

namespace {

bool is_transcript_name(std::string_view entry) {
  const std::string name = base::utf8::lossy(entry);
  return name.size() > 10 && name.starts_with("transcript_") && name.ends_with(".txt");
}

// Calls `fn` with the opened output folder, the name and the metadata of
// every transcript-named file in it whose size is within the bound. The
// folder is opened once for the listing (base::open_output_root); one that
// cannot be used holds no transcripts to count.
template <class F>
void for_each_listed(F&& fn) {
  auto output = base::open_output_root();
  if (!output) return;
  auto listed = base::fs::list_folder(output->fd(), true, is_transcript_name);
  if (!listed) return;
  for (const auto& entry : *listed) {
    if (!entry.stat_ok || static_cast<std::uintmax_t>(entry.st.st_size) > stats_transcript_max_bytes) continue;
    fn(*output, entry.name, entry.st);
  }
}

}  // namespace

std::uintmax_t transcript_bytes_listed() {
  std::uintmax_t total = 0;
  for_each_listed([&](const base::OpenedRoot&, const std::string&, const struct stat& st) {
    total += static_cast<std::uintmax_t>(st.st_size);
  });
  return total;
}

void for_each_transcript(const std::function<void(TranscriptText&)>& fn) {
  TranscriptText file;
  for_each_listed([&](const base::OpenedRoot& output, const std::string& name, const struct stat& st) {
    // Read beneath the folder that was listed; a link in it that leads out
    // is not followed.
    auto opened = output.open_regular(name);
    if (!opened) return;
    auto text = base::fs::read_fd(opened->get());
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
