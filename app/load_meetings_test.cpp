// load_meetings: read on the blocking pool, so other commands answer while a
// large list loads, and answered with the list written as compact text, the
// same bytes the JSON tree gave. The real program keeps about one list's
// worth of memory, however many threads built lists.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "app/test_memory.hpp"
#include "app/test_program.hpp"
#include "base/json.hpp"
#include "base/testing.hpp"
#include "bench/meeting_fixture.hpp"
#include "bench/process_memory.hpp"
#include "shell/headless.hpp"
#include "store/data_guard.hpp"
#include "store/meeting_store.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct LoadMeetings : ::testing::Test {
  base::testing::TempDir dir;
  base::testing::ScopedEnv data{"QUELLON_DATA_DIR", dir.path().string()};
  shell::HeadlessShell shell;
  base::Runtime runtime{{.task_threads = 1, .blocking_threads = 1}};
  Dispatcher d{shell, runtime};

  void SetUp() override {
    register_store_commands(d);
    register_meeting_store_commands(d);
  }

  // The one answer of `name` and the thread it came from.
  std::pair<Answer, std::thread::id> call(const std::string& name) {
    auto promise = std::make_shared<std::promise<std::pair<Answer, std::thread::id>>>();
    auto future = promise->get_future();
    EXPECT_TRUE(d.dispatch({name, Json::object(), "main"}, [promise](Answer a) {
      promise->set_value({std::move(a), std::this_thread::get_id()});
    }));
    EXPECT_EQ(future.wait_for(base::testing::wait_limit), std::future_status::ready);
    return future.get();
  }
};

TEST_F(LoadMeetings, AnswersFromThePoolWithTheBytesOfTheJsonTree) {
  ASSERT_TRUE(store::atomic_write_text(dir / "meetings.json", store::meetings_pretty(bench::meetings(500))));
  auto [answer, thread] = call("load_meetings");
  EXPECT_NE(thread, std::this_thread::get_id());
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  ASSERT_TRUE(answer.text);
  auto loaded = store::load_meetings();
  ASSERT_TRUE(loaded);
  EXPECT_SAME_TEXT(answer.text->view(), base::json::dump_compact(Json(*loaded)));
  EXPECT_EQ(base::json::parse(answer.text->view())->size(), 500u);
}

TEST_F(LoadMeetings, NoListAndADamagedListAnswerAsBefore) {
  {
    auto [answer, thread] = call("load_meetings");
    ASSERT_TRUE(answer.ok);
    ASSERT_TRUE(answer.text);
    EXPECT_EQ(answer.text->view(), "[]");
  }
  // A damaged list is moved aside by each load: the direct call and the
  // command each get one.
  base::testing::write(dir / "meetings.json", "[{\"id\":");
  auto direct = store::load_meetings();
  ASSERT_FALSE(direct);
  base::testing::write(dir / "meetings.json", "[{\"id\":");
  auto [answer, thread] = call("load_meetings");
  EXPECT_FALSE(answer.ok);
  EXPECT_FALSE(answer.text);
  // Each load names the file it kept, and the two keep different ones.
  auto kept_named = [](std::string text) {
    return std::regex_replace(text, std::regex(R"(meetings\.json\.corrupt_[0-9.]+ )"), "<kept> ");
  };
  ASSERT_TRUE(answer.value.is_string()) << answer.value.dump();
  EXPECT_NE(answer.value.get<std::string>(), direct.error());
  EXPECT_EQ(kept_named(answer.value.get<std::string>()), kept_named(direct.error()));
}

TEST_F(LoadMeetings, OtherCommandsAnswerWhileALoadIsUnderWay) {
  // The pool's one thread is held by a job of the test's own until the other
  // command has answered (or a generous bound passed, so a load made on the
  // caller's thread ends the test instead of hanging it); the load waits for
  // it there. A FIFO in the list's place cannot hold a load: it is damage,
  // moved aside unread.
  ASSERT_TRUE(store::atomic_write_text(dir / "meetings.json", store::meetings_pretty(bench::meetings(50))));
  std::mutex mutex;
  std::condition_variable changed;
  bool other_answered = false;
  std::atomic<bool> load_answered{false};
  d.blocking("hold_the_pool", [&] {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, base::testing::wait_limit, [&] { return other_answered; });
  });
  std::promise<Answer> held;
  ASSERT_TRUE(d.dispatch({"hold_the_pool", Json::object(), "main"}, [&](Answer a) { held.set_value(std::move(a)); }));

  std::promise<Answer> loaded;
  ASSERT_TRUE(d.dispatch({"load_meetings", Json::object(), "main"}, [&](Answer a) {
    load_answered = true;
    loaded.set_value(std::move(a));
  }));
  bool load_came_first = false;
  ASSERT_TRUE(d.dispatch({"get_data_dir", Json::object(), "main"}, [&](Answer a) {
    EXPECT_TRUE(a.ok);
    load_came_first = load_answered;
    std::lock_guard lock(mutex);
    other_answered = true;
    changed.notify_all();
  }));
  EXPECT_FALSE(load_came_first);
  auto held_answer = held.get_future();
  ASSERT_EQ(held_answer.wait_for(2 * base::testing::wait_limit), std::future_status::ready);
  EXPECT_EQ(held_answer.get().value, Json(true)) << "the pool was held until its bound, not until the other answer";
  auto future = loaded.get_future();
  ASSERT_EQ(future.wait_for(base::testing::wait_limit), std::future_status::ready);
  Answer answer = future.get();
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  ASSERT_TRUE(answer.text);
  EXPECT_EQ(base::json::parse(answer.text->view())->size(), 50u);
}

// Ten lists of 20,000 meetings one after another, then bursts of ten at once
// (each call on a blocking thread of its own), again and again: what the
// program holds after each stays near what it held after the first call and
// after the first burst. The benchmark load_meetings_memory_bench gives the
// figures; the bound here is the loose one that must always hold.
TEST(LoadMeetingsProgram, LargeListsLeaveLittleMemoryBehind) {
  testing::Program program;
  fs::create_directories(program.data());
  ASSERT_TRUE(store::atomic_write_text(program.data() / "settings.json",
                                       R"({"icloud_sync_choice":false,"icloud_sync_enabled":false})"));
  ASSERT_TRUE(store::atomic_write_text(program.data() / "meetings.json",
                                       store::meetings_pretty(bench::meetings(20000))));
  const char* dir = std::getenv("QUELLON_BIN_DIR");
  program.start(fs::path(dir ? dir : QUELLON_BIN_DIR) / "quellon", testing::program_options(program.dir.path()));
  testing::expect_bursts_leave_little_behind(
      program,
      [&] {
        auto reply = program.call("load_meetings");
        EXPECT_EQ(reply.status, 200);
        EXPECT_GT(reply.body.size(), 20000u * 100);
      },
      10, 3);
  EXPECT_TRUE(program.stop());
}

}  // namespace
}  // namespace app
