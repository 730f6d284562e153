/*
 * Tests the asset and app schemes with gtest against real files in temporary folders. It checks
 * open_in_scope's confinement through dots, links, FIFOs and both resolution modes, the media-type
 * list and the decoding of asset addresses. It also checks the default scope built from the
 * environment and user-dirs.dirs, and the reopening of the data folder's roots as its output link
 * moves. Single-range answers, app URLs and the content security policy are covered too. Most
 * checks are tables run in loops, with each failure tagged by its case.
 */
#include "shell/asset_scheme.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "base/confine.hpp"
#include "base/output_links_testing.hpp"
#include "base/testing.hpp"
#include "shell/asset_scheme_test_support.hpp"

namespace shell {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

// What was opened, read back from the descriptor; nothing when refused.
std::optional<std::string> opened_text(const fs::path& path, const std::vector<fs::path>& roots) {
  // AssetScope{roots} fills only folders and leaves data_folder empty, so only the given fixed
  // roots are tried. One pread from offset 0 reads the whole file, and a short read gives
  // "(unread)" so that it shows as a mismatch rather than as a refusal.
  auto opened = open_in_scope(path, AssetScope{roots});
  if (!opened) return std::nullopt;
  std::string text(opened->size, '\0');
  if (::pread(opened->fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) return "(unread)";
  return text;
}

TEST(AssetScope, OnlyRegularFilesBeneathTheRootsAreOpened) {
  TempDir tmp;
  const fs::path root = tmp / "scope";
  const fs::path outside = tmp / "outside";
  base::testing::write(root / "a.wav", "A");
  base::testing::write(root / "sub" / "b.png", "B");
  base::testing::write(outside / "c.wav", "C");
  // A sibling whose name only starts with the root's name, which must stay outside it.
  base::testing::write(tmp / "scope-evil" / "d.wav", "D");
  // Links inside the root that lead out by an absolute target, by a relative target and through a
  // folder; all three are expected to be refused.
  fs::create_symlink(outside / "c.wav", root / "link-out.wav");
  fs::create_symlink("../outside/c.wav", root / "relative-link-out.wav");
  fs::create_directory_symlink(outside, root / "dir-link");
  // A link outside the root that points at a file inside it; the case below expects it to be
  // opened.
  fs::create_symlink(root / "a.wav", outside / "link-in.wav");
  fs::create_symlink("a.wav", root / "link-within.wav");
  // A FIFO would block an ordinary read-only open; the case expects it to be refused at once.
  ASSERT_EQ(::mkfifo((root / "pipe.wav").c_str(), 0600), 0);
  // A link into the process's descriptor table under /proc, which is expected to be refused.
  fs::create_symlink("/proc/self/fd/0", root / "magic.wav");

  struct Case {
    const char* name;
    fs::path path;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"inside", root / "a.wav", "A"},
      {"inside a subfolder", root / "sub" / "b.png", "B"},
      {"dots that stay inside", root / "sub" / ".." / "a.wav", "A"},
      {"a link that stays inside", root / "link-within.wav", "A"},
      {"link from outside to a file inside", outside / "link-in.wav", "A"},
      {"outside", outside / "c.wav", std::nullopt},
      {"dots that leave", root / ".." / "outside" / "c.wav", std::nullopt},
      {"file link that leaves", root / "link-out.wav", std::nullopt},
      {"relative file link that leaves", root / "relative-link-out.wav", std::nullopt},
      {"folder link that leaves", root / "dir-link" / "c.wav", std::nullopt},
      {"name that only starts like the root", tmp / "scope-evil" / "d.wav", std::nullopt},
      {"missing file", root / "missing.wav", std::nullopt},
      {"a FIFO (opened without blocking, then refused)", root / "pipe.wav", std::nullopt},
      {"a link into the kernel's descriptors", root / "magic.wav", std::nullopt},
      {"a folder", root / "sub", std::nullopt},
      {"the root itself", root, std::nullopt},
      {"relative path", "scope/a.wav", std::nullopt},
  };
  // Each case runs with openat2 allowed and with it disallowed, so both ways of resolving beneath
  // a root must agree. The root list starts with a folder that does not exist.
  for (bool openat2 : {true, false}) {
    base::set_openat2_allowed(openat2);
    for (const auto& c : cases)
      EXPECT_EQ(opened_text(c.path, {tmp / "elsewhere", root}), c.expected) << c.name << " openat2=" << openat2;
  }
  // Leaves openat2 allowed again for the tests that follow.
  base::set_openat2_allowed(true);
}

TEST(AssetScope, OnlyPassiveMediaHaveAnAssetType) {
  struct Case {
    const char* name;
    std::optional<std::string_view> type;
  };
  const Case cases[] = {
      {"a.wav", "audio/wav"},        {"a.flac", "audio/flac"},      {"a.m4a", "audio/mp4"},
      {"a.aac", "audio/aac"},        {"a.mp3", "audio/mpeg"},       {"a.ogg", "audio/ogg"},
      {"a.opus", "audio/ogg"},       {"a.webm", "video/webm"},      {"a.mp4", "video/mp4"},
      {"a.mov", "video/quicktime"},  {"a.mkv", "video/x-matroska"}, {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},       {"A.JPEG", "image/jpeg"},      {"a.webp", "image/webp"},
      {"a.gif", "image/gif"},        {"a.html", std::nullopt},      {"a.htm", std::nullopt},
      {"a.xhtml", std::nullopt},     {"a.svg", std::nullopt},       {"a.svgz", std::nullopt},
      {"a.js", std::nullopt},        {"a.mjs", std::nullopt},       {"a.css", std::nullopt},
      {"a.xml", std::nullopt},       {"a.pdf", std::nullopt},       {"a.txt", std::nullopt},
      {"a.json", std::nullopt},      {"a.wasm", std::nullopt},      {"wav", std::nullopt},
      {"a.wav.html", std::nullopt},  {"a", std::nullopt},
  };
  // Names sit under /tmp. Only the final extension decides, in any case, and web pages, scripts,
  // documents and data get no type.
  for (const auto& c : cases) EXPECT_EQ(asset_media_type(fs::path("/tmp") / c.name), c.type) << c.name;
}

TEST(AssetScope, AssetAddressesCarryTheEncodedAbsolutePath) {
  struct Case {
    const char* uri_path;
    std::optional<fs::path> expected;
  };
  // An unencoded absolute path is read as is, and escapes decode to UTF-8 bytes. An encoded NUL, a
  // bad or cut-off escape, or an empty or relative path gives nothing.
  const Case cases[] = {
      {"/%2Fhome%2Fu%2Fa.wav", fs::path("/home/u/a.wav")},
      {"/home/u/a.wav", fs::path("/home/u/a.wav")},
      {"/%2Ftmp%2F%E9%8C%B2%E9%9F%B3%20(1).wav", fs::path("/tmp/録音 (1).wav")},
      {"/%2Ftmp%2F..%2Fetc%2Fpasswd", fs::path("/tmp/../etc/passwd")},  // left to the scope check
      {"/%2Ftmp%2Fa%00.wav", std::nullopt},
      {"/%2Ftmp%2Fa%zz", std::nullopt},
      {"/%2Ftmp%2Fa%2", std::nullopt},
      {"/%2", std::nullopt},
      {"", std::nullopt},
      {"relative", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_path_from_uri_path(c.uri_path), c.expected) << c.uri_path;
}

TEST(AssetScope, DefaultScopeIsTheDataFolderUserFoldersAndTemp) {
  TempDir tmp;
  // HOME, the data folder variable and XDG_CONFIG_HOME all point into the temp folder, so the
  // scope comes only from files this test wrote.
  base::testing::ScopedEnv home("HOME", tmp.path().string());
  base::testing::ScopedEnv data("QUELLON_DATA_DIR", (tmp / "data").string());
  base::testing::ScopedEnv config("XDG_CONFIG_HOME", (tmp / "config").string());
  // A desktop that maps the music folder to the home must not open the home.
  base::testing::write(tmp / "config" / "user-dirs.dirs",
                       "XDG_DOCUMENTS_DIR=\"$HOME/文書\"\nXDG_MUSIC_DIR=\"$HOME/\"\n");
  const auto scope = default_asset_scope();
  const auto& roots = scope.folders;
  auto has = [&](const fs::path& p) { return std::find(roots.begin(), roots.end(), p) != roots.end(); };
  // The data folder's roots are taken at each load, never fixed at the start.
  EXPECT_EQ(scope.data_folder, tmp / "data");
  // Neither the data folder nor its output folder is a fixed root; data_folder alone carries them.
  EXPECT_FALSE(has(tmp / "data"));
  EXPECT_FALSE(has(tmp / "data" / "output"));
  EXPECT_TRUE(has(tmp / ".quellon"));
  // The documents entry "$HOME/文書" replaces the Documents default.
  EXPECT_TRUE(has(tmp / "文書"));
  // Downloads is not named in the file, so its fallback under the home is used.
  EXPECT_TRUE(has(tmp / "Downloads"));
  EXPECT_TRUE(has("/tmp"));
  // The music entry "$HOME/" maps to the home itself and is dropped, not replaced by <home>/Music.
  for (const auto& r : roots) EXPECT_NE(r.lexically_normal(), tmp.path().lexically_normal()) << r;
  EXPECT_FALSE(has(tmp / "Music"));
}

// One scope, taken once as the program does at its start, and loads made
// while the data folder's `output` link is pointed elsewhere: a recording
// on the disk the link leads to is served through it; the home folder's
// pictures never are, through the link or by their own names, whichever
// folder the link led to when the scope was taken.
TEST(AssetScope, TheDataFolderRootsAreTakenAtEachLoad) {
  base::testing::HomeWithData place;
  // The config folder is pointed into the test's home, so only a user-dirs.dirs placed there could
  // be read.
  base::testing::ScopedEnv config("XDG_CONFIG_HOME", (place.home() / ".config").string());
  // The other disk beyond the scope's temp folder too.
  const auto disk = [] {
    base::testing::ScopedEnv tmpdir("TMPDIR", "/var/tmp");
    return std::make_unique<TempDir>();
  }();
  base::testing::write(*disk / "meeting_1.wav", "RIFF");
  base::testing::write(place.home() / "Pictures" / "p.png", "PNG");
  base::testing::write(place.data() / "cache" / "c.png", "CACHE");
  // The output folder is replaced by a link to that other disk before the scope is taken.
  fs::remove_all(place.output());
  fs::create_directory_symlink(disk->path(), place.output());
  const auto scope = default_asset_scope();
  const auto text = [&](const fs::path& path) -> std::optional<std::string> {
    auto opened = open_in_scope(path, scope);
    if (!opened) return std::nullopt;
    std::string bytes(opened->size, '\0');
    if (::pread(opened->fd.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
      return "(unread)";
    return bytes;
  };
  // The recording is served both through the link and by its own name, because the link's target
  // is a root at this load. The home's pictures are in no root and are not served.
  EXPECT_EQ(text(place.output() / "meeting_1.wav"), "RIFF");
  EXPECT_EQ(text(*disk / "meeting_1.wav"), "RIFF");
  EXPECT_EQ(text(place.home() / "Pictures" / "p.png"), std::nullopt);

  // For each output target the support lists as unusable, the link is repointed and every load
  // must be refused except one into the data folder itself.
  for (const auto& row : place.unusable()) {
    SCOPED_TRACE(row.what);
    place.link_output(row.target);
    // The home's picture named through the link, as far as it leads.
    const fs::path picture = row.kind == base::testing::UnusableOutput::root
                                 ? place.output() / place.home().relative_path() / "Pictures" / "p.png"
                             : row.kind == base::testing::UnusableOutput::holding_data
                                 ? place.output() / ".." / "Pictures" / "p.png"
                                 : place.output() / "Pictures" / "p.png";
    EXPECT_EQ(text(picture), std::nullopt) << picture;
    EXPECT_EQ(text(place.output() / "meeting_1.wav"), std::nullopt);
    EXPECT_EQ(text(place.home() / "Pictures" / "p.png"), std::nullopt);
    // The recording is refused by its own name too, since its folder was a root only through the
    // link.
    EXPECT_EQ(text(*disk / "meeting_1.wav"), std::nullopt);
    // The data folder itself stays in the scope.
    EXPECT_EQ(text(place.data() / "cache" / "c.png"), "CACHE");
  }
  // Pointing the link back at the disk serves the recording again with the same scope object, so
  // its roots were not fixed when the scope was built.
  fs::remove(place.output());
  fs::create_directory_symlink(disk->path(), place.output());
  EXPECT_EQ(text(place.output() / "meeting_1.wav"), "RIFF");
}

TEST(AssetRanges, OneRangeIsHonouredTheRestServesTheWhole) {
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t size;
    RangeKind kind;
    std::uint64_t first, length;
    const char* content_range;  // for partial and unsatisfiable answers
  };
  const Case cases[] = {
      {std::nullopt, 1000, RangeKind::whole, 0, 1000, ""},
      {"bytes=0-99", 1000, RangeKind::partial, 0, 100, "bytes 0-99/1000"},
      {"bytes=100-", 1000, RangeKind::partial, 100, 900, "bytes 100-999/1000"},
      {"bytes=-100", 1000, RangeKind::partial, 900, 100, "bytes 900-999/1000"},
      {"bytes=-5000", 1000, RangeKind::partial, 0, 1000, "bytes 0-999/1000"},
      {"bytes=990-2000", 1000, RangeKind::partial, 990, 10, "bytes 990-999/1000"},
      {" bytes=5-5 ", 1000, RangeKind::partial, 5, 1, "bytes 5-5/1000"},
      {"bytes=1000-", 1000, RangeKind::unsatisfiable, 0, 0, "bytes */1000"},
      {"bytes=-0", 1000, RangeKind::unsatisfiable, 0, 0, "bytes */1000"},
      {"bytes=0-", 0, RangeKind::unsatisfiable, 0, 0, "bytes */0"},
      {"bytes=0-1,5-6", 1000, RangeKind::whole, 0, 1000, ""},
      {"items=0-1", 1000, RangeKind::whole, 0, 1000, ""},
      {"bytes=5-2", 1000, RangeKind::whole, 0, 1000, ""},
      {"bytes=abc", 1000, RangeKind::whole, 0, 1000, ""},
      {"bytes=1x-4", 1000, RangeKind::whole, 0, 1000, ""},
  };
  // The kind is always checked, first and length unless the answer is unsatisfiable, and the
  // Content-Range text unless the whole file is served.
  for (const auto& c : cases) {
    auto a = answer_range(c.header, c.size);
    std::string name(c.header.value_or("(none)"));
    EXPECT_EQ(a.kind, c.kind) << name;
    if (a.kind != RangeKind::unsatisfiable) {
      EXPECT_EQ(a.first, c.first) << name;
      EXPECT_EQ(a.length, c.length) << name;
    }
    if (a.kind != RangeKind::whole) {
      EXPECT_EQ(content_range(a, c.size), c.content_range) << name;
    }
  }
}

TEST(AppScheme, EveryWindowLoadsTheUiWithItsLabel) {
  // The fragment moves after the added query, an empty page becomes index.html, and an existing
  // query is extended with '&'.
  EXPECT_EQ(app_url("index.html", "main"), "quellon-app://localhost/index.html?window=main");
  EXPECT_EQ(app_url("/index.html#prompt", "meeting-prompt"),
            "quellon-app://localhost/index.html?window=meeting-prompt#prompt");
  EXPECT_EQ(app_url("", "a b&c"), "quellon-app://localhost/index.html?window=a%20b%26c");
  EXPECT_EQ(app_url("index.html?x=1", "main"), "quellon-app://localhost/index.html?x=1&window=main");

  struct Case {
    const char* uri;
    bool inside;
  };
  // Another host, a host that only starts with "localhost", the deep-link and asset schemes,
  // another scheme and an empty string all fall outside.
  const Case cases[] = {
      {"quellon-app://localhost/index.html?window=main", true},
      {"quellon-app://localhost/assets/x.js", true},
      {"quellon-app://localhost.example.com/index.html", false},
      {"quellon-app://evil/index.html", false},
      {"quellon://auth?token=1", false},
      {"quellon-asset://localhost/%2Ftmp%2Fa.wav", false},
      {"http://localhost/index.html", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_app_url(c.uri), c.inside) << c.uri;
}

TEST(ContentSecurityPolicy, AppSchemeScriptsOnlyAndNamedConnections) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  };
  // The rows expect scheme and host lower-cased and any path, query and fragment dropped. User
  // info, policy syntax, other schemes and an empty host are expected to give nothing.
  const Case cases[] = {
      {"https://api.quellon.app", "https://api.quellon.app"},
      {"https://API.Quellon.app/v1/x?y#z", "https://api.quellon.app"},
      {"http://127.0.0.1:8123/", "http://127.0.0.1:8123"},
      {"http://[::1]:80/", "http://[::1]:80"},
      {"https://user@host/", std::nullopt},
      {"https://host; script-src *", std::nullopt},
      {"ftp://host/", std::nullopt},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(http_origin(c.url), c.origin) << c.url;

  // The policy must start from nothing allowed, limit scripts to the bundle folder and carry no
  // "unsafe" keyword.
  std::string csp = content_security_policy({"https://api.quellon.app", "https://securetoken.googleapis.com"});
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos);
  // Scripts only from the bundle folder: never from the asset scheme, nor
  // from any other path of the app scheme.
  EXPECT_NE(csp.find("script-src quellon-app://localhost/assets/;"), std::string::npos);
  EXPECT_NE(csp.find("style-src quellon-app:;"), std::string::npos);
  EXPECT_NE(csp.find("connect-src quellon-app: quellon-asset: https://api.quellon.app "
                     "https://securetoken.googleapis.com;"),
            std::string::npos);
  EXPECT_EQ(csp.find("unsafe"), std::string::npos);

  // With the backend and sign-in settings in the environment, their origins are expected right
  // after the asset scheme in connect-src, with the backend's path dropped.
  base::testing::ScopedEnv backend("QUELLON_BACKEND_URL", "http://127.0.0.1:4567/base");
  base::testing::ScopedEnv key("QUELLON_SIGNIN_API_KEY", "demo-key");
  base::testing::ScopedEnv project("QUELLON_SIGNIN_PROJECT", "demo");
  base::testing::ScopedEnv emulator("QUELLON_SIGNIN_EMULATOR", "http://127.0.0.1:4568");
  EXPECT_NE(configured_content_security_policy().find(" quellon-asset: http://127.0.0.1:4567 http://127.0.0.1:4568;"),
            std::string::npos);
}

}  // namespace
}  // namespace shell
