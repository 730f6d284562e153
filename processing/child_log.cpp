/*
 * Keeps what a processing child printed. persist_subprocess_log writes the whole output to a
 * stamped file in the private logs folder, copies it to process_debug.log and prunes older logs.
 * extract_useful_error cuts stderr down to the lines worth showing the user. Both run the text
 * through store::redact_known_secrets before it is written or cut. The helpers in the unnamed
 * namespace make the stamp, prune the folder, filter noise and join lines.
 */
#include "processing/child_log.hpp"

#include <algorithm>
#include <ctime>
#include <deque>
#include <system_error>
#include <vector>

#include "base/clock.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "store/private_log.hpp"
#include "store/secrets.hpp"

namespace processing {

namespace {

// Limits used below: process logs kept in the folder, non-noise error lines kept, raw lines used
// when nothing useful is left, and bytes of error text.
constexpr std::size_t kept_logs = 20;
constexpr std::size_t kept_lines = 25;
constexpr std::size_t raw_fallback_lines = 15;
constexpr std::size_t max_error_bytes = 1500;

// The stamp is fixed-width and counts down to the second, so two logs written within the same
// second get the same name.
std::string local_stamp() {
  const std::time_t now = std::chrono::system_clock::to_time_t(base::clock().now());
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d_%H%M%S", &tm);
  return buffer;
}

// Only entries whose name starts with "process_" count, so other files in the folder are never
// removed. Fixed-width stamps sort like the times they name, so sorting by filename puts the
// oldest first. A failed listing removes nothing.
void keep_newest_logs(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().string().starts_with("process_")) logs.push_back(entry.path());
  if (ec || logs.size() <= kept_logs) return;
  std::sort(logs.begin(), logs.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  // Written as i + kept_logs < size so no unsigned subtraction happens. With 23 logs, i runs 0..2
  // and the three oldest go.
  for (std::size_t i = 0; i + kept_logs < logs.size(); ++i) fs::remove(logs[i], ec);
}

// Warning noise of the Python libraries the processing scripts use.
constexpr std::string_view noise[] = {
    "UserWarning",         "DeprecationWarning",
    "NotOpenSSLWarning",   "FutureWarning",
    "warnings.warn(",      "torchaudio._backend",
    "Matplotlib is building the font cache", "OMP: Info",
    "torch.distributed",   "Some weights of",
    "torchaudio into a maintenance phase",   "It will be removed",
    "Please see https://"};

// A line is noise when it is blank, holds any marker anywhere in it, or is an indented source line
// of the kind a warning prints.
bool is_noise(std::string_view line) {
  if (base::text::trim_white_space(line).empty()) return true;
  for (std::string_view n : noise)
    if (line.find(n) != std::string_view::npos) return true;
  // The source lines a warning prints under itself, indented.
  if (line.starts_with("  ")) {
    std::string_view rest = line;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    // Only indented lines are checked here, so "return x" at column 0 is kept. "  returned" is
    // also kept, because it does not start with "return " followed by a space.
    if (rest.starts_with("return ") || rest.starts_with("info = ") || rest.starts_with("warnings.")) return true;
  }
  return false;
}

// Joined with no trailing newline, so a single line comes back unchanged.
std::string join(const std::deque<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::optional<fs::path> persist_subprocess_log(std::string_view audio, std::string_view header,
                                               std::string_view exit, std::string_view out,
                                               std::string_view err) {
  const fs::path data = base::paths::data_dir();
  const fs::path folder = data / "logs";
  // The folder and the files are opened as the diagnostic log's are: never
  // through a link.
  auto logs = store::open_private_folder(data, "logs");
  if (!logs) return std::nullopt;
  // The log's name is built from the local stamp of the injected clock.
  const std::string name = "process_" + local_stamp() + ".log";
  const fs::path log = folder / name;
  std::string text = "audio: ";
  text.append(audio).append("\n\n").append(header).append("exit: ").append(exit).append("\n\n");
  text.append("--- stdout ---\n").append(out).append("\n--- stderr ---\n").append(err);
  // Redacted before anything is written, so neither the numbered log nor its copy holds a known
  // secret in full.
  text = store::redact_known_secrets(std::move(text));
  const base::fs::Fd file = store::open_private_log_at(logs->get(), folder, name, store::LogWrite::replace);
  if (!file || !base::fs::write_fd(file.get(), text)) return std::nullopt;
  (void)store::replace_private_log(data / "process_debug.log", "(latest log: " + log.string() + ")\n\n" + text);
  // Pruning runs after the new log exists, so the new log is one of the 20 that are kept.
  keep_newest_logs(folder);
  return log;
}

std::string extract_useful_error(std::string_view stderr_text) {
  // Hidden while every secret is whole: the cut below may fall inside one,
  // and the tail it leaves is no longer recognised as a secret.
  const std::string hidden = store::redact_known_secrets(std::string(stderr_text));
  std::deque<std::string_view> useful, raw;
  // raw holds the last 15 lines of every kind, noise included. useful holds the last 25 non-noise
  // lines. Both are views into `hidden`, which outlives them.
  base::text::for_each_line(hidden, [&](std::string_view line) {
    raw.push_back(line);
    if (raw.size() > raw_fallback_lines) raw.pop_front();
    if (is_noise(line)) return;
    useful.push_back(line);
    if (useful.size() > kept_lines) useful.pop_front();
  });
  std::string text = join(useful);
  // Example: 2423 bytes of text gives cut = 923. If that byte is the middle of a three-byte
  // character, cut moves forward at most two bytes. The kept tail is then 1498 to 1500 bytes,
  // behind an ellipsis line.
  if (text.size() > max_error_bytes) {
    std::size_t cut = text.size() - max_error_bytes;
    // Never start inside a character: move forward past continuation bytes.
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    text = "\u2026\n" + text.substr(cut);
  }
  // Taken when only noise or blank lines remained. The raw lines keep their blanks, so "\n \n\n"
  // yields "\n \n".
  if (base::text::trim_white_space(text).empty()) text = join(raw);
  return text;
}

}  // namespace processing
