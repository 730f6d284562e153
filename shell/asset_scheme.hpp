#pragma once
// The two URI schemes of the native windows, without any GTK: the app scheme
// that serves the UI files, the asset scheme through which the UI loads local
// recordings and pictures (confined to the asset scope, with byte ranges for
// seeking), and the Content-Security-Policy of the UI document.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.hpp"

namespace shell {

// Only our own UI is served from here. Not "quellon", which is the deep-link
// scheme the desktop hands to the application.
inline constexpr const char* app_scheme = "quellon-app";
inline constexpr const char* asset_scheme = "quellon-asset";
inline constexpr const char* app_origin = "quellon-app://localhost";
// The folder of the UI's bundle (scripts, worker, styles), below the UI root.
inline constexpr const char* ui_bundle_folder = "assets";

// The address a window labelled `label` loads for the page `page` (a path of
// the UI, "index.html" for the UI document; a fragment is kept):
// quellon-app://localhost/index.html?window=<label>.
std::string app_url(std::string_view page, std::string_view label);

// Whether `uri` stays inside our app scheme (quellon-app://localhost/…).
bool is_app_url(std::string_view uri);

// The path part of an asset address is the percent-encoded absolute path
// (quellon-asset://localhost/%2Fhome%2F…); an unencoded absolute path is read
// the same way. Nothing for a malformed escape, an encoded NUL or a relative
// path.
std::optional<std::filesystem::path> asset_path_from_uri_path(std::string_view uri_path);

// The folders the UI may load files from. The data folder's are taken at
// each load by the rule for every path into the data (base::open_data_roots:
// the data folder, with its cache folder, and its output folder wherever a
// link has moved that, unless the link must not be used), so a link changed
// while the program runs is judged when it is used. The others are fixed.
struct AssetScope {
  // Folders opened as they are.
  std::vector<std::filesystem::path> folders;
  // The data folder whose roots are opened at each load; empty: none.
  std::filesystem::path data_folder;
};

// The data folder, and as fixed folders the application's folder in the
// home, the user's documents, music, desktop and downloads folders, and the
// temp folder. A user folder that the desktop maps to the home folder
// itself is left out.
AssetScope default_asset_scope();

// The media type an asset answer gives a file named `path`, from its
// extension: only passive media the UI loads — the audio and video containers
// a recording or an import can be and still images. Nothing for every other
// type (HTML, SVG, scripts, text …): the scope holds the temp folder, which
// every user may write, and a page served at the UI's own origin could call
// every command.
std::optional<std::string_view> asset_media_type(const std::filesystem::path& path);

// What every asset answer carries besides its type, so that nothing served
// there is run or sniffed into something that runs.
inline constexpr const char* asset_content_security_policy = "default-src 'none'; sandbox";

// A file of the scope, opened.
struct OpenedAsset {
  base::fs::Fd fd;
  std::uint64_t size = 0;
};

// Opens `path` when it lies beneath one of the scope's roots and is a
// regular file, and the descriptor is what is then served: the roots are
// opened for this one load and tried with base::open_beneath_any (the kernel
// resolves the path below the root's descriptor, so a link swapped in after
// any check cannot lead out), without following a final link and without
// blocking (a FIFO put in the file's place is refused at once instead of
// stalling the server), and the type is checked on the descriptor. Nothing
// otherwise.
std::optional<OpenedAsset> open_in_scope(const std::filesystem::path& path, const AssetScope& scope);

// ---- byte ranges ------------------------------------------------------------

enum class RangeKind { whole, partial, unsatisfiable };

struct RangeAnswer {
  RangeKind kind = RangeKind::whole;
  std::uint64_t first = 0;   // for partial: the first byte served
  std::uint64_t length = 0;  // for whole and partial: how many bytes are served
};

// The answer to a `Range` header for a file of `size` bytes. One range is
// honoured ("bytes=a-b", "bytes=a-", "bytes=-n"); anything else that is not
// understood (several ranges, other units) serves the whole file, as a plain
// server may.
RangeAnswer answer_range(std::optional<std::string_view> header, std::uint64_t size);

// "bytes a-b/size" for a partial answer, "bytes */size" for an unsatisfiable one.
std::string content_range(const RangeAnswer& answer, std::uint64_t size);

// ---- the UI document's policy -------------------------------------------------

// Scripts only from the UI's bundle folder (never from the asset scheme),
// styles and fonts only from the app scheme and no inline script; local media
// through the asset scheme; network connections only to
// `connect_origins` (the web backend and the sign-in service).
std::string content_security_policy(const std::vector<std::string>& connect_origins);

// The policy for this run: the configured account server and sign-in service
// (base::service_config::connect_origins).
std::string configured_content_security_policy();

}  // namespace shell
