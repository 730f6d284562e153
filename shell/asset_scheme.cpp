/*
 * Builds the addresses that native windows load from the app scheme, turns asset addresses into
 * absolute paths, and opens those paths only beneath the scope's roots. It also answers single
 * byte ranges and writes the UI document's Content-Security-Policy. An asset request runs through
 * asset_path_from_uri_path, then open_in_scope with a scope from default_asset_scope, then
 * asset_media_type for its type and answer_range with content_range for the bytes sent. The
 * scope's fixed folders are whatever default_asset_scope found when it was called, while the data
 * folder's roots are opened again by each open_in_scope call.
 */
#include "shell/asset_scheme.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <map>
#include <span>
#include <sstream>
#include <system_error>

#include "base/app_location.hpp"
#include "base/confine.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/service_origins.hpp"
#include "base/text.hpp"

namespace shell {

namespace fs = std::filesystem;

namespace {

// Accepts only a whole run of decimal digits. from_chars stops at the first non-digit, so "1x"
// leaves end short of the text and gives nothing. An empty text, a sign or a value beyond 64 bits
// also gives nothing.
std::optional<std::uint64_t> to_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Strips only spaces and tabs at both ends. The result is a view into the same text, so the
// caller's string must outlive it.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The fragment is cut off first so that the window label lands in the query before it:
// "/index.html#prompt" becomes page "index.html" and fragment "#prompt", giving
// ".../index.html?window=<label>#prompt".
std::string app_url(std::string_view page, std::string_view label) {
  std::string_view fragment;
  if (auto hash = page.find('#'); hash != std::string_view::npos) {
    fragment = page.substr(hash);
    page = page.substr(0, hash);
  }
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  if (page.empty()) page = "index.html";
  std::string url = std::string(app_origin) + "/" + std::string(page);
  // A page that already carries a query gets the label with '&' instead of a second '?'.
  url += page.find('?') == std::string_view::npos ? "?window=" : "&window=";
  // Encoding keeps a space or '&' in the label from splitting the query: "a b&c" becomes
  // "a%20b%26c".
  url += base::text::percent_encode(label);
  url += fragment;
  return url;
}

bool is_app_url(std::string_view uri) {
  // The trailing slash in the prefix keeps a host such as "localhost.example.com" from matching.
  // substr copes with a uri shorter than the prefix, which then compares unequal.
  std::string prefix = std::string(app_origin) + "/";
  return uri.substr(0, prefix.size()) == prefix;
}

std::optional<fs::path> asset_path_from_uri_path(std::string_view uri_path) {
  // A malformed or cut-off escape ("%zz", "%2") makes the decode fail, and the result is nothing.
  auto decoded = base::text::percent_decode(uri_path);
  // An encoded NUL would cut the path short wherever it is handed on.
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  std::string_view path = *decoded;
  // "/%2Fhome%2F…" decodes to "//home/…": the first slash only separates the
  // path from the host.
  if (path.size() >= 2 && path[0] == '/' && path[1] == '/') path.remove_prefix(1);
  // After that step the path must still start with a slash, so an empty or relative path is
  // refused. Dots such as "/tmp/../etc" are kept as written for open_in_scope to resolve below its
  // roots.
  if (path.empty() || path.front() != '/') return std::nullopt;
  return fs::path(std::string(path));
}

namespace {

// The desktop's user folders as its user-dirs.dirs names them
// (XDG_DOCUMENTS_DIR="$HOME/文書"): a quoted absolute path or one under
// "$HOME/". Entries in other forms are ignored, as the desktop does. Read
// as a regular file only: a FIFO at its name would hold the start.
std::map<std::string, fs::path> read_user_dirs(const fs::path& home) {
  std::map<std::string, fs::path> dirs;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME counts only when it is an absolute path. When it is unset, empty or relative,
  // the file is read from <home>/.config.
  const fs::path file = (config && *config == '/' ? fs::path(config) : home / ".config") / "user-dirs.dirs";
  auto text = base::fs::read_file(file);
  // A missing or unreadable file reads as empty text, giving an empty map. Every user folder then
  // falls back to its usual name under the home.
  std::istringstream in(text ? *text : std::string());
  for (std::string line; std::getline(in, line);) {
    std::string_view l = trim(line);
    if (l.empty() || l.front() == '#') continue;
    auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = trim(l.substr(0, eq));
    std::string_view value = trim(l.substr(eq + 1));
    // Only double-quoted values count, and the quotes are stripped on the next line.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    // "$HOME" must be followed by nothing or a slash. "$HOME/文書" gives <home>/文書, "$HOME" and
    // "$HOME/" give the home itself, and "$HOMEX" is skipped.
    if (value.substr(0, 5) == "$HOME") {
      std::string_view rest = value.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      dirs[std::string(name)] = rest.size() <= 1 ? home : home / std::string(rest.substr(1));
    } else if (!value.empty() && value.front() == '/') {
      dirs[std::string(name)] = fs::path(std::string(value));
    }
  }
  return dirs;
}

}  // namespace

AssetScope default_asset_scope() {
  const fs::path home = base::app_location::home_dir();
  // The data by the rule for every path into it, taken at each load: the
  // data folder and its output folder, which a link may lead elsewhere.
  AssetScope scope;
  scope.data_folder = base::paths::data_dir();
  std::vector<fs::path>& roots = scope.folders;
  // The application's own folder in the home is always a fixed root.
  roots.push_back(home / ".quellon");
  const auto user_dirs = read_user_dirs(home);
  struct UserDir {
    const char* name;
    const char* fallback;
  };
  for (auto [name, fallback] : {UserDir{"XDG_DOCUMENTS_DIR", "Documents"}, UserDir{"XDG_MUSIC_DIR", "Music"},
                                UserDir{"XDG_DESKTOP_DIR", "Desktop"}, UserDir{"XDG_DOWNLOAD_DIR", "Downloads"}}) {
    auto named = user_dirs.find(name);
    // A folder the file does not name falls back to its usual name under the home, for example
    // <home>/Downloads.
    fs::path p = named != user_dirs.end() ? named->second : home / fallback;
    // A desktop without user folders maps them to the home itself; that would
    // open the whole home to the UI.
    std::error_code ec;
    // Paths are compared both as text after normalising and as the same file on disk. For a folder
    // that does not exist, equivalent reports through ec and returns false, so that folder is
    // still added.
    if (p.lexically_normal() == home.lexically_normal() || fs::equivalent(p, home, ec)) continue;
    roots.push_back(p);
  }
  // The temp root is the literal "/tmp", whatever TMPDIR says.
  roots.push_back("/tmp");
  return scope;
}

std::optional<std::string_view> asset_media_type(const fs::path& path) {
  static const std::map<std::string, std::string_view> types = {
      {".wav", "audio/wav"},       {".flac", "audio/flac"},       {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},       {".mp3", "audio/mpeg"},        {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},       {".opus", "audio/ogg"},        {".webm", "video/webm"},
      {".mp4", "video/mp4"},       {".m4v", "video/mp4"},         {".mov", "video/quicktime"},
      {".mkv", "video/x-matroska"}, {".png", "image/png"},        {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},     {".webp", "image/webp"},       {".gif", "image/gif"}};
  // Only the last extension counts, so "a.wav.html" gets nothing, and so does a name with no
  // extension such as "wav".
  std::string extension = path.extension().string();
  // Lower-casing lets "A.JPEG" match ".jpeg".
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = types.find(extension);
  if (it == types.end()) return std::nullopt;
  return it->second;
}

std::optional<OpenedAsset> open_in_scope(const fs::path& path, const AssetScope& scope) {
  if (!path.is_absolute()) return std::nullopt;
  std::vector<base::OpenedRoot> roots;
  // The data folder's roots are opened anew on every call, so its output link is judged by where
  // it points at this load.
  if (!scope.data_folder.empty()) roots = base::open_data_roots(scope.data_folder).roots;
  for (const auto& folder : scope.folders) {
    // A fixed folder that yields no root is skipped, so one absent folder does not stop the others
    // from being tried.
    if (auto root = base::OpenedRoot::of(folder)) roots.push_back(std::move(*root));
  }
  if (roots.empty()) return std::nullopt;
  auto fd = base::open_beneath_any(path, std::span<const base::OpenedRoot>(roots),
                                   O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (!fd) return std::nullopt;
  struct stat st {};
  // A descriptor that opened but is not a regular file, such as a folder or a FIFO opened without
  // blocking, is refused here.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The size comes from the same fstat on the descriptor, so it belongs to the file actually
  // opened.
  return OpenedAsset{std::move(*fd), static_cast<std::uint64_t>(st.st_size)};
}

// Anything that cannot be read as one byte range falls back to serving the whole file. Only a
// well-formed range that cannot be met is unsatisfiable.
RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size) {
  RangeAnswer whole{RangeKind::whole, 0, size};
  if (!header) return whole;
  std::string_view h = trim(*header);
  if (h.substr(0, 6) != "bytes=") return whole;
  h = trim(h.substr(6));
  if (h.find(',') != std::string_view::npos) return whole;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return whole;
  auto first_text = trim(h.substr(0, dash));
  auto last_text = trim(h.substr(dash + 1));
  RangeAnswer unsatisfiable{RangeKind::unsatisfiable, 0, 0};
  if (first_text.empty()) {
    // The last n bytes.
    auto n = to_number(last_text);
    if (!n) return whole;
    // Zero bytes from the end, or any suffix of an empty file, cannot be served: "bytes=-0" on
    // 1000 bytes is unsatisfiable.
    if (*n == 0 || size == 0) return unsatisfiable;
    // A suffix longer than the file serves all of it. "-5000" on 1000 bytes gives first 0 and
    // length 1000, while "-100" gives first 900 and length 100.
    std::uint64_t length = std::min(*n, size);
    return {RangeKind::partial, size - length, length};
  }
  auto first = to_number(first_text);
  if (!first) return whole;
  std::optional<std::uint64_t> last;
  if (!last_text.empty()) {
    last = to_number(last_text);
    // An end before the start, as in "bytes=5-2", is not a valid range, so the whole file is
    // served.
    if (!last || *last < *first) return whole;
  }
  // This check also catches every start in an empty file. Past it, size is at least 1, so size - 1
  // cannot wrap.
  if (*first >= size) return unsatisfiable;
  // The end is clipped to the last byte. "bytes=990-2000" on 1000 bytes ends at 999 with length
  // 10, and an open "100-" runs to 999 with length 900.
  std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
  return {RangeKind::partial, *first, end - *first + 1};
}

std::string content_range(const RangeAnswer& answer, std::uint64_t size) {
  // The last byte is first + length - 1, so first 900 and length 100 of 1000 gives "bytes
  // 900-999/1000". Every other kind, whole included, gets the unsatisfiable form.
  if (answer.kind == RangeKind::partial)
    return "bytes " + std::to_string(answer.first) + "-" + std::to_string(answer.first + answer.length - 1) + "/" +
           std::to_string(size);
  return "bytes */" + std::to_string(size);
}

// Schemes are written as "scheme:" sources, and scripts are limited to the path prefix
// <app_origin>/<ui_bundle_folder>/. Each connect origin is appended verbatim after the two
// schemes, so callers must pass only text that is fit to stand in the policy.
std::string content_security_policy(const std::vector<std::string>& connect_origins) {
  const std::string app = std::string(app_scheme) + ":";
  const std::string asset = std::string(asset_scheme) + ":";
  std::string connect = "connect-src " + app + " " + asset;
  for (const auto& origin : connect_origins) connect += " " + origin;
  const std::string bundle = std::string(app_origin) + "/" + ui_bundle_folder + "/";
  return "default-src 'none'; script-src " + bundle + "; style-src " + app + "; font-src " + app +
         " data:; img-src " + app + " " + asset + " data: blob:; media-src " + app + " " + asset + " blob:; " +
         connect + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; object-src 'none'";
}

std::string configured_content_security_policy() {
  // Reads the connect origins from the service configuration on every call.
  return content_security_policy(base::service_config::connect_origins());
}

}  // namespace shell
