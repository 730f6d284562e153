/*
 * Checks the level mapping against square waves of known power, on_input's gating by running, the
 * parsing of the microphone permission test double, and the file input's chunking and its open
 * error.
 */
#include "dictation/audio.hpp"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "base/testing.hpp"

namespace dictation::audio {
namespace {

using namespace std::chrono_literals;

// Little-endian 16-bit samples.
std::string pcm(const std::vector<std::int16_t>& samples) {
  std::string out;
  for (auto s : samples) {
    // Casting to unsigned first splits a negative sample into its two's-complement bytes, low byte
    // first.
    const auto u = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// A square wave of amplitude `a` has mean power a²: its level is exact.
std::string square(double dbfs, std::size_t n = 640) {
  // The amplitude is 10^(dB/20) of full scale: -30 dB gives round(32768 × 0.0316) = 1036.
  const auto a = static_cast<std::int16_t>(std::lround(32768.0 * std::pow(10.0, dbfs / 20.0)));
  std::vector<std::int16_t> s(n);
  // Alternating ±a makes every sample's square a², so the mean power is exactly a² whatever n is.
  for (std::size_t i = 0; i < n; ++i) s[i] = i % 2 ? a : static_cast<std::int16_t>(-a);
  return pcm(s);
}

TEST(Level, MapsMeanPowerFromMinus50To0dBLinearly) {
  struct Case {
    std::string name;
    std::string chunk;
    float level;
  };
  // A tolerance of 0.002 absorbs the rounding of a. At -70 dB the level falls below the -50 dB
  // floor and clamps to 0; full scale is 0 dB and clamps to 1.
  const std::vector<Case> cases = {
      {"silence", std::string(1280, '\0'), 0.0f},
      {"empty", "", 0.0f},
      {"one byte", std::string(1, '\x7f'), 0.0f},
      {"full scale", pcm(std::vector<std::int16_t>(640, -32768)), 1.0f},
      {"-10 dBFS", square(-10), 1.0f},
      {"-30 dBFS", square(-30), 0.5f},
      {"-40 dBFS", square(-40), 0.25f},
      {"-50 dBFS", square(-50), 0.0f},
      {"-70 dBFS", square(-70), 0.0f},
  };
  for (const auto& c : cases) EXPECT_NEAR(level_of(c.chunk), c.level, 0.002) << c.name;
  // A trailing odd byte is not measured.
  EXPECT_FLOAT_EQ(level_of(square(-30) + "\x7f"), level_of(square(-30)));
}

TEST(OnInput, CopiesAndMeasuresWhileRunningOnly) {
  Ctx ctx;
  std::vector<std::pair<std::string, float>> got;
  ctx.deliver = [&](std::string chunk, float level) { got.emplace_back(std::move(chunk), level); };
  const std::string chunk = square(-30);
  EXPECT_TRUE(on_input(ctx, chunk.data(), chunk.size()));
  EXPECT_TRUE(on_input(ctx, chunk.data(), 0));  // empty buffers deliver nothing
  // Once running is false, the chunk is not delivered and the call reports that the input should
  // stop.
  ctx.running = false;
  EXPECT_FALSE(on_input(ctx, chunk.data(), chunk.size()));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, chunk);
  EXPECT_NEAR(got[0].second, 0.5f, 0.002);
}

TEST(MicPermission, AuthorizedUnlessTheTestDoubleSaysOtherwise) {
  // "7" is capped at 3, and "bogus", which is not a number, falls back to 0.
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {std::nullopt, 3}, {"authorized", 3}, {"notDetermined", 0}, {"restricted", 1},
      {"denied", 2},     {"7", 3},          {"2", 2},             {"bogus", 0}};
  for (const auto& [value, expected] : cases) {
    base::testing::ScopedEnv env("QUELLON_TEST_MIC_AUTH", value);
    EXPECT_EQ(mic_permission(), expected) << value.value_or("(unset)");
  }
}

TEST(FileInput, DeliversTheFileInChunksOf1280BytesAndStopsWhenDropped) {
  base::testing::TempDir dir;
  std::string bytes;
  // Three 1,280-byte square waves at -20, -30 and -40 dBFS, then 100 bytes that arrive as a short
  // final chunk.
  for (int i = 0; i < 3; ++i) bytes += square(-20 - 10 * i);
  bytes += std::string(100, '\x01');  // a short last read
  base::testing::write(dir / "mic.raw", bytes);

  // Declared before the recorder, so the channel outlives the reader thread that sends to it.
  base::Channel<std::string> chunks;
  auto ctx = std::make_unique<Ctx>();
  ctx->deliver = [&](std::string chunk, float) { chunks.send(std::move(chunk)); };
  auto input = open_file_input(dir / "mic.raw", *ctx);
  ASSERT_TRUE(input.ok()) << input.error();
  Recorder recorder(std::move(ctx), std::move(*input));
  std::string got;
  // One chunk per 40 ms tick: the file's 3,940 bytes arrive as three full chunks followed by the
  // 100-byte remainder.
  for (int i = 0; i < 4; ++i) {
    auto c = chunks.recv_for(base::testing::wait_limit);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->size(), i < 3 ? 1280u : 100u);
    got += *c;
  }
  EXPECT_EQ(got, bytes);

  Ctx other;
  auto missing = open_file_input(dir / "absent.raw", other);
  ASSERT_FALSE(missing.ok());
  // -2 is the negated errno for a missing file.
  EXPECT_EQ(missing.error(), "マイクを開けませんでした (open -2)");
}

}  // namespace
}  // namespace dictation::audio
