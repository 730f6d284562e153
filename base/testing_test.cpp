#include "base/testing.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "base/output_links_testing.hpp"
#include "base/utf8.hpp"

namespace base::testing {
namespace {

using namespace std::chrono_literals;

// Twenty times what the test timed beside, never under the floor nor over
// the test's ceiling, even when the ceiling is the lower of the two.
TEST(PromptLimit, TwentyTimesWhatWasTimedBetweenTheFloorAndTheCeiling) {
  struct Row {
    std::chrono::nanoseconds beside;
    std::chrono::milliseconds ceiling;
    std::chrono::milliseconds limit;
  };
  const Row rows[] = {
      {0ns, 60s, prompt_floor},
      {100ms, 60s, prompt_floor},
      {1s, 60s, 20s},
      {250'000'001ns, 60s, 5001ms},  // rounded up to the next millisecond
      {1500ms, 8s, 8s},
      {10min, 30s, 30s},  // a slow sample beside does not let the fault's time pass
      {0ns, 2s, 2s},      // a ceiling under the floor wins
      {1s, 2s, 2s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.beside.count()) + " ns beside, ceiling " + std::to_string(row.ceiling.count()) +
                 " ms");
    EXPECT_EQ(prompt_limit(row.beside, row.ceiling), row.limit);
  }
}

// Two texts are told apart by their first differing byte, with both lengths
// and a short excerpt of each, however long they are.
TEST(TextDifference, SaysWhereTwoTextsFirstDifferAndLittleElse) {
  const std::string a(std::size_t{3} << 20, 'a');
  const std::string with_cr = a.substr(0, std::size_t{1} << 20) + "\r" + a.substr((std::size_t{1} << 20) + 1);
  const std::string with_lf = a.substr(0, std::size_t{1} << 20) + "\n" + a.substr((std::size_t{1} << 20) + 1);
  const std::string around(24, 'a');
  struct Row {
    const char* name;
    std::string actual, expected, difference;
  };
  const Row rows[] = {
      {"the same", with_cr, with_cr, ""},
      {"both empty", "", "", ""},
      {"one byte in the middle of megabytes", with_cr, with_lf,
       "they differ first at byte 1048576 (3145728 bytes, expected 3145728)\n"
       "  actual:   …\"" + around + "\\r" + around.substr(1) + "\"…\n"
       "  expected: …\"" + around + "\\n" + around.substr(1) + "\"…"},
      {"one is shorter", "abc", "abcd",
       "they differ first at byte 3 (3 bytes, expected 4)\n  actual:   \"abc\" (end)\n  expected: \"abcd\" (end)"},
      {"at the start, quotes and controls escaped", "\"\\\x01\x7f", "x",
       "they differ first at byte 0 (4 bytes, expected 1)\n  actual:   \"\\\"\\\\\\x01\\x7f\" (end)\n"
       "  expected: \"x\" (end)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(text_difference(row.actual, row.expected), row.difference);
  }
  // An excerpt is cut between characters, never inside one.
  const std::string japanese = "議事録の本文です。" + std::string(30, 'x');
  std::string changed = japanese;
  changed[std::string("議事録の本文です。").size() + 20] = 'y';
  const std::string said = text_difference(changed, japanese);
  EXPECT_TRUE(utf8::is_valid(said)) << said;
  EXPECT_NE(said.find("…\"す。" + std::string(20, 'x') + "y"), std::string::npos) << said;
}

TEST(TextDifference, TheChecksFailWithTheDifferenceAndPassOnTheSame) {
  static const std::string long_text = std::string(std::size_t{1} << 20, 'x') + "\r";
  static const std::string other = std::string(std::size_t{1} << 20, 'x') + "\n";
  EXPECT_SAME_TEXT(long_text, long_text);
  ASSERT_SAME_TEXT(std::string_view(long_text), long_text);
  EXPECT_NONFATAL_FAILURE(EXPECT_SAME_TEXT(long_text, other) << "the row", "differ first at byte 1048576");
  EXPECT_NONFATAL_FAILURE(EXPECT_SAME_TEXT(long_text, other) << "the row", "the row");
  EXPECT_FATAL_FAILURE(ASSERT_SAME_TEXT(long_text, other), "expected: …\"xxxxxxxxxxxxxxxxxxxxxxxx\\n\" (end)");
}

// The uses of an exchanged run begin only once the link was first
// exchanged: an exchange step that holds off its first success for a while
// sees no use meanwhile, however the two threads are scheduled, and the run
// then ends by its counts with both answers seen. Each use lets the other
// thread run, so that exchanges race the uses even on a single core.
TEST(WhileExchanging, NoUseRunsBeforeTheFirstExchange) {
  constexpr auto hold_off = 100ms;
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> exchanged{false};
  bool good = false;
  const SwapRun run = while_exchanging(
      [&] {
        if (std::chrono::steady_clock::now() - start < hold_off) return false;
        exchanged = true;
        return true;
      },
      [&] {
        if (!exchanged) ADD_FAILURE() << "a use ran before the link was first exchanged";
        std::this_thread::yield();
        return good = !good;
      },
      20, 5);
  EXPECT_GT(run.swaps, 0);
  EXPECT_GE(run.used, 5);
  EXPECT_GE(run.refused, 5);
}

// A run whose link is not exchanged fails, and within the limit it is given
// rather than the suite's wait: never exchanged at all, or exchanged once
// before the uses and never while they run.
TEST(WhileExchanging, ARunWithoutAnExchangeFailsWithinItsLimit) {
  struct Row {
    const char* name;
    int exchanges;
    const char* failure;
  };
  const Row rows[] = {
      {"never exchanged", 0, "the link was not exchanged once in 200 ms"},
      {"exchanged before the uses alone", 1, "the link was not exchanged in 200 ms while the uses ran"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int left = row.exchanges;  // only the exchanging thread counts it down
    int uses = 0;
    const auto exchanged_run = [&] {
      while_exchanging(
          [&] {
            if (left == 0) return false;
            --left;
            return true;
          },
          [&] {
            ++uses;
            return true;
          },
          1, 0, 10, 200ms);
    };
    EXPECT_NONFATAL_FAILURE(exchanged_run(), row.failure);
    if (row.exchanges == 0) {
      EXPECT_EQ(uses, 0);
    }
  }
}

}  // namespace
}  // namespace base::testing
