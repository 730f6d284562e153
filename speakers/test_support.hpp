#pragma once
// A private data folder per test, and helpers to put a profile document in
// it and read it back.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/testing.hpp"
#include "speakers/profile_store.hpp"

namespace speakers::testing {

struct DataFolder {
  base::testing::TempDir dir;
  base::testing::ScopedEnv data{"QUELLON_DATA_DIR", (dir / "data").string()};
  base::testing::ScopedEnv home{"HOME", (dir / "home").string()};

  std::filesystem::path profiles() const { return dir / "data" / "speaker_profiles.json"; }
  std::filesystem::path output() const { return dir / "data" / "output"; }
  void put_profiles(const std::string& json_text) const { base::testing::write(profiles(), json_text); }
  base::json::Ordered read_profiles() const {
    auto parsed = base::json::parse(base::testing::read(profiles()));
    EXPECT_TRUE(parsed.ok());
    return parsed ? *parsed : base::json::Ordered();
  }
};

}  // namespace speakers::testing
