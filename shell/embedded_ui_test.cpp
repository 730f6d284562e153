/*
 * Checks the embedded table against the built UI folder on disk. Every file there must be found by
 * its key and decompress to identical bytes, and the table must hold exactly those files under
 * distinct keys. It also checks path lookup, MIME types by extension, and that shortened or junk
 * data gives nullopt.
 */
#include "shell/embedded_ui.hpp"

#include <set>

#include <gtest/gtest.h>

#include "base/testing.hpp"

namespace shell::embedded_ui {
namespace {

namespace fs = std::filesystem;

// The table is built from ui/dist; a UI rebuilt since then shows up here.
TEST(EmbeddedUi, EveryBuiltFileDecompressesToItsOriginalBytes) {
  const fs::path dist = QUELLON_UI_DIST;
  std::set<std::string> keys;
  for (const auto& f : table()) keys.insert(std::string(f.key, f.key_length));
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // dist/assets/a.js gives "/assets/a.js", the form find expects.
    std::string key = "/" + fs::relative(entry.path(), dist).generic_string();
    const File* f = find(key);
    ASSERT_NE(f, nullptr) << key;
    auto bytes = decompress(*f);
    ASSERT_TRUE(bytes) << key;
    EXPECT_SAME_TEXT(*bytes, base::testing::read(entry.path())) << key;
    // The compressed data must stay under the original size plus 64 bytes.
    EXPECT_LT(f->data_length, bytes->size() + 64) << key;
  }
  // Equal counts rule out duplicate keys and table entries with no file behind them.
  EXPECT_EQ(keys.size(), files);
  EXPECT_EQ(table().size(), files);
}

TEST(EmbeddedUi, LookupAndTypes) {
  const File* index = find("/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(std::string(index->key), "/index.html");
  EXPECT_EQ(std::string(index->mime_type), "text/html; charset=utf-8");
  EXPECT_EQ(find("/missing.js"), nullptr);
  // Keys carry a leading slash, so a bare name matches nothing.
  EXPECT_EQ(find("index.html"), nullptr);
  for (const auto& f : table()) {
    std::string key(f.key, f.key_length);
    if (key.ends_with(".js")) {
      EXPECT_EQ(std::string(f.mime_type), "text/javascript; charset=utf-8") << key;
    }
    if (key.ends_with(".css")) {
      EXPECT_EQ(std::string(f.mime_type), "text/css; charset=utf-8") << key;
    }
  }
}

TEST(EmbeddedUi, DamagedDataIsRefused) {
  const File* index = find("/index.html");
  ASSERT_NE(index, nullptr);
  File truncated = *index;
  // Half a stream ends too early, which decompress reports as failure.
  truncated.data_length /= 2;
  EXPECT_FALSE(decompress(truncated));
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff};
  File garbage{"/x", 2, junk, sizeof junk, "text/plain"};
  EXPECT_FALSE(decompress(garbage));
}

}  // namespace
}  // namespace shell::embedded_ui
