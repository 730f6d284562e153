/*
 * Checks for, and installs, a newer build of the running executable, described by a signed
 * manifest. The manifest and its detached .minisig are fetched over HTTPS with size limits and
 * checked against a configured minisign Ed25519 key. Only after that is the JSON read for this
 * machine's platform entry. check compares the offered version with the current one by
 * semantic-version precedence. download_and_install fetches and verifies the manifest again,
 * requires the same version, downloads and verifies the program, and swaps it in with a rename.
 * Crypto calls go through a library handle loaded at run time, and an operation that needs it
 * fails when the library cannot be loaded.
 */
#include "shell/updater.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/app_location.hpp"
#include "base/crypto_library.hpp"
#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/test_hooks.hpp"

#ifndef QUELLON_UPDATE_URL_DEFAULT
#error "QUELLON_UPDATE_URL_DEFAULT must be defined by the build"
#endif
#ifndef QUELLON_UPDATE_PUBKEY_DEFAULT
#error "QUELLON_UPDATE_PUBKEY_DEFAULT must be defined by the build"
#endif

namespace shell::updater {

namespace {

using base::crypto::CryptoApi;

}  // namespace

// ---- configuration ------------------------------------------------------------------

std::string manifest_url() {
  // An empty variable counts as unset, so the build's default applies. public_key follows the same
  // rule.
  if (auto v = base::fs::env("QUELLON_UPDATE_URL"); v && !v->empty()) return *v;
  return QUELLON_UPDATE_URL_DEFAULT;
}

std::string public_key() {
  if (auto v = base::fs::env("QUELLON_UPDATE_PUBKEY"); v && !v->empty()) return *v;
  return QUELLON_UPDATE_PUBKEY_DEFAULT;
}

std::string target() {
  struct utsname u {};
  // This names the manifest's platform key, for example "linux-x86_64" on such a machine. If uname
  // fails, it gives "linux-unknown".
  std::string machine = uname(&u) == 0 ? u.machine : "unknown";
  return "linux-" + machine;
}

// ---- versions ------------------------------------------------------------------------

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The character set of a semantic-version identifier: ASCII letters, digits and hyphen, and never
// empty.
bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Always yields at least one part, and empty parts are kept. For example, "1..2" gives "1", "",
// "2", and "" gives one empty part; the identifier checks then reject these.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// A numeric part: digits, no leading zero, fits 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  // Leading zeros are refused, so "01" fails and "0" passes. The 20-digit cap bounds the loop
  // before the overflow check runs.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checks that n*10+d fits in 64 bits before computing it, so the value never wraps. For
    // example, 18446744073709551616 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace

// Build metadata after the first '+' is split off first, since it may contain '-'. Pre-release
// follows the first '-', and then exactly three numeric core parts must remain. For example,
// "1.2.3-rc.1+b.5" gives the core 1, 2, 3, the pre-release {"rc", "1"} and the build "b.5".
std::optional<Version> parse_version(std::string_view text) {
  Version v;
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = text.substr(plus + 1);
    for (auto id : split(build, '.'))
      if (!identifier_chars(id)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto id : split(text.substr(dash + 1), '.')) {
      // Numeric pre-release identifiers must also be valid numbers, so "rc.01" is refused. Build
      // identifiers have no such rule.
      if (!identifier_chars(id) || (all_digits(id) && !number(id))) return std::nullopt;
      v.pre_release.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

namespace {

// Numbers without leading zeros compare by length first and then by their digits, so "9" comes
// before "10" without parsing. Other identifiers compare byte by byte.
int compare_identifier(const std::string& a, const std::string& b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros
    return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers rank lower
  return a.compare(b) < 0 ? -1 : a.compare(b) > 0 ? 1 : 0;
}

int three_way(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

}  // namespace

// Build metadata plays no part in the order. For example, 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta
// < 1.0.0. The shorter identifier list loses when all the identifiers they share tie.
int compare_versions(const Version& a, const Version& b) {
  if (int c = three_way(a.major, b.major)) return c;
  if (int c = three_way(a.minor, b.minor)) return c;
  if (int c = three_way(a.patch, b.patch)) return c;
  // A release ranks above its pre-releases.
  bool a_pre = !a.pre_release.empty(), b_pre = !b.pre_release.empty();
  if (a_pre != b_pre) return a_pre ? -1 : 1;
  for (std::size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i)
    if (int c = compare_identifier(a.pre_release[i], b.pre_release[i])) return c;
  return three_way(a.pre_release.size(), b.pre_release.size());
}

// ---- Base64 ----------------------------------------------------------------------------

namespace {

// Accepts only padded Base64: the length must be a multiple of four, '=' may appear only in the
// last two positions, and nothing but '=' may follow the first '='. EVP_DecodeBlock counts padding
// as zero bytes, so the number of '=' characters is subtracted. For example, "TWE=" decodes to 3
// bytes, which are trimmed to 2.
std::optional<std::string> base64_decode(const CryptoApi& crypto, std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=' && i + 2 >= text.size()) {
      ++pad;
    } else if (!alpha || pad > 0) {
      return std::nullopt;  // a character outside the alphabet, or data after padding
    }
  }
  if (text.empty()) return std::string();
  std::string out(text.size() / 4 * 3, '\0');
  int n = crypto.EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace

// Empty text succeeds without loading the library. Any other text fails when the crypto library
// cannot be loaded.
std::optional<std::string> base64_decode(std::string_view text) {
  if (text.empty()) return std::string();
  auto library = base::crypto::crypto_library();
  if (!library) return std::nullopt;
  return base64_decode(**library, text);
}

// ---- minisign --------------------------------------------------------------------------

namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Lines without their ends ("\n" or "\r\n"); a final line end is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  auto lines = split(text, '\n');
  for (auto& l : lines)
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Builds a raw Ed25519 key from the 32 key bytes. Digest-verify with no digest is one-shot Ed25519
// over the whole message. Any failure gives false, including a signature that is not 64 bytes
// long.
bool ed25519_verify(const CryptoApi& crypto, const PublicKey& key, std::string_view signature,
                    std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      crypto.EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()),
      crypto.EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(crypto.EVP_MD_CTX_new(), crypto.EVP_MD_CTX_free);
  if (!pkey || !ctx || signature.size() != 64) return false;
  if (crypto.EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return crypto.EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                 signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                 message.size()) == 1;
}

// Used for minisign's prehashed "ED" signatures. n receives the actual digest length, 64 bytes for
// BLAKE2b-512.
std::optional<std::string> blake2b512(const CryptoApi& crypto, std::string_view message) {
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int n = 0;
  if (crypto.EVP_Digest(message.data(), message.size(), reinterpret_cast<unsigned char*>(digest.data()), &n,
                        crypto.EVP_blake2b512(), nullptr) != 1)
    return std::nullopt;
  digest.resize(n);
  return digest;
}

}  // namespace

// The configured text is Base64 of a whole minisign public-key file: a comment line and then a
// Base64 line. That line decodes to 42 bytes: a 2-byte "Ed" tag, an 8-byte key id at offset 2, and
// the 32-byte key at offset 10.
base::Result<PublicKey> parse_public_key(std::string_view configured) {
  if (configured.empty()) return base::err("no update public key is configured");
  auto library = base::crypto::crypto_library();
  if (!library) return base::err(library.error());
  const CryptoApi& crypto = **library;
  auto text = base64_decode(crypto, configured);
  if (!text) return base::err("the update public key is not Base64");
  auto lines = lines_of(*text);
  // Exactly two lines are required. A final line end is accepted, but extra lines, blank ones
  // included, are not.
  if (lines.size() != 2 || !starts_with(lines[0], untrusted_prefix))
    return base::err("the update public key is not a minisign public key");
  auto raw = base64_decode(crypto, lines[1]);
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    return base::err("the update public key is not a minisign Ed25519 key");
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

// Expects the four minisign lines: a comment, the signature, a second comment, and the global
// signature. The signature decodes to 74 bytes: a 2-byte algorithm, an 8-byte key id, and 64
// signature bytes. The global signature is 64 bytes and covers the signature plus the second
// comment's text, so that comment cannot be altered without detection.
base::Status<> verify(const PublicKey& key, std::string_view message, std::string_view signature_text) {
  auto library = base::crypto::crypto_library();
  if (!library) return base::err(library.error());
  const CryptoApi& crypto = **library;
  auto lines = lines_of(signature_text);
  if (lines.size() != 4 || !starts_with(lines[0], untrusted_prefix) || !starts_with(lines[2], trusted_prefix))
    return base::err("not a minisign signature");
  auto sig = base64_decode(crypto, lines[1]);
  auto global = base64_decode(crypto, lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return base::err("not a minisign signature");

  auto algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return base::err("unknown signature algorithm");
  // A key-id mismatch is reported on its own, before any signature check runs.
  if (std::memcmp(key.key_id.data(), sig->data() + 2, key.key_id.size()) != 0)
    return base::err("signed with another key");
  std::string_view signature = std::string_view(*sig).substr(10);

  std::optional<std::string> digest;
  // "Ed" signs the message itself, while "ED" signs its BLAKE2b-512 digest.
  if (algorithm == "ED") {
    digest = blake2b512(crypto, message);
    if (!digest) return base::err("cannot compute the BLAKE2b digest");
  }
  if (!ed25519_verify(crypto, key, signature, digest ? std::string_view(*digest) : message))
    return base::err("the signature does not match");

  // The global signature covers the 64 signature bytes followed by the second comment without its
  // prefix.
  std::string trusted = std::string(signature) + std::string(lines[2].substr(trusted_prefix.size()));
  if (!ed25519_verify(crypto, key, *global, trusted))
    return base::err("the trusted comment's signature does not match");
  return base::ok_status();
}

// ---- manifest ----------------------------------------------------------------------------

namespace {

// A missing member and a non-text member give the same error, which names the key.
base::Result<std::string> text_member(const base::json::Ordered& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return base::err(fmt::format("the manifest's `{}` is not a text", key));
  return it->get<std::string>();
}

std::optional<std::string> optional_text(const base::json::Ordered& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Duplicate keys and nesting deeper than 16 are refused, so a member cannot be read two ways. Only
// this platform's entry is examined. Its signature member is Base64 of the whole .minisig text,
// which is decoded here for verify.
base::Result<Manifest> parse_manifest(std::string_view json, const std::string& platform) {
  auto doc = base::json::parse(json, {.max_depth = 16, .duplicates = base::json::Duplicates::reject});
  if (!doc) return base::err("the update manifest is not JSON: " + doc.error());
  if (!doc->is_object()) return base::err("the update manifest is not an object");
  Manifest m;
  auto version = text_member(*doc, "version");
  if (!version) return base::err(version.error());
  // Validated here, so check can dereference parse_version of the manifest's version later.
  if (!parse_version(*version)) return base::err(fmt::format("the manifest's version `{}` is not a version", *version));
  m.version = *version;
  m.notes = optional_text(*doc, "notes");
  m.pub_date = optional_text(*doc, "pub_date");

  auto platforms = doc->find("platforms");
  if (platforms == doc->end() || !platforms->is_object()) return base::err("the manifest has no `platforms`");
  auto entry = platforms->find(platform);
  if (entry == platforms->end() || !entry->is_object())
    return base::err(fmt::format("the update offers nothing for {}", platform));
  auto url = text_member(*entry, "url");
  if (!url) return base::err(url.error());
  auto signature = text_member(*entry, "signature");
  if (!signature) return base::err(signature.error());
  auto decoded = base64_decode(*signature);
  if (!decoded) return base::err("the program file's signature is not Base64");
  m.url = *url;
  m.signature = *decoded;
  return m;
}

// ---- fetching -----------------------------------------------------------------------------

namespace {

// The limits are 1 MiB for the manifest, 4 KiB for its signature, and 512 MiB for the program.
// fetch passes each limit to the HTTP client, and going over it is reported as too large.
constexpr std::size_t max_manifest_bytes = 1 << 20;
constexpr std::size_t max_signature_bytes = 4096;
constexpr std::size_t max_program_bytes = std::size_t{512} << 20;

bool loopback_http_allowed() {
  return base::test_hooks::update_loopback_http();
}

// HTTPS, or with the test switch plain HTTP to 127.0.0.1. Stricter than the
// HTTP client's own rule, which lets plain HTTP reach any loopback address.
base::Status<> check_address(const std::string& url) {
  auto parts = base::http::parse_url(url);
  if (!parts) return base::err(fmt::format("not an address: {}", url));
  if (parts->scheme == "https") return base::ok_status();
  if (parts->scheme == "http" && parts->host == "127.0.0.1" && loopback_http_allowed()) return base::ok_status();
  return base::err(fmt::format("the updater fetches only HTTPS addresses: {}", url));
}

base::Result<std::string> fetch(const std::string& url, std::size_t limit, std::chrono::seconds timeout) {
  if (auto ok = check_address(url); !ok) return base::err(ok.error());
  base::http::Request request = base::http::get(url);
  request.timeout = timeout;
  request.connect_timeout = std::chrono::seconds(15);
  request.max_response_bytes = limit;
  auto response = base::http::send(request);
  if (!response) {
    if (response.error().kind == base::http::ErrorKind::too_large) return base::err(fmt::format("{} is too large", url));
    return base::err(fmt::format("{}: {}", url, response.error().detail));
  }
  // Any status other than 200 is an error that carries the address.
  if (response->status != 200) return base::err(fmt::format("{} answered {}", url, response->status));
  return std::move(response->body);
}

// The manifest, fetched with its signature and verified; only then read.
base::Result<Manifest> verified_manifest(const Options& options, const PublicKey& key) {
  auto body = fetch(options.manifest_url, max_manifest_bytes, std::chrono::seconds(30));
  if (!body) return base::err(body.error());
  // The signature sits at the manifest's address plus ".minisig". Without it, no update is
  // offered.
  auto signature = fetch(options.manifest_url + ".minisig", max_signature_bytes, std::chrono::seconds(30));
  if (!signature) return base::err("the update manifest is not signed: " + signature.error());
  if (auto ok = verify(key, *body, *signature); !ok)
    return base::err("the update manifest's signature is refused: " + ok.error());
  // The exact bytes that were verified are the ones parsed.
  return parse_manifest(*body, target());
}

}  // namespace

// ---- operations ---------------------------------------------------------------------------

Options default_options(const std::string& current_version) {
  Options o;
  o.manifest_url = manifest_url();
  o.public_key = public_key();
  o.current_version = current_version;
  o.executable = base::fs::executable_path();
  o.installed = base::app_location::is_bundled_app(o.executable);
  return o;
}

void to_json(base::json::Ordered& j, const UpdateInfo& info) {
  j = base::json::Ordered::object();
  j["version"] = info.version;
  j["currentVersion"] = info.current_version;
  // A missing date or body becomes JSON null, so the object always has all four keys.
  j["date"] = info.date ? base::json::Ordered(*info.date) : base::json::Ordered(nullptr);
  j["body"] = info.body ? base::json::Ordered(*info.body) : base::json::Ordered(nullptr);
}

// Returns an error for a bad key, a bad current version, or a failed fetch or signature check. It
// returns nullopt when the offered version is not newer: for example, offered 1.2.0 against
// current 1.2.0, or 1.2.0-rc.1 against 1.2.0.
base::Result<std::optional<UpdateInfo>> check(const Options& options) {
  auto key = parse_public_key(options.public_key);
  if (!key) return base::err(key.error());
  auto current = parse_version(options.current_version);
  if (!current) return base::err(fmt::format("the current version `{}` is not a version", options.current_version));
  auto manifest = verified_manifest(options, *key);
  if (!manifest) return base::err(manifest.error());
  // parse_manifest already accepted this version, so dereferencing the result holds.
  if (compare_versions(*parse_version(manifest->version), *current) <= 0) return std::optional<UpdateInfo>{};
  return std::optional<UpdateInfo>{UpdateInfo{manifest->version, options.current_version, manifest->pub_date, manifest->notes}};
}

base::Status<> download_and_install(const Options& options, const std::string& version) {
  // One install at a time: two renames racing would leave either file.
  static std::mutex install_mutex;
  std::lock_guard lock(install_mutex);

  // Refused before any network use when the executable is not an installed bundle or its path is
  // unknown.
  if (!options.installed || options.executable.empty()) return base::err(development_run_not_supported);
  auto key = parse_public_key(options.public_key);
  if (!key) return base::err(key.error());
  auto manifest = verified_manifest(options, *key);
  if (!manifest) return base::err(manifest.error());
  // The manifest may have changed since the check. A version other than the one asked for is
  // refused rather than installed.
  if (manifest->version != version)
    return base::err(fmt::format("version {} is no longer offered (the update host offers {})", version, manifest->version));

  auto program = fetch(manifest->url, max_program_bytes, std::chrono::minutes(30));
  if (!program) return base::err(program.error());
  // The program is checked with the same key, against the signature carried by the verified
  // manifest.
  if (auto ok = verify(*key, *program, manifest->signature); !ok)
    return base::err("the downloaded program's signature is refused: " + ok.error());
  return replace_file_atomically(options.executable, *program);
}

// Writes a hidden temporary file in the target's folder so that the rename stays on one
// filesystem. It then copies the target's permission bits, flushes the file, and renames it over
// the target, so readers see either the old file or the new one. Each failure after mkstemp
// removes the temporary file.
base::Status<> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  struct stat st {};
  // The target must exist, because its mode is reused for the new file.
  if (::stat(target.c_str(), &st) != 0)
    return base::err(fmt::format("{}: {}", base::fs::lossy(target), base::fs::errno_text(errno)));
  // For example, /opt/app/prog gives /opt/app/.prog.update-XXXXXX, and mkstemp replaces the X
  // characters.
  std::string temp = (target.parent_path() / ("." + base::fs::file_name_text(target) + ".update-XXXXXX")).string();
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return base::err(fmt::format("cannot write beside {}: {}", base::fs::lossy(target), base::fs::errno_text(errno)));

  auto fail = [&](const char* what) {
    // errno is saved first, because close and unlink may change it.
    int e = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return base::err(fmt::format("{} {}: {}", what, temp, base::fs::errno_text(e)));
  };
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried, and a short write continues from where it stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot write");
    done += static_cast<std::size_t>(n);
  }
  // Only the permission bits are copied onto the file that mkstemp created with mode 0600.
  if (::fchmod(fd, st.st_mode & 0777) != 0) return fail("cannot set the mode of");
  // The data reaches the disk before the rename, so the target's name cannot end up on an
  // unwritten file.
  if (::fsync(fd) != 0) return fail("cannot flush");
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return base::err(fmt::format("cannot close {}: {}", temp, base::fs::errno_text(e)));
  }
  // rename replaces the target in one step. When it fails, the target is unchanged and the
  // temporary file is removed. After success the folder is synced and its result ignored.
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return base::err(fmt::format("cannot replace {}: {}", base::fs::lossy(target), base::fs::errno_text(e)));
  }
  (void)base::fs::sync_dir(target.parent_path());
  return base::ok_status();
}

}  // namespace shell::updater
