// Answers that may be large (a file's text or bytes, the newest transcripts,
// a list) are written straight into memory of their own: the same bytes and
// failures as the JSON tree they were built from before, and bursts of them
// leave the real program holding little more than after the first. So do
// bursts of long jobs that send a long text to a service.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "app/test_memory.hpp"
#include "app/test_program.hpp"
#include "base/json.hpp"
#include "base/testing.hpp"
#include "bench/process_memory.hpp"
#include "shell/headless.hpp"
#include "store/data_guard.hpp"
#include "store/meeting_store.hpp"
#include "tests/standins/standin_harness.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Every character JSON escapes, and the ones it leaves as they are.
const std::string awkward = "話者1: \"引用\" \\ \t\n\r\b\f \x01\x1f \x7f \u2028\u2029 終わり";

struct LargeAnswers : ::testing::Test {
  base::testing::TempDir dir;
  base::testing::ScopedEnv data{"QUELLON_DATA_DIR", dir.path().string()};
  shell::HeadlessShell shell;
  base::Runtime runtime{{.task_threads = 1, .blocking_threads = 1}};
  Dispatcher d{shell, runtime};

  void SetUp() override { register_meeting_store_commands(d); }

  Answer call(const std::string& name, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    EXPECT_TRUE(d.dispatch({name, std::move(args), "main"}, [promise](Answer a) { promise->set_value(std::move(a)); }));
    EXPECT_EQ(future.wait_for(base::testing::wait_limit), std::future_status::ready);
    return future.get();
  }
  fs::path out() const { return dir.path() / "output"; }
  Json path_of(const fs::path& file) const { return Json{{"path", file.string()}}; }
};

TEST_F(LargeAnswers, TheBytesAndFailuresOfTheJsonTree) {
  fs::create_directories(out());
  const std::string long_text = [] {
    std::string t;
    while (t.size() < (std::size_t{1} << 20)) t += awkward;
    return t;
  }();
  std::string all_bytes;
  for (int i = 0; i < 256 * 64; ++i) all_bytes += static_cast<char>(i % 256);
  auto ok = [](Json value) { return Answer{true, std::move(value)}; };
  auto failed = [](const char* text) { return Answer{false, Json(text)}; };
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* command;
    Json args;
    std::function<Answer()> tree;  // the answer as a JSON tree would give it
    bool large = false;            // the answer has memory of its own
  };
  const Case cases[] = {
      {"a transcript", [&] { base::testing::write(out() / "transcript_1.txt", awkward); }, "read_transcript",
       path_of(out() / "transcript_1.txt"), [&] { return ok(Json(awkward)); }},
      {"a long transcript", [&] { base::testing::write(out() / "transcript_2.txt", long_text); }, "read_transcript",
       path_of(out() / "transcript_2.txt"), [&] { return ok(Json(long_text)); }, true},
      {"an empty transcript", [&] { base::testing::write(out() / "transcript_3.txt", ""); }, "read_transcript",
       path_of(out() / "transcript_3.txt"), [&] { return ok(Json("")); }},
      {"a transcript that is not UTF-8", [&] { base::testing::write(out() / "transcript_4.txt", "\xff"); },
       "read_transcript", path_of(out() / "transcript_4.txt"), [&] { return failed("ファイルの読み込みに失敗しました。"); }},
      {"no transcript", [] {}, "read_transcript", path_of(out() / "transcript_5.txt"),
       [&] { return failed("ファイルの読み込みに失敗しました。"); }},
      {"the newest transcripts", [&] { base::testing::write(out() / "transcript_6.txt", std::string(300000, 'x') + awkward); },
       "read_all_transcripts", Json::object(), [] { return detail::to_answer(store::read_all_transcripts()); }, true},
      {"an output folder that cannot be listed",
       [&] {
         fs::remove_all(out());
         base::testing::write(out(), "");
       },
       "read_all_transcripts", Json::object(), [] { return detail::to_answer(store::read_all_transcripts()); }},
      {"no transcripts",
       [&] {
         fs::remove(out());
         fs::create_directories(out());
       }, "read_all_transcripts", Json::object(),
       [&] { return ok(Json::array()); }},
      {"an audio file", [&] { base::testing::write(out() / "a.wav", all_bytes); }, "read_audio_file",
       path_of(out() / "a.wav"),
       [&] { return ok(Json(std::vector<std::uint8_t>(all_bytes.begin(), all_bytes.end()))); }, true},
      {"an empty audio file", [&] { base::testing::write(out() / "b.wav", ""); }, "read_audio_file",
       path_of(out() / "b.wav"), [&] { return ok(Json::array()); }},
      {"no audio file", [] {}, "read_audio_file", path_of(out() / "c.wav"),
       [&] { return failed("音声ファイルの読み込みに失敗: No such file or directory (os error 2)"); }},
      {"no folders", [] {}, "load_folders", Json::object(), [&] { return ok(Json::array()); }},
      {"folders",
       [&] {
         base::testing::write(dir.path() / "folders.json",
                              R"([{"id":"f1","name":")" + std::string("案件 \\\"A\\\"") +
                                  R"(","accountUid":null},{"id":"f2","name":"n","accountUid":"u","x":[1]}])");
       },
       "load_folders", Json::object(), [] { return detail::to_answer(store::load_folders()); }},
      {"damaged folders", [&] { base::testing::write(dir.path() / "folders.json", "[{"); }, "load_folders",
       Json::object(), [&] { return failed("データファイルが破損していたため退避しました。"); }},
      {"no sync cursor", [] {}, "load_sync_cursor", Json::object(), [&] { return ok(Json("{}")); }},
      {"a sync cursor", [&] { base::testing::write(dir.path() / "sync_cursor.json", awkward); }, "load_sync_cursor",
       Json::object(), [&] { return ok(Json(awkward)); }},
      {"no pending deletes", [] {}, "load_pending_deletes", Json::object(), [&] { return ok(Json("[]")); }},
      {"pending deletes", [&] { base::testing::write(dir.path() / "pending_deletes.json", "[\"a\",\n\"b\"]"); },
       "load_pending_deletes", Json::object(), [&] { return ok(Json("[\"a\",\n\"b\"]")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const Answer tree = c.tree();
    const Answer answer = call(c.command, c.args);
    ASSERT_EQ(answer.ok, tree.ok) << answer.value.dump();
    if (tree.ok) {
      ASSERT_TRUE(answer.text);
      EXPECT_SAME_TEXT(answer.text->view(), base::json::dump_compact(tree.value));
      EXPECT_EQ(answer.text->mapped(), c.large);
    } else {
      EXPECT_FALSE(answer.text);
      EXPECT_EQ(answer.value, tree.value);
    }
  }
}

// A 16 MB transcript read ten times at once (each call on a blocking thread
// of its own), again and again: what the program holds after each burst stays
// near what it held after the first call and after the first burst. The
// bound is a loose one that must always hold: ten answers held in the heap
// of their threads kept about 300 MiB for good.
TEST(LargeAnswersProgram, TranscriptBurstsLeaveLittleMemoryBehind) {
  testing::Program program;
  fs::create_directories(program.output());
  ASSERT_TRUE(store::atomic_write_text(program.data() / "settings.json",
                                       R"({"icloud_sync_choice":false,"icloud_sync_enabled":false})"));
  std::string transcript;
  while (transcript.size() < 16'000'000) transcript += "話者1: 今日の議題は来期の予算について、\"案\"を三つ比べることです。\n";
  const fs::path file = program.output() / "transcript_1.txt";
  ASSERT_TRUE(store::atomic_write_text(file, transcript));
  const char* bin = std::getenv("QUELLON_BIN_DIR");
  program.start(fs::path(bin ? bin : QUELLON_BIN_DIR) / "quellon", testing::program_options(program.dir.path()));
  testing::expect_bursts_leave_little_behind(
      program,
      [&] {
        auto reply = program.call("read_transcript", Json{{"path", file.string()}});
        EXPECT_EQ(reply.status, 200);
        EXPECT_GT(reply.body.size(), transcript.size());
      },
      1, 4);
  EXPECT_TRUE(program.stop());
}

// Long jobs that send an 8 MB transcript to a service and read the answer
// back (the refined text, the speakers' names, a summary), ten at once,
// again and again: what the program holds after each burst stays within a
// few MiB of what it held after the first call. Blocks that size left in the
// heaps of the blocking threads were kept for good: ten refinements kept
// about 110 MiB, ten identifications 120.
TEST(LargeAnswersProgram, LongJobBurstsLeaveLittleMemoryBehind) {
  constexpr double bound_mib = 24;
  standins::Standin standin;
  std::string transcript;
  while (transcript.size() < 8'000'000) transcript += "SPEAKER_00: 今日の議題は来期の予算について、\"案\"を三つ比べることです。\n";
  struct Job {
    const char* command;
    std::function<Json(const fs::path& file)> args;
  };
  const Job jobs[] = {
      {"refine_transcript", [&](const fs::path&) { return Json{{"transcript", transcript}}; }},
      {"identify_speakers", [&](const fs::path&) { return Json{{"transcript", transcript}}; }},
      {"summarize_transcript",
       [](const fs::path& file) {
         return Json{{"transcriptPath", file.string()}, {"speakerMapJson", ""}, {"participants", ""}};
       }},
  };
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.command);
    testing::Program program;
    fs::create_directories(program.output());
    ASSERT_TRUE(store::atomic_write_text(program.data() / "settings.json",
                                         R"({"icloud_sync_choice":false,"icloud_sync_enabled":false})"));
    const fs::path file = program.output() / "transcript_20240101_100000.txt";
    ASSERT_TRUE(store::atomic_write_text(file, transcript));
    const char* bin_dir = std::getenv("QUELLON_BIN_DIR");
    const fs::path bin = bin_dir ? bin_dir : QUELLON_BIN_DIR;
    auto options = testing::program_options(program.dir.path());
    options.env["QUELLON_PROCESSING_URL"] = standin.base_url();
    options.env["QUELLON_BACKEND_URL"] = standin.base_url();
    options.env["QUELLON_APP_TOKEN"] = "test-token-0123";
    options.env["QUELLON_TEST_CLI_BINARY"] = (bin / "quellon-cli").string();
    program.start(bin / "quellon", options);
    const std::string body = base::json::dump_compact(job.args(file));
    testing::expect_bursts_leave_little_behind(
        program,
        [&] {
          auto reply = testing::http_request(program.port, "POST", std::string("/ipc/") + job.command,
                                             testing::ipc_headers(program.port, program.secret), body);
          EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 300);
        },
        1, 2, bound_mib);
    EXPECT_TRUE(program.stop());
  }
}

}  // namespace
}  // namespace app
