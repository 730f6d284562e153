#pragma once
// The UI files built into the program: one record per file of the built UI
// folder, each Brotli-compressed at build time and decompressed when a window
// asks for it.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell::embedded_ui {

struct File {
  const char* key;  // "/index.html", "/assets/index-….js", …
  std::size_t key_length;
  const unsigned char* data;  // Brotli stream
  std::size_t data_length;
  const char* mime_type;
};

// The generated table (see embed_ui_tool.cpp).
extern const File files[];
extern const std::size_t file_count;

std::span<const File> table();

// The record for a request path; "/" names "/index.html".
const File* find(std::string_view path);

// The file's original bytes; nullopt when its data is not a valid Brotli stream.
std::optional<std::string> decompress(const File& file);

}  // namespace shell::embedded_ui
