#pragma once
// The updater: asks the update host whether a newer version is offered and
// installs it. Nothing the host sends is used before its signature checks out
// against the configured public key:
//   - the manifest (JSON) is signed by a detached minisign signature served
//     beside it at the manifest's URL + ".minisig";
//   - the program file it names is signed by the minisign signature text that
//     the manifest carries (Base64) for this platform.
// Signatures are minisign's (Ed25519; the pre-hashed form signs the file's
// BLAKE2b-512 digest), so the host's files are made with the stock `minisign`
// tool. The public key is configured as Base64 of minisign's two-line public
// key text.
//
// Manifest: {"version": "1.2.3", "notes": "...", "pub_date": "...",
//            "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64>"}}}
//
// Only HTTPS is fetched, with certificate checks, no redirects and time-outs.
// For tests, `QUELLON_TEST_UPDATE_ALLOW_LOOPBACK_HTTP=1` also allows plain
// http://127.0.0.1 addresses (nothing else); it never changes a default.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace shell::updater {

// ---- configuration ------------------------------------------------------------

// `$QUELLON_UPDATE_URL`, else the build's default.
std::string manifest_url();
// `$QUELLON_UPDATE_PUBKEY`, else the build's default (empty when the build
// was given none: then every check is refused).
std::string public_key();
// This platform's key in the manifest's "platforms" ("linux-x86_64").
std::string target();

// ---- versions ------------------------------------------------------------------

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers
  std::string build;                     // ignored by comparisons
};

// Semantic Versioning 2.0.0 text; nullopt when it is not one.
std::optional<Version> parse_version(std::string_view text);
// Precedence: negative when a < b, 0 when equal, positive when a > b.
int compare_versions(const Version& a, const Version& b);

// ---- signatures ------------------------------------------------------------------

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// Strict Base64 (padding required, no white space).
std::optional<std::string> base64_decode(std::string_view text);

// From the configured value: Base64 of the two-line public key text.
base::Result<PublicKey> parse_public_key(std::string_view configured);

// Checks minisign signature text (four lines) over `message`: the key id,
// the signature over the message or its digest, and the signature over the
// trusted comment.
base::Status<> verify(const PublicKey& key, std::string_view message, std::string_view signature_text);

// ---- manifest --------------------------------------------------------------------

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // this platform's program file
  std::string signature;  // its signature text (decoded from Base64)
};

// Reads a manifest (already verified) for `platform`.
base::Result<Manifest> parse_manifest(std::string_view json, const std::string& platform);

// ---- operations ------------------------------------------------------------------

struct Options {
  std::string manifest_url;
  std::string public_key;
  std::string current_version;
  // The program file an install replaces, and whether it sits in the
  // installed layout (only there is it replaced).
  std::filesystem::path executable;
  bool installed = false;
};

// The configured values, this version and the running executable.
Options default_options(const std::string& current_version);

// What `check` offers: {version, currentVersion, date, body}.
struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;
};
void to_json(base::json::Ordered& j, const UpdateInfo& info);

// The offered update when it is newer than the current version; nullopt when
// it is not.
base::Result<std::optional<UpdateInfo>> check(const Options& options);

inline constexpr const char* development_run_not_supported =
    "updating a development run is not supported; install the application first";

// Refused at once outside the installed layout. Otherwise fetches and checks
// the manifest again, requires it to offer `version`, downloads and verifies
// the program file and puts it in place of the executable in one rename. The
// running program goes on as it is; the next start runs the new one.
base::Status<> download_and_install(const Options& options, const std::string& version);

// Replaces `target` with `bytes` atomically: a temporary file beside it,
// written, flushed, given the target's mode, renamed over it.
base::Status<> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes);

}  // namespace shell::updater
