#include "base/large_text.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace base {

namespace {

struct Mapping {
  char* at = nullptr;
  std::size_t capacity = 0;
};

std::size_t page_rounded(std::size_t n) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

// The mappings of texts that went, kept (with their pages in place) for the
// next large texts.
class Kept {
 public:
  // A mapping for a text of `size` bytes: the smallest kept one that holds
  // it, else the largest kept one (to be grown), else none.
  Mapping take(std::size_t size) {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return {};
    auto holds = [&](const Mapping& m) { return m.capacity >= size; };
    auto best = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (best == idle_.end()) {
        best = it;
      } else if (holds(*it) != holds(*best)) {
        if (holds(*it)) best = it;
      } else if (holds(*it) ? it->capacity < best->capacity : it->capacity > best->capacity) {
        best = it;
      }
    }
    Mapping m = *best;
    idle_.erase(best);
    return m;
  }

  // Keeps `m`, or unmaps the smallest of the kept ones and `m` when there
  // would be more than `kept_mappings`.
  void give(Mapping m) {
    {
      std::lock_guard lock(mutex_);
      idle_.push_back(m);
      if (idle_.size() <= LargeText::kept_mappings) return;
      auto smallest = std::min_element(idle_.begin(), idle_.end(),
                                       [](const Mapping& a, const Mapping& b) { return a.capacity < b.capacity; });
      m = *smallest;
      idle_.erase(smallest);
    }
    ::munmap(m.at, m.capacity);
  }

 private:
  std::mutex mutex_;
  std::vector<Mapping> idle_;
};

Kept& kept() {
  static Kept* instance = new Kept();  // lives until the process ends: texts may go after static destruction
  return *instance;
}

}  // namespace

LargeText::LargeText(LargeText&& other) noexcept
    : heap_(std::move(other.heap_)), mapped_(other.mapped_), size_(other.size_), capacity_(other.capacity_) {
  other.heap_.clear();
  other.mapped_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

LargeText& LargeText::operator=(LargeText&& other) noexcept {
  if (this != &other) {
    release();
    heap_ = std::move(other.heap_);
    mapped_ = other.mapped_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    other.heap_.clear();
    other.mapped_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

LargeText& LargeText::operator=(const LargeText& other) {
  if (this != &other) *this = LargeText(other);
  return *this;
}

LargeText::~LargeText() { release(); }

void LargeText::release() {
  if (mapped_) kept().give({mapped_, capacity_});
  mapped_ = nullptr;
  size_ = capacity_ = 0;
}

void LargeText::reserve(std::size_t size) {
  if (mapped_ ? size > capacity_ : size > heap_limit) {
    grow(size);
  } else if (!mapped_) {
    heap_.reserve(size);
  }
}

void LargeText::append(std::string_view bytes) {
  const std::size_t needed = size() + bytes.size();
  if (!mapped_ && needed <= heap_limit) {
    heap_.append(bytes);
    return;
  }
  if (!mapped_ || needed > capacity_) grow(std::max(needed, capacity_ * 2));
  std::memcpy(mapped_ + size_, bytes.data(), bytes.size());
  size_ = needed;
}

void LargeText::grow(std::size_t capacity) {
  capacity = page_rounded(capacity);
  if (!mapped_) {
    Mapping m = kept().take(capacity);
    if (!m.at) {
      void* at = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (at == MAP_FAILED) throw std::bad_alloc();
      m = {static_cast<char*>(at), capacity};
    }
    mapped_ = m.at;
    capacity_ = m.capacity;
    std::memcpy(mapped_, heap_.data(), heap_.size());
    size_ = heap_.size();
    std::string().swap(heap_);
  }
  if (capacity > capacity_) {
    // Grown in place or moved with its pages: nothing is copied or faulted in again.
    void* at = ::mremap(mapped_, capacity_, capacity, MREMAP_MAYMOVE);
    if (at == MAP_FAILED) throw std::bad_alloc();
    mapped_ = static_cast<char*>(at);
    capacity_ = capacity;
  }
}

}  // namespace base
