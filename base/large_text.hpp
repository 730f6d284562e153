#pragma once
// Text that may be large (a list of thousands of records written as JSON, the
// file it was read from) and lives only until it is sent.
//
// glibc, left to itself, serves a large block from the heap of the thread
// that asks for it once a block of that size has been freed (its mmap
// threshold follows the largest block freed), and the free top of a thread's
// heap never goes back to the system, not even on malloc_trim (the runtime
// holds that threshold where it starts: base/runtime.cpp). Large texts built
// on many threads at once would so leave a list's worth of memory with each
// thread. A LargeText keeps
// a short text in the heap, but one that outgrows `heap_limit` (set below the
// size glibc maps by itself) moves to a mapping of its own, grown in place and
// never seen by malloc; when the text goes, its mapping is unmapped, except
// the last few, which are kept for the next large texts: a large answer asked
// for again and again then finds its memory already in place instead of
// faulting it in anew, and answers built at once leave no more than those.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace base {

class LargeText {
 public:
  // Texts longer than this leave the heap for a mapping of their own.
  static constexpr std::size_t heap_limit = std::size_t{32} << 10;
  // How many mappings of texts that went are kept for the next ones: a
  // large answer needs two (the file it was read from and the text sent).
  static constexpr std::size_t kept_mappings = 2;

  LargeText() = default;
  // Takes `text` as it is (it stays in the heap until something is appended).
  explicit LargeText(std::string text) : heap_(std::move(text)) {}
  LargeText(LargeText&& other) noexcept;
  LargeText& operator=(LargeText&& other) noexcept;
  // A copy has the bytes in a place of its own (where a text built so would).
  LargeText(const LargeText& other) { append(other.view()); }
  LargeText& operator=(const LargeText& other);
  ~LargeText();

  // Room for `size` bytes in all, so that appending up to it moves nothing.
  void reserve(std::size_t size);
  void append(std::string_view bytes);
  LargeText& operator+=(std::string_view bytes) {
    append(bytes);
    return *this;
  }

  const char* data() const { return mapped_ ? mapped_ : heap_.data(); }
  std::size_t size() const { return mapped_ ? size_ : heap_.size(); }
  bool empty() const { return size() == 0; }
  std::string_view view() const { return {data(), size()}; }
  // Whether the text has a mapping of its own (for tests).
  bool mapped() const { return mapped_ != nullptr; }

  friend bool operator==(const LargeText& a, std::string_view b) { return a.view() == b; }

 private:
  // Moves the text to a mapping of at least `capacity` bytes, or grows its
  // mapping to that.
  void grow(std::size_t capacity);
  void release();

  std::string heap_;
  char* mapped_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

namespace fs {
// Reads a whole file that may be large (as read_file and read_fd in
// base/fs.hpp do).
Result<LargeText> read_large_file(const std::filesystem::path& path);
Result<LargeText> read_large_fd(int fd);
}  // namespace fs

}  // namespace base
