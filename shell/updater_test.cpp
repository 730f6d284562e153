/*
 * Tests the updater's self-contained pieces: version parsing and precedence, strict Base64,
 * minisign public keys and signatures, manifest reading and the atomic file replacement. Keys and
 * signatures come from MinisignSigner objects, and a second signer plays a key the configuration
 * does not hold. Failure cases compare the updater's exact error text, so a reworded message has
 * to be changed here as well. No case fetches anything; check and download_and_install are not
 * called.
 */
#include "shell/updater.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "tests/standins/minisign_signer.hpp"

namespace shell::updater {
namespace {

using base::testing::TempDir;

// ---- versions --------------------------------------------------------------------

TEST(Versions, ParseAcceptsSemanticVersionsOnly) {
  // The last entry is the largest value a std::uint64_t holds, so a component up to that limit
  // parses; the bad list has that value plus one, which must be refused rather than wrap around.
  for (const char* good : {"0.4.100", "1.0.0", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7",
                           "1.0.0-x.7.z.92", "1.0.0+20130313144700", "1.0.0-beta+exp.sha.5114f85",
                           "1.0.0-x-y-z.--", "18446744073709551615.0.0"})
    EXPECT_TRUE(parse_version(good)) << good;
  // Refused shapes: leading zeros in a numeric part (also in pre-release, "1.0.0-01"), empty
  // identifiers, characters other than letters, digits and '-', surrounding spaces, a second '+'
  // and missing components.
  for (const char* bad : {"", "1", "1.0", "1.0.0.0", "01.0.0", "1.02.0", "v1.0.0", "1.0.0-", "1.0.0+", "1.0.0-01",
                          "1.0.0-a..b", "1.0.0-a_b", " 1.0.0", "1.0.0 ", "-1.0.0", "1.0.0+a+b",
                          "18446744073709551616.0.0", "1.0.x"})
    EXPECT_FALSE(parse_version(bad)) << bad;
  // The pre-release is split at its dots into separate strings, while the build part keeps its
  // dots as one string.
  auto v = *parse_version("2.13.7-rc.1+build.5");
  EXPECT_EQ(v.major, 2u);
  EXPECT_EQ(v.minor, 13u);
  EXPECT_EQ(v.patch, 7u);
  EXPECT_EQ(v.pre_release, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v.build, "build.5");
}

TEST(Versions, PrecedenceFollowsSemanticVersioning) {
  // Each is lower than the next.
  const char* ascending[] = {"0.4.99",      "0.4.100",     "0.5.0",      "1.0.0-alpha",  "1.0.0-alpha.1",
                             "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
                             "1.0.0",       "1.0.1",       "1.1.0",      "2.0.0",        "10.0.0"};
  // Every ordered pair is compared, each entry with itself included, and the result must equal
  // exactly -1, 0 or 1, not just have the right sign.
  for (std::size_t i = 0; i < std::size(ascending); ++i)
    for (std::size_t j = 0; j < std::size(ascending); ++j) {
      int c = compare_versions(*parse_version(ascending[i]), *parse_version(ascending[j]));
      int expected = i < j ? -1 : i > j ? 1 : 0;
      EXPECT_EQ(c, expected) << ascending[i] << " vs " << ascending[j];
    }
  // Build metadata takes no part in precedence.
  EXPECT_EQ(compare_versions(*parse_version("1.0.0+a"), *parse_version("1.0.0+b")), 0);
  // Numeric identifiers compare as numbers: 2 < 10, although as text "10" sorts before "2".
  EXPECT_LT(compare_versions(*parse_version("1.0.0-2"), *parse_version("1.0.0-10")), 0);
  // A numeric identifier ranks below any alphanumeric one, however large it is.
  EXPECT_LT(compare_versions(*parse_version("1.0.0-999"), *parse_version("1.0.0-a")), 0);
}

// ---- Base64 -----------------------------------------------------------------------

TEST(Base64, StrictRoundTrip) {
  // Lengths 0 to 6 cover each padding case (none, one '=', two '='), and the last value checks
  // that NUL and high bytes survive.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)})
    EXPECT_EQ(*base64_decode(base64_encode(s)), s);
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  // Each is refused: a length that is not a multiple of four, a trailing line end, '=' inside the
  // text, too much padding, a space, and a character outside the alphabet.
  for (const char* bad : {"Zm9", "Zm9v\n", "Zm=v", "Zm9v====", "Zm 9v", "Zm9*"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

// ---- signatures ---------------------------------------------------------------------

TEST(Signatures, PublicKeyIsTheBase64OfMinisignsTwoLines) {
  standins::MinisignSigner signer;
  auto configured = signer.public_key_config();
  EXPECT_TRUE(parse_public_key(configured).ok());

  auto text = *base64_decode(configured);
  // The 56 characters after the comment line are the key line: Base64 of the 42-byte record of two
  // algorithm bytes, the 8-byte key id and the 32-byte key.
  auto key_line = text.substr(text.find('\n') + 1, 56);
  struct Case {
    std::string value;
    const char* error;
  };
  // The key line without its comment line is not accepted, and a record of 12 bytes rather than 42
  // gets the Ed25519 error.
  const Case cases[] = {
      {"", "no update public key is configured"},
      {"not base64!", "the update public key is not Base64"},
      {base64_encode(key_line), "the update public key is not a minisign public key"},
      {base64_encode("untrusted comment: x\n" + base64_encode("Ed0123456789") + "\n"),
       "the update public key is not a minisign Ed25519 key"},
  };
  // ASSERT_FALSE ends the test before r.error() would be read on a result that succeeded.
  for (const auto& c : cases) {
    auto r = parse_public_key(c.value);
    ASSERT_FALSE(r.ok()) << c.value;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Signatures, MinisignSignaturesOverFileOrDigestVerify) {
  standins::MinisignSigner signer;
  auto key = *parse_public_key(signer.public_key_config());
  std::string message = "#!/bin/sh\necho new quellon\n";
  // The two flag values make the signer produce the two forms verify accepts, over the message
  // itself and over its digest.
  EXPECT_TRUE(verify(key, message, signer.sign(message, true)).ok());
  EXPECT_TRUE(verify(key, message, signer.sign(message, false)).ok());
  // Windows line ends and a missing final line end are still the same text.
  auto sig = signer.sign(message);
  std::string crlf;
  for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(verify(key, message, crlf).ok());
  // Dropping the last character removes the final line end, which the four-line check in the next
  // test shows the signer writes.
  EXPECT_TRUE(verify(key, message, sig.substr(0, sig.size() - 1)).ok());
}

TEST(Signatures, AnythingElseIsRefused) {
  standins::MinisignSigner signer, stranger;
  auto key = *parse_public_key(signer.public_key_config());
  std::string message = "program bytes";
  auto good = signer.sign(message);
  // Keeps only the text before each '\n', so asserting four lines also shows the signature ends
  // with a line end.
  auto lines = [&](const std::string& s) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t at; (at = s.find('\n', start)) != std::string::npos; start = at + 1)
      out.push_back(s.substr(start, at - start));
    return out;
  };
  auto l = lines(good);
  ASSERT_EQ(l.size(), 4u);
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x + "\n";
    return s;
  };
  auto with = [&](std::size_t i, std::string replacement) {
    auto copy = l;
    copy[i] = std::move(replacement);
    return join(copy);
  };
  // In the decoded record byte 40 lies past the two algorithm bytes and the 8-byte key id, inside
  // the 64-byte signature, so the key id still matches and the mismatch itself is reported.
  std::string raw = *base64_decode(l[1]);
  std::string flipped = raw;
  flipped[40] = static_cast<char>(flipped[40] ^ 1);
  std::string other_alg = raw;
  // Changing the second algorithm byte makes the record name an algorithm verify does not know.
  other_alg[1] = 'X';

  struct Case {
    std::string message;
    std::string signature;
    const char* error;
  };
  // The stranger's signature carries a different key id; a replaced trusted comment breaks only
  // the second signature; too few lines, a wrong first-line prefix or a last line that decodes to
  // 3 bytes are refused as not minisign.
  const Case cases[] = {
      {"program bytez", good, "the signature does not match"},
      {message, stranger.sign(message), "signed with another key"},
      {message, with(1, base64_encode(flipped)), "the signature does not match"},
      {message, with(2, "trusted comment: timestamp:1\tfile:other"), "the trusted comment's signature does not match"},
      {message, with(1, base64_encode(other_alg)), "unknown signature algorithm"},
      {message, "", "not a minisign signature"},
      {message, join({l[0], l[1], l[2]}), "not a minisign signature"},
      {message, with(0, "comment: x"), "not a minisign signature"},
      {message, with(3, "AAAA"), "not a minisign signature"},
  };
  for (const auto& c : cases) {
    auto r = verify(key, c.message, c.signature);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

// ---- manifest --------------------------------------------------------------------------

TEST(Manifest, ReadsThisPlatformsEntry) {
  auto sig = base64_encode("signature text");
  // The signature field is stored decoded from Base64, non-ASCII notes come back unchanged, and
  // entries for other platforms are ignored.
  auto m = parse_manifest(R"({"version":"0.5.0","notes":"修正","pub_date":"2026-12-01T00:00:00Z",
    "platforms":{"linux-x86_64":{"url":"https://u.test/q","signature":")" + sig + R"("},
                 "darwin-aarch64":{"url":"https://u.test/m","signature":"x"}}})",
                          "linux-x86_64");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->version, "0.5.0");
  EXPECT_EQ(m->notes, "修正");
  EXPECT_EQ(m->pub_date, "2026-12-01T00:00:00Z");
  EXPECT_EQ(m->url, "https://u.test/q");
  EXPECT_EQ(m->signature, "signature text");

  // Notes and pub_date may be absent; an empty signature string still parses here.
  auto bare = parse_manifest(R"({"version":"1.0.0","platforms":{"p":{"url":"u","signature":""}}})", "p");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->notes);
  EXPECT_FALSE(bare->pub_date);
}

TEST(Manifest, MalformedManifestsAreRefused) {
  struct Case {
    const char* json;
    const char* error_start;
  };
  // A repeated "version" key is refused as not JSON, so one manifest cannot carry two different
  // versions.
  const Case cases[] = {
      {"[]", "the update manifest is not an object"},
      {"{", "the update manifest is not JSON"},
      {R"({"version":"1.0.0","version":"9.0.0","platforms":{}})", "the update manifest is not JSON"},
      {R"({"platforms":{}})", "the manifest's `version` is not a text"},
      {R"({"version":"1.0","platforms":{}})", "the manifest's version `1.0` is not a version"},
      {R"({"version":"1.0.0"})", "the manifest has no `platforms`"},
      {R"({"version":"1.0.0","platforms":{"other":{}}})", "the update offers nothing for p"},
      {R"({"version":"1.0.0","platforms":{"p":{"signature":"AAAA"}}})", "the manifest's `url` is not a text"},
      {R"({"version":"1.0.0","platforms":{"p":{"url":"u"}}})", "the manifest's `signature` is not a text"},
      {R"({"version":"1.0.0","platforms":{"p":{"url":"u","signature":"%%"}}})",
       "the program file's signature is not Base64"},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest(c.json, "p");
    ASSERT_FALSE(r.ok()) << c.json;
    // rfind(…, 0) == 0 means the error starts with the expected text; anything after it may vary.
    EXPECT_EQ(r.error().rfind(c.error_start, 0), 0u) << r.error();
  }
}

// ---- installing ------------------------------------------------------------------------

TEST(Install, ReplacesTheFileInOneRenameKeepingItsMode) {
  TempDir dir;
  auto target = dir / "quellon";
  base::testing::write(target, "old program");
  // A mode other than the default makes it visible whether the new file takes over the target's
  // mode.
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);

  ASSERT_TRUE(replace_file_atomically(target, "new program").ok());
  EXPECT_EQ(base::testing::read(target), "new program");
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 0777, 0755u);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the name; the old one was never rewritten
  // Only the target remains, so the temporary file is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  // A target that does not exist fails and leaves no temporary file behind.
  auto missing = replace_file_atomically(dir / "absent", "x");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace shell::updater
