/*
 * Checks that each MicContention flag is raised by its own cause and by nothing else. It drives a
 * managed recording state through overlapping starts, the permission flag, locks held on another
 * thread, the UI recording flag and a real child process, and resets each cause before the next
 * block.
 */
#include "dictation/contention.hpp"

#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "recording/micpermission.hpp"
#include "shell/headless.hpp"

namespace dictation_api {
namespace {

using namespace std::chrono_literals;

// Holds a mutex on another thread until told to let go.
class HeldElsewhere {
 public:
  // The constructor returns only once the helper thread owns the mutex, so the check that follows
  // sees it held; the destructor lets go and joins.
  explicit HeldElsewhere(std::mutex& m) {
    thread_ = std::thread([&] {
      std::lock_guard lock(m);
      held_ = true;
      while (!release_) std::this_thread::yield();
    });
    while (!held_) std::this_thread::yield();
  }
  ~HeldElsewhere() {
    release_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> held_{false}, release_{false};
  std::thread thread_;
};

TEST(MicContention, EachFlagByItsOwnCause) {
  auto state = std::make_shared<recording::AppState>();
  shell::HeadlessShell unmanaged;
  shell::HeadlessShell app;
  app.manage(state);

  EXPECT_EQ(mic_contention(app), MicContention{});
  EXPECT_FALSE(mic_contention(app).any());

  // Not yet managed (very early in start-up).
  EXPECT_EQ(mic_contention(unmanaged), (MicContention{.state_unknown = true}));

  {
    state->starting.fetch_add(1);
    // Two increments need two decrements: the flag stays up until the counter is back at zero.
    state->starting.fetch_add(1);  // two overlapping starts
    EXPECT_EQ(mic_contention(app), (MicContention{.recording_starting = true}));
    state->starting.fetch_sub(1);
    EXPECT_TRUE(mic_contention(app).recording_starting);
    state->starting.fetch_sub(1);
    EXPECT_FALSE(mic_contention(app).any());
  }
  {
    micpermission::REQUEST_ACTIVE = true;
    EXPECT_EQ(mic_contention(app), (MicContention{.mic_request_active = true}));
    micpermission::REQUEST_ACTIVE = false;
  }
  {
    // The recorder's lock is held at the moment of the test: never waited for.
    HeldElsewhere held(state->recorder.mutex);
    EXPECT_EQ(mic_contention(app), (MicContention{.state_unknown = true}));
  }
  {
    // Unlike the recorder lock above, a held notification lock adds no flag.
    HeldElsewhere held(state->last_notification.mutex);  // skipped, not waited for
    EXPECT_EQ(mic_contention(app), MicContention{});
  }
  {
    state->last_notification.value.recording = true;  // no capture helper held
    EXPECT_EQ(mic_contention(app), (MicContention{.recording_active = true}));
    state->last_notification.value.recording = false;
  }
  {
    // A real process fills the recorder's child slot; it is killed, reaped and cleared afterwards
    // so no flag leaks out of this block.
    auto child = base::spawn({"sleep", "30"}, {});
    ASSERT_TRUE(child.ok());
    state->recorder.value.child = std::move(*child);
    EXPECT_EQ(mic_contention(app), (MicContention{.recording_active = true}));
    state->recorder.value.child->kill(SIGKILL);
    state->recorder.value.child->wait_for(5s);
    state->recorder.value.child.reset();
  }
}

}  // namespace
}  // namespace dictation_api
