// Every file the start or a command reads (in the data folder, the
// development root's dictionary, the user's configuration), found as a FIFO
// nobody writes to or as a link to /dev/zero: the real program still writes
// its bridge file, each call is answered as for a damaged or unreadable
// file, and SIGTERM ends it. Each row waits within a bound of its own and
// stops early when the program ends or grows as a read without end would,
// so a reader that waits, or reads without end, fails the row that names
// its file instead of hanging the run.
#include <sys/stat.h>

#include <csignal>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/test_http.hpp"
#include "app/test_program.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"
#include "bench/process_memory.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using Json = base::json::Ordered;
using testing::HttpReply;

std::string quellon() {
  const char* bin = std::getenv("QUELLON_BIN_DIR");
  return std::string(bin ? bin : ".") + "/quellon";
}

enum class Special { fifo, device };

struct SpecialKind {
  const char* what;
  Special kind;
};

constexpr SpecialKind kinds[] = {{"a FIFO", Special::fifo}, {"a link to /dev/zero", Special::device}};

// Puts a special file of `kind` at `at`, in place of whatever was there.
void plant(Special kind, const fs::path& at) {
  fs::create_directories(at.parent_path());
  std::error_code ec;
  fs::remove(at, ec);
  if (kind == Special::fifo) {
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0) << at;
  } else {
    fs::create_symlink("/dev/zero", at);
  }
}

// No reader of these files needs this much: a program past it is reading a
// device without end.
constexpr double resident_bound_mib = 512;

// Why the program no longer works on: it ended, or it outgrew every reader
// (it is then killed); nothing while it runs as it should.
std::optional<std::string> stopped(base::Child& program) {
  if (program.try_wait()) return std::string("the program ended");
  const auto memory = bench::memory_of(program.pid());
  if (memory && memory->rss / 1024 > resident_bound_mib) {
    program.kill(SIGKILL);
    return fmt::format("the program grew past {} MiB", resident_bound_mib);
  }
  return std::nullopt;
}

// Waits as a test waits for the program: until `done` holds, the program
// stops, or the start limit passes. Why it ended when `done` did not hold.
std::optional<std::string> wait_on(base::Child& program, const std::function<bool()>& done) {
  std::optional<std::string> why;
  const bool held = base::testing::eventually([&] { return done() || (why = stopped(program)).has_value(); },
                                              base::testing::program_start_limit, std::chrono::milliseconds(50));
  if (!held) return std::string("no end within the bound");
  return why;
}

// A program with a special file at one of the names its start reads.
struct Started {
  std::string row;
  std::unique_ptr<testing::Program> program = std::make_unique<testing::Program>();
  std::optional<Json> info;
  std::optional<std::string> why;  // it stopped before it wrote the file
};

void spawn(Started& s) {
  auto started = base::spawn(
      {quellon(), "--headless", "--bridge-info", (s.program->dir / "bridge.json").string()},
      testing::program_options(s.program->dir.path()));
  ASSERT_TRUE(started) << s.row << ": " << started.error();
  s.program->child.emplace(std::move(*started));
}

// The status of `command` from a program that may have stopped answering;
// 0 when no answer came within the start limit.
int status_of(testing::Program& program, const std::string& command) {
  return testing::http_request(program.port, "POST", "/ipc/" + command,
                               testing::ipc_headers(program.port, program.secret), "{}",
                               base::testing::program_start_limit)
      .status;
}

std::optional<Json> bridge_info(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  auto parsed = base::json::parse(base::testing::read(file));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// The files the start reads when they are there.
const char* const start_files[] = {
    "data/meetings.json",
    "data/settings.json",
    "data/folders.json",
    "data/speaker_profiles.json",
    "data/mic_prompt_suppress.json",
    "data/mic_self_restart.json",
    "root/scripts/dictionary.json",
    "config/user-dirs.dirs",
    // The desktop's choice of a program for our links.
    "config/mimeapps.list",
    "share/applications/mimeinfo.cache",
};

// Every row's program starts at once.
TEST(SpecialFiles, TheStartWritesItsBridgeFileAndSigtermEndsIt) {
  std::vector<Started> rows;
  for (const auto& kind : kinds) {
    for (const char* file : start_files) {
      Started s;
      s.row = fmt::format("{} at {}", kind.what, file);
      plant(kind.kind, s.program->dir / file);
      spawn(s);
      if (::testing::Test::HasFatalFailure()) return;
      rows.push_back(std::move(s));
    }
  }
  // Watched all at once, so a start that hangs costs the limit once and one
  // that reads without end is stopped as soon as it outgrows the bound.
  base::testing::eventually(
      [&] {
        bool waiting = false;
        for (auto& s : rows) {
          if (s.info || s.why) continue;
          s.info = bridge_info(s.program->dir / "bridge.json");
          if (!s.info) s.why = stopped(*s.program->child);
          waiting = waiting || (!s.info && !s.why);
        }
        return !waiting;
      },
      base::testing::program_start_limit, std::chrono::milliseconds(50));
  for (auto& s : rows) {
    SCOPED_TRACE(s.row);
    EXPECT_TRUE(s.info) << "no bridge file: " << s.why.value_or("no end within the bound");
    if (!s.info) s.program->child->kill(SIGKILL);
  }
  for (auto& s : rows) {
    if (!s.info) continue;
    SCOPED_TRACE(s.row);
    s.program->port = (*s.info)["port"].get<std::uint16_t>();
    s.program->secret = (*s.info)["secret"].get<std::string>();
    EXPECT_EQ(status_of(*s.program, "get_data_dir"), 200);
    EXPECT_TRUE(s.program->stop()) << "SIGTERM did not end it";
  }
}

struct Answer {
  int status;
  std::string part;  // of the body
};

// A read a command makes: the file it reads (below the program's folder),
// the call, and how it is answered: as the command answers for a damaged or
// unreadable file, or, where the command confines its path to the data
// folder, for a link that leads out of it. A command that writes the file
// leaves a regular one there.
struct Read {
  const char* file;
  const char* command;
  std::function<Json(const fs::path& data)> args;
  Answer answer;
  std::optional<Answer> link_out = std::nullopt;
  bool writes = false;
};

Json no_args(const fs::path&) { return Json::object(); }

// Arguments naming files of the output folder: key, file name, key, ...
template <class... Names>
std::function<Json(const fs::path&)> output_files(Names... names) {
  return [=](const fs::path& data) {
    const std::vector<std::string> pairs = {names...};
    Json args = Json::object();
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) args[pairs[i]] = (data / "output" / pairs[i + 1]).string();
    return args;
  };
}

std::function<Json(const fs::path&)> given(Json args) {
  return [args](const fs::path&) { return args; };
}

const Read reads[] = {
    {"data/meetings.json", "cleanup_old_audio", given({{"olderThanDays", 30}}),
     {400, "meetings.json の読み込みに失敗しました。"}},
    {"data/meetings.json", "load_meetings", no_args, {400, "議事録データが破損していたため退避しました。"}},
    {"data/folders.json", "load_folders", no_args, {400, "データファイルが破損していたため退避しました。"}},
    {"data/settings.json", "load_settings", no_args, {400, "設定データが破損していたため退避しました。"}},
    {"data/ui_marks.json", "get_ui_marks", no_args, {200, "{}"}},
    {"data/sync_cursor.json", "load_sync_cursor", no_args, {200, R"("{}")"}},
    {"data/pending_deletes.json", "load_pending_deletes", no_args, {200, R"("[]")"}},
    {"data/dictionary_deletions.json", "load_dictionary_deletions", given({{"uid", "u1"}}),
     {200, R"({"people":[],"terms":[]})"}},
    {"root/scripts/dictionary.json", "load_dictionary", no_args, {400, "データの読み込みに失敗しました。"}},
    {"data/mic_self_restart.json", "can_self_restart_for_mic", no_args, {200, "true"}},
    {"data/mic_self_restart.json", "take_mic_restart_notice", no_args, {200, R"("due":false)"}},
    {"data/mic_prompt_suppress.json", "micwatch_suppress", given({{"minutes", 5}}), {200, "null"}, std::nullopt, true},
    {"config/autostart/Quellon.desktop", "set_launch_at_login", given({{"enabled", true}}), {200, "null"}, std::nullopt,
     true},
    {"data/output/transcript_1.txt", "read_transcript", output_files("path", "transcript_1.txt"),
     {400, "ファイルの読み込みに失敗しました。"}},
    {"data/output/transcript_1.txt", "rename_speaker_in_transcript",
     [](const fs::path& data) {
       return Json{{"transcriptPath", (data / "output/transcript_1.txt").string()}, {"oldName", "A"}, {"newName", "B"}};
     },
     {400, "文字起こしの読み込みに失敗しました。"}},
    {"data/output/transcript_2.txt", "read_all_transcripts", no_args, {200, "[]"}},
    {"data/output/line_times_1.json", "read_line_times", output_files("transcriptPath", "transcript_1.txt"),
     {200, "null"}, Answer{400, "行の時刻の読み込みに失敗しました (Permission denied"}},
    {"data/output/meeting_1.wav", "read_audio_file", output_files("path", "meeting_1.wav"),
     {400, "音声ファイルの読み込みに失敗"}},
    {"data/speaker_profiles.json", "list_speaker_profiles", no_args, {200, "[]"}},
    {"data/output/embeddings_1.json", "forget_speaker_voice",
     [](const fs::path& data) {
       return Json{{"embeddingsPath", (data / "output/embeddings_1.json").string()}, {"speakerId", "SPEAKER_00"}};
     },
     {200, "[]"}},
    {"data/output/embeddings_1.json", "map_speaker_labels",
     output_files("oldEmbeddingsPath", "embeddings_1.json", "newEmbeddingsPath", "embeddings_1.json"),
     {400, "embeddings の読み込みに失敗しました"}},
    {"data/output/speaker_samples_1.json", "read_speaker_samples", output_files("embeddingsPath", "embeddings_1.json"),
     {200, "{}"}},
};

// One program per kind with the files planted after its start, each just
// before its call; a call that is not answered ends that program, and the
// rows after it go to a new one.
TEST(SpecialFiles, EachCommandAnswersAsForAnUnreadableFileAndSigtermStillEndsTheProgram) {
  for (const auto& kind : kinds) {
    std::unique_ptr<testing::Program> program;
    for (const Read& read : reads) {
      const std::string row = fmt::format("{} at {} read by {}", kind.what, read.file, read.command);
      SCOPED_TRACE(row);
      if (!program) {
        program = std::make_unique<testing::Program>();
        ASSERT_NO_THROW(program->start(quellon(), testing::program_options(program->dir.path())));
      }
      const fs::path file = program->dir / read.file;
      plant(kind.kind, file);
      const Json args = read.args(program->data());
      auto answer = std::async(std::launch::async, [&, port = program->port, secret = program->secret] {
        return testing::http_request(port, "POST", std::string("/ipc/") + read.command,
                                     testing::ipc_headers(port, secret), base::json::dump_compact(args),
                                     base::testing::program_start_limit);
      });
      const auto why = wait_on(*program->child, [&] {
        return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      });
      if (why) {
        ADD_FAILURE() << "no answer: " << *why;
        program->child->kill(SIGKILL);
        (void)answer.get();
        program.reset();
        continue;
      }
      const HttpReply reply = answer.get();
      const Answer& expected = kind.kind == Special::device && read.link_out ? *read.link_out : read.answer;
      EXPECT_EQ(reply.status, expected.status) << reply.body;
      EXPECT_NE(reply.body.find(expected.part), std::string::npos) << reply.body;
      if (read.writes) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << "not written";
      }
    }
    if (!program) continue;  // the last row's failure ended it
    EXPECT_EQ(status_of(*program, "get_data_dir"), 200);
    EXPECT_TRUE(program->stop()) << kind.what << ": SIGTERM did not end it";
  }
}

}  // namespace
}  // namespace app
