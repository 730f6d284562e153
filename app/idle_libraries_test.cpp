// The idle program's judge (test_idle_libraries.hpp) on canned
// /proc/<pid>/maps texts: what an idle program maps today passes, a library
// it does not map today fails whatever its kind, and the same libraries of
// newer versions pass.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/test_idle_libraries.hpp"

namespace app {
namespace {

// An idle program's mappings as Debian 12 shows them, one line per file.
const std::string kToday = R"(56019521b000-560195246000 r--p 00000000 fe:00 5467280                    /home/dev/quellon/build/bin/quellon
5601956e3000-5601956e9000 rw-p 00000000 00:00 0 
5601c9c92000-5601c9cd9000 rw-p 00000000 00:00 0                          [heap]
7f7ff8351000-7f7ff8355000 r--p 00000000 fe:00 5467279                    /home/dev/quellon/build/bin/libquellon_cloudkit.so
7f80023cd000-7f80023d2000 r--p 00000000 fe:00 333069                     /usr/lib/x86_64-linux-gnu/libgpg-error.so.0.33.1
7f80023f5000-7f80023f8000 r--p 00000000 fe:00 333203                     /usr/lib/x86_64-linux-gnu/liblz4.so.1.9.4
7f800241b000-7f8002420000 r--p 00000000 fe:00 14884875                   /usr/lib/x86_64-linux-gnu/libzstd.so.1.5.4
7f80024d7000-7f80024e6000 r--p 00000000 fe:00 332999                     /usr/lib/x86_64-linux-gnu/libgcrypt.so.20.4.1
7f800261e000-7f8002644000 r--p 00000000 fe:00 332835                     /usr/lib/x86_64-linux-gnu/libc.so.6
7f8002800000-7f8002899000 r--p 00000000 fe:00 333430                     /usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30
7f8002a2c000-7f8002a30000 r--p 00000000 fe:00 333207                     /usr/lib/x86_64-linux-gnu/liblzma.so.5.4.1
7f8002a5b000-7f8002a5e000 r--p 00000000 fe:00 332846                     /usr/lib/x86_64-linux-gnu/libcap.so.2.66
7f8002a67000-7f8002a6a000 r--p 00000000 fe:00 332993                     /usr/lib/x86_64-linux-gnu/libgcc_s.so.1
7f8002a89000-7f8002a99000 r--p 00000000 fe:00 333211                     /usr/lib/x86_64-linux-gnu/libm.so.6
7f8002b69000-7f8002b6c000 r--p 00000000 fe:00 332959                     /usr/lib/x86_64-linux-gnu/libfmt.so.9.1.0
7f8002b89000-7f8002b9f000 r--p 00000000 fe:00 14884878                   /usr/lib/x86_64-linux-gnu/libsystemd.so.0.35.0
7f8002c59000-7f8002c8d000 r--p 00000000 fe:00 333416                     /usr/lib/x86_64-linux-gnu/libspdlog.so.1.10.0
7f8002cee000-7f8002cf2000 r--p 00000000 00:00 0                          [vvar]
7f8002cf4000-7f8002cf6000 r-xp 00000000 00:00 0                          [vdso]
7f8002cf6000-7f8002cf7000 r--p 00000000 fe:00 332383                     /usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2
7ffd1b09a000-7ffd1b0bb000 rw-p 00000000 00:00 0                          [stack]
ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]
)";

// Builds one maps line for an extra file at a fixed address range and inode, so each case differs
// from kToday only in the paths it appends; the closing newline keeps appended lines apart, as in
// the "libraries loaded on first use" case, which joins four of them.
std::string line(const std::string& path) {
  return "7f8003000000-7f8003004000 r--p 00000000 fe:00 440001                     " + path + "\n";
}

// Replaces only the first place `from` appears; when `from` is absent it records a failure naming
// it and returns the text unchanged, so a misspelled old version fails the test instead of quietly
// testing today's set again.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Each case pairs a maps text with the exact list of file names the judge must report for it, so a
// passing case pins down both what is flagged and what is let through.
TEST(IdleLibraries, JudgesMapsByWhatAnIdleProgramMapsToday) {
  const std::string lib = "/usr/lib/x86_64-linux-gnu/";
  struct Case {
    const char* what;
    std::string maps;
    // Names are given without their folders, and the loaded-on-first-use case lists them in name
    // order (libcurl, libicuuc, libpulse, libquellon_websocket) although they were appended as
    // libpulse, libcurl, libicuuc, libquellon_websocket, so the judge's result must come in that
    // order.
    std::vector<std::string> unexpected;
  };
  // The "(deleted)" case expects the bare library name without its suffix, while locale data and a
  // memfd expect an empty list; libcapi20 must fail even though its name starts with the allowed
  // libcap.
  const std::vector<Case> cases = {
      {"today's set", kToday, {}},
      {"a resampler linked at start", kToday + line(lib + "libsoxr.so.0.1.2"), {"libsoxr.so.0.1.2"}},
      {"ALSA linked at start", kToday + line(lib + "libasound.so.2.0.0"), {"libasound.so.2.0.0"}},
      {"libraries loaded on first use, loaded",
       kToday + line(lib + "libpulse.so.0.24.2") + line(lib + "libcurl.so.4.8.0") + line(lib + "libicuuc.so.72.1") +
           line("/home/dev/quellon/build/bin/libquellon_websocket.so"),
       {"libcurl.so.4.8.0", "libicuuc.so.72.1", "libpulse.so.0.24.2", "libquellon_websocket.so"}},
      {"newer versions of allowed libraries",
       replaced(replaced(replaced(kToday, "libstdc++.so.6.0.30", "libstdc++.so.6.0.32"), "libfmt.so.9.1.0",
                         "libfmt.so.10.1.1"),
                "libsystemd.so.0.35.0", "libsystemd.so.0.38.0"),
       {}},
      {"a name that only begins like an allowed one", kToday + line(lib + "libcapi20.so.3.0.6"),
       {"libcapi20.so.3.0.6"}},
      {"a replaced library still mapped", kToday + line(lib + "libasound.so.2.0.0 (deleted)"), {"libasound.so.2.0.0"}},
      {"files that are no libraries", kToday + line("/usr/lib/locale/C.utf8/LC_CTYPE") + line("/memfd:quellon (deleted)"),
       {}},
  };
  // Whole vectors are compared, so an extra, missing or reordered name fails the case, and the
  // streamed `c.what` names which case failed.
  for (const auto& c : cases) EXPECT_EQ(testing::unexpected_idle_libraries(c.maps), c.unexpected) << c.what;
}

}  // namespace
}  // namespace app
