/*
 * Checks that log records reach a receiver only while one is installed. Records written before
 * installation, and after removal with nullptr, are dropped without failing.
 */
#include "base/log.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Log, RecordsReachTheInstalledReceiverOnly) {
  base::log::info("before any receiver");  // goes nowhere, and does not fail
  std::vector<std::pair<base::log::Level, std::string>> seen;
  base::log::set_receiver([&](base::log::Level level, std::string_view text) { seen.emplace_back(level, text); });
  base::log::info("one");
  base::log::warn("two");
  // nullptr makes an empty std::function, which set_receiver treats as removing the receiver.
  base::log::set_receiver(nullptr);
  base::log::info("after removal");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(base::log::Level::info, std::string("one")));
  EXPECT_EQ(seen[1], std::make_pair(base::log::Level::warn, std::string("two")));
}

}  // namespace
