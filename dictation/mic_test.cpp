/*
 * Drives WarmMic with a fake input the test controls: FakeInputs counts openings and closings and
 * keeps the Ctx the microphone passed in, so `feed` can run `audio::on_input` on it as the real
 * input's callback would. Received collects the chunks a sink got. The cases cover swapping the
 * sink on a second `begin`, refusal while a recording starts, a failed opening, and closing before
 * any `begin` and after a take.
 */
#include "dictation/mic.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording/app_state.hpp"
#include "shell/headless.hpp"

namespace dictation::mic {
namespace {

// An input the test drives by hand: `feed` plays the input's callback.
struct FakeInputs {
  int opened = 0;
  int closed = 0;
  audio::Ctx* ctx = nullptr;
  // When set, the opener returns this message as its error and opens nothing.
  std::optional<std::string> fail;

  audio::OpenInput opener() {
    return [this](audio::Ctx& c) -> base::Result<std::unique_ptr<audio::Input>> {
      if (fail) return base::err(*fail);
      ++opened;
      // Kept so `feed` can drive this Ctx; the input's destructor clears it, so feeding after a
      // close does nothing.
      ctx = &c;
      struct Input final : audio::Input {
        FakeInputs* owner;
        explicit Input(FakeInputs* o) : owner(o) {}
        // Counting here and detaching the Ctx is how the tests observe the recorder dropping its
        // input.
        ~Input() override {
          ++owner->closed;
          owner->ctx = nullptr;
        }
      };
      return std::unique_ptr<audio::Input>(std::make_unique<Input>(this));
    };
  }
  void feed(const std::string& chunk) {
    if (ctx) audio::on_input(*ctx, chunk.data(), chunk.size());
  }
};

struct Received {
  std::vector<std::string> chunks;
  Sink sink() {
    // The level is ignored; only the chunks' bytes are compared.
    return [this](std::string chunk, float) { chunks.push_back(std::move(chunk)); };
  }
};

class WarmMicTest : public ::testing::Test {
 protected:
  // Each case starts with an AppState in which nothing is starting, so `begin` is not refused
  // unless a case raises the count.
  void SetUp() override { app.manage(std::make_shared<recording::AppState>()); }
  shell::HeadlessShell app;
  FakeInputs inputs;
};

TEST_F(WarmMicTest, BeginTwiceSharesOneInputAndTheNewSinkTakesOver) {
  WarmMic mic(inputs.opener());
  EXPECT_FALSE(mic.is_open());
  Received first, second;
  ASSERT_TRUE(mic.begin(first.sink(), app).ok());
  EXPECT_TRUE(mic.is_open());
  inputs.feed("a");
  ASSERT_TRUE(mic.begin(second.sink(), app).ok());
  inputs.feed("b");
  inputs.feed("c");
  // Two `begin` calls opened the input only once.
  EXPECT_EQ(inputs.opened, 1);
  EXPECT_EQ(first.chunks, std::vector<std::string>{"a"});
  EXPECT_EQ(second.chunks, (std::vector<std::string>{"b", "c"}));

  mic.force_close();
  EXPECT_FALSE(mic.is_open());
  EXPECT_EQ(inputs.closed, 1);
  // The second close finds no recorder, so the close count stays at 1.
  mic.force_close();  // twice: nothing more
  EXPECT_EQ(inputs.closed, 1);
}

TEST_F(WarmMicTest, BlockedWhileARecordingStartsLeavingAnOpenInputAsItWas) {
  WarmMic mic(inputs.opener());
  Received first, refused;
  ASSERT_TRUE(mic.begin(first.sink(), app).ok());
  app.state<recording::AppState>()->starting.fetch_add(1);
  auto blocked = mic.begin(refused.sink(), app);
  app.state<recording::AppState>()->starting.fetch_sub(1);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error(), "BLOCKED_BY_RECORDING");
  EXPECT_TRUE(mic.is_open());
  inputs.feed("x");
  EXPECT_EQ(first.chunks, std::vector<std::string>{"x"});
  EXPECT_TRUE(refused.chunks.empty());

  // While closed, nothing is opened either.
  mic.force_close();
  app.state<recording::AppState>()->starting.fetch_add(1);
  // The contention check runs before any opening, so a refused `begin` on a closed microphone
  // never calls the opener and `opened` stays 1.
  EXPECT_FALSE(mic.begin(refused.sink(), app).ok());
  app.state<recording::AppState>()->starting.fetch_sub(1);
  EXPECT_FALSE(mic.is_open());
  EXPECT_EQ(inputs.opened, 1);
}

TEST_F(WarmMicTest, AFailedOpeningLeavesItClosedWithNoSink) {
  WarmMic mic(inputs.opener());
  inputs.fail = "録音を始められませんでした (pa_stream_connect_record -5・マイクの許可を確かめてください)";
  Received r;
  auto failed = mic.begin(r.sink(), app);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), *inputs.fail);
  EXPECT_FALSE(mic.is_open());

  // After the failure the slot is empty and the microphone closed, so a later `begin` opens afresh
  // and installs its sink.
  inputs.fail.reset();
  ASSERT_TRUE(mic.begin(r.sink(), app).ok());
  inputs.feed("y");
  EXPECT_EQ(r.chunks, std::vector<std::string>{"y"});
}

TEST_F(WarmMicTest, ForceCloseBeforeAnyBeginAndNoChunkAfterClose) {
  WarmMic mic(inputs.opener());
  mic.force_close();
  EXPECT_FALSE(mic.is_open());
  Received r;
  ASSERT_TRUE(mic.begin(r.sink(), app).ok());
  audio::Ctx* ctx = inputs.ctx;
  mic.force_close();
  // The fake input's destructor cleared the Ctx, showing `force_close` dropped the input before
  // returning.
  EXPECT_EQ(inputs.ctx, nullptr);  // the input was stopped
  (void)ctx;
  EXPECT_TRUE(r.chunks.empty());
}

}  // namespace
}  // namespace dictation::mic
