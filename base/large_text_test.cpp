#include "base/large_text.hpp"

#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bench/process_memory.hpp"

namespace base {
namespace {

double resident_mib() {
  auto m = bench::memory_of(::getpid());
  return m ? m->rss / 1024 : 0;
}

// However a text is built (short, past the heap's size in small steps, with
// room made first, from a string taken over), it holds what was appended, and
// only a long one has a mapping of its own.
TEST(LargeText, HoldsItsBytesInTheHeapOrInAMappingOfItsOwn) {
  struct Case {
    const char* name;
    std::string start;     // taken over
    std::size_t reserved;  // room made first
    std::size_t pieces;    // appended, each a different 1,000 bytes
    bool mapped;
  };
  const std::size_t past_heap = LargeText::heap_limit / 1000 + 1;
  const std::vector<Case> cases = {
      {"empty", "", 0, 0, false},
      {"short", "", 0, 3, false},
      {"up to the heap's size", std::string(LargeText::heap_limit - 3000, 'a'), 0, 3, false},
      {"past it in small steps", "", 0, past_heap, true},
      {"far past it", "", 0, past_heap * 100, true},
      {"room made for a long text", "", LargeText::heap_limit * 2, 1, true},
      {"room made for a short one", "", 1000, 1, false},
      {"a long string taken over", std::string(LargeText::heap_limit * 3, 'b'), 0, 0, false},
      {"a long string taken over, then more", std::string(LargeText::heap_limit * 3, 'b'), 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LargeText text(c.start);
    std::string expected = c.start;
    if (c.reserved) text.reserve(c.reserved);
    for (std::size_t i = 0; i < c.pieces; ++i) {
      std::string piece(1000, static_cast<char>('A' + i % 26));
      piece.replace(0, std::to_string(i).size(), std::to_string(i));
      text += piece;
      expected += piece;
    }
    EXPECT_EQ(text.size(), expected.size());
    EXPECT_TRUE(text == expected);
    EXPECT_EQ(text.mapped(), c.mapped);

    // Copied, each has the bytes.
    LargeText copy(text);
    EXPECT_TRUE(copy == expected);
    EXPECT_EQ(copy.mapped(), expected.size() > LargeText::heap_limit);
    LargeText copied(std::string("replaced"));
    copied = copy;
    EXPECT_TRUE(copied == expected);
    EXPECT_TRUE(copy == expected);

    // Moved, the bytes go along and the source is left empty.
    LargeText moved(std::move(text));
    EXPECT_TRUE(moved == expected);
    EXPECT_TRUE(text.empty());
    LargeText assigned(std::string("replaced"));
    assigned = std::move(moved);
    EXPECT_TRUE(assigned == expected);
    EXPECT_TRUE(moved.empty());
    moved += "again";
    EXPECT_TRUE(moved == "again");
  }
}

// Large texts built on many threads at once, and gone, leave no more behind
// than the few mappings kept for the next ones; the next ones use those
// instead of taking more.
TEST(LargeText, TextsThatWentLeaveOnlyTheKeptMappings) {
  constexpr double mib = 32;
  constexpr std::size_t threads = 8;
  auto build = [] {
    LargeText text;
    const std::string piece(std::size_t{64} << 10, 'x');  // small pieces: the heap keeps nothing of them
    for (int i = 0; i < mib * 16; ++i) text += piece;
    return text;
  };
  const double before = resident_mib();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<LargeText> texts(threads);
    std::vector<std::thread> builders;
    for (auto& t : texts) builders.emplace_back([&t, &build] { t = build(); });
    for (auto& b : builders) b.join();
    EXPECT_GE(resident_mib(), before + threads * mib - 16);
    texts.clear();
    EXPECT_LE(resident_mib(), before + LargeText::kept_mappings * mib + 16);
  }
  for (int i = 0; i < 5; ++i) {
    LargeText again = build();
    EXPECT_LE(resident_mib(), before + LargeText::kept_mappings * mib + 16);
  }
}

}  // namespace
}  // namespace base
