/*
 * Looks up the generated table of compressed UI files by request path and turns one record's
 * Brotli stream back into its original bytes. find scans the table in order and treats "/" as
 * "/index.html"; decompress runs the whole input through one decoder, collecting output in 64 KiB
 * chunks.
 */
#include "shell/embedded_ui.hpp"

#include <memory>

#include <brotli/decode.h>

namespace shell::embedded_ui {

std::span<const File> table() { return {files, file_count}; }

const File* find(std::string_view path) {
  if (path == "/") path = "/index.html";
  for (const auto& f : table())
    if (std::string_view(f.key, f.key_length) == path) return &f;
  return nullptr;
}

std::optional<std::string> decompress(const File& file) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  size_t available_in = file.data_length;
  const uint8_t* next_in = file.data;
  char chunk[64 * 1024];
  for (;;) {
    size_t available_out = sizeof chunk;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(chunk);
    auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out,
                                                nullptr);
    out.append(chunk, sizeof chunk - available_out);
    // Success with input still left means bytes follow the stream's end, so the file is refused.
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return available_in == 0 ? std::optional(out) : std::nullopt;
    // The chunk filled up: loop to take more output from the same input.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // an error, or input that ends too early
  }
}

}  // namespace shell::embedded_ui
