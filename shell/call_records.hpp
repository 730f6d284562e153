#pragma once
// What a build with the test hooks keeps of the calls it saw, for the /test/
// controls and the tests to read: the latest records only, bounded by the
// bytes they hold, and each long text kept as its start and its size. Such a
// build also serves the README's run, where a browser page saves its whole
// meeting list on every change, so nothing here may grow with the number of
// calls or with their size. A release build keeps no records at all.
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/utf8.hpp"

namespace shell::call_records {

// The longest text a record keeps whole.
inline constexpr std::size_t text_limit = 4096;
// What the records of one kind hold at most, together.
inline constexpr std::size_t default_budget = std::size_t(1) << 20;
// What a record costs besides its texts.
inline constexpr std::size_t record_overhead = 64;

// `text` when it is at most `limit` bytes; else its first `limit` bytes
// (never half a character) followed by its size.
inline std::string clip(std::string_view text, std::size_t limit = text_limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(base::utf8::truncate_bytes(text, limit));
  out += "…[" + std::to_string(text.size()) + " bytes]";
  return out;
}

// The latest records, oldest first, whose sizes together stay within the
// budget (the newest is kept whatever its size).
template <class T>
class Bounded {
 public:
  explicit Bounded(std::size_t budget = default_budget) : budget_(budget) {}

  void push(T record, std::size_t bytes) {
    bytes += record_overhead;
    items_.push_back({std::move(record), bytes});
    total_ += bytes;
    while (total_ > budget_ && items_.size() > 1) {
      total_ -= items_.front().bytes;
      items_.pop_front();
    }
  }
  std::vector<T> all() const {
    std::vector<T> out;
    out.reserve(items_.size());
    for (const auto& item : items_) out.push_back(item.record);
    return out;
  }
  std::size_t bytes() const { return total_; }

 private:
  struct Item {
    T record;
    std::size_t bytes;
  };
  std::deque<Item> items_;
  std::size_t total_ = 0;
  std::size_t budget_;
};

}  // namespace shell::call_records
