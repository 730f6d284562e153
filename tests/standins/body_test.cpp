/*
 * Checks that Body's kind follows the Content-Type, that multipart parts come out the same
 * whatever the block size they arrive in, and that the form and query decoders work.
 */
#include "tests/standins/body.hpp"

#include <string>

#include <gtest/gtest.h>

namespace standins {
namespace {

const std::string kType = "multipart/form-data; boundary=XyZ";

// One file part and two text parts, ending with the closing boundary.
std::string sample_multipart(const std::string& file_bytes) {
  return "--XyZ\r\n"
         "Content-Disposition: form-data; name=\"file\"; filename=\"audio.flac\"\r\n"
         "Content-Type: audio/flac\r\n\r\n" +
         file_bytes +
         "\r\n--XyZ\r\n"
         "Content-Disposition: form-data; name=\"skip_summary\"\r\n\r\n"
         "true\r\n--XyZ\r\n"
         "Content-Disposition: form-data; name=\"speaker_profiles\"\r\n\r\n"
         "{}\r\n--XyZ--\r\n";
}

// Delimiter look-alikes inside the file must stay part of the file, however
// the body is cut into blocks on the way in.
TEST(StandinBody, MultipartPartsAreTheSameWhateverTheBlockSize) {
  // Each look-alike misses "\r\n--XyZ": one has a different last letter, "--XyZ" lacks the CRLF
  // before it, one is a cut-short prefix, and a trailing "\r\n-" sits right before the real
  // delimiter.
  const std::string file = "ab\r\n--XyQ--XyZab\r\n--Xy" + std::string(5000, 'q') + "\r\n-";
  const std::string body = sample_multipart(file);
  // The sizes include 1, the 7-byte delimiter length and the whole body, so delimiters and headers
  // get split at many offsets.
  for (std::size_t block : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{64}, body.size()}) {
    SCOPED_TRACE(block);
    Body b(kType);
    // substr clamps at the end, so the last block may be shorter.
    for (std::size_t at = 0; at < body.size(); at += block) b.feed(std::string_view(body).substr(at, block));
    b.finish();
    ASSERT_TRUE(b.multipart_complete());
    ASSERT_EQ(b.parts().size(), 3u);
    EXPECT_EQ(b.parts()[0].name, "file");
    EXPECT_EQ(b.parts()[0].filename, "audio.flac");
    EXPECT_EQ(b.parts()[0].content_type, "audio/flac");
    EXPECT_EQ(b.parts()[0].size, file.size());
    EXPECT_FALSE(b.parts()[0].value);  // file contents are only counted
    EXPECT_EQ(b.parts()[1].value, "true");
    EXPECT_EQ(b.parts()[2].value, "{}");
    // size() counts every byte fed, boundaries and headers included.
    EXPECT_EQ(b.size(), body.size());
  }
}

TEST(StandinBody, MultipartWithoutClosingBoundaryIsIncomplete) {
  Body b(kType);
  b.feed("--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nabc");
  b.finish();
  EXPECT_FALSE(b.multipart_complete());
  ASSERT_EQ(b.parts().size(), 1u);
  // The three file bytes reach the part only through finish().
  EXPECT_EQ(b.parts()[0].size, 3u);
}

TEST(StandinBody, KindsFollowTheContentType) {
  struct Case {
    const char* type;
    Body::Kind kind;
  } cases[] = {
      {"application/json", Body::Kind::json},
      {"Application/JSON; charset=utf-8", Body::Kind::json},
      {"application/x-www-form-urlencoded", Body::Kind::form},
      {"text/plain", Body::Kind::text},
      {"multipart/form-data; boundary=\"a;b\"", Body::Kind::multipart},
      {"multipart/form-data", Body::Kind::raw},  // no boundary: nothing to split on
      {"application/octet-stream", Body::Kind::raw},
      {"", Body::Kind::raw},
  };
  // The cases include a quoted boundary holding ';' and an empty type.
  for (const auto& c : cases) EXPECT_EQ(Body(c.type).kind(), c.kind) << c.type;
  Body raw("application/octet-stream");
  raw.feed(std::string(1000, 'x'));
  EXPECT_EQ(raw.size(), 1000u);
  // Raw bodies are counted, never kept.
  EXPECT_TRUE(raw.kept().empty());
}

TEST(StandinBody, FormsAndQueriesAreDecoded) {
  auto fields = parse_urlencoded("upload_id=u1-2&filename=audio.flac&x=a%20b%26c+d&empty=&flag");
  ASSERT_EQ(fields.size(), 5u);
  // %26 is decoded after the split on '&', so it stays in the value, and '+' becomes a blank.
  EXPECT_EQ(fields[2], (std::pair<std::string, std::string>{"x", "a b&c d"}));
  EXPECT_EQ(fields[3].second, "");
  EXPECT_EQ(fields[4], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(url_decode("%E4%BC%9A%zz%4"), "会%zz%4");
}

}  // namespace
}  // namespace standins
