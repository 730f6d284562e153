// The real `quellon` ending while a command waits on a child of its own: a
// conversion (the real ffmpeg over a long recording) or a processing run (a
// `quellon-cli` that ignores SIGTERM and has started a tool of its own). No
// process of ours may be left running once the program has gone.
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/test_program.hpp"
#include "base/json.hpp"
#include "base/testing.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path bin(const char* name) {
  const char* dir = std::getenv("QUELLON_BIN_DIR");
  return fs::path(dir ? dir : ".") / name;
}

// Alive and not a zombie waiting for whoever adopted it.
bool alive(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// The processes whose parent is `parent` and whose name is `name`.
std::vector<pid_t> children_named(pid_t parent, const std::string& name) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string text = entry.path().filename().string();
    if (text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
    if (line.substr(open + 1, close - open - 1) != name) continue;
    std::istringstream rest(line.substr(close + 4));  // after ") S "
    pid_t ppid = 0;
    if (rest >> ppid && ppid == parent) found.push_back(std::stoi(text));
  }
  return found;
}

// A command called on a thread of its own: its answer never comes, since the
// program goes away under it. Ending the program (again) before joining
// frees the thread whatever the test saw.
struct PendingCall {
  testing::Program& program;
  std::thread thread;
  ~PendingCall() {
    (void)program.stop();
    if (thread.joinable()) thread.join();
  }
};

// How the program is ended.
enum class Ending { sigterm, restart };

void end_program(testing::Program& program, Ending ending) {
  if (ending == Ending::sigterm) {
    ASSERT_TRUE(program.stop()) << "quellon did not end";
    return;
  }
  // The restart replaces the program's image (same pid); the children of
  // the old one must not stay beside the new one.
  fs::remove(program.dir / "bridge.json");
  (void)program.call("relaunch_app");
  ASSERT_TRUE(testing::wait_for_bridge_info(program.dir / "bridge.json")) << "no restart";
}

const char* ending_name(Ending ending) { return ending == Ending::sigterm ? "SIGTERM" : "restart"; }

// A WAV header for `seconds` of 48 kHz 16-bit stereo, followed by a hole of
// that size: silence that takes no room on the disk but keeps ffmpeg busy.
void write_long_silent_wav(const fs::path& path, std::uint32_t seconds) {
  const std::uint32_t data = seconds * 48000u * 4u;
  std::string header = "RIFF";
  const auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) header += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const auto u16 = [&](std::uint16_t v) {
    header += static_cast<char>(v & 0xff);
    header += static_cast<char>(v >> 8);
  };
  u32(36 + data);
  header += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(2);
  u32(48000);
  u32(48000 * 4);
  u16(4);
  u16(16);
  header += "data";
  u32(data);
  base::testing::write(path, header);
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(header.size() + data)), 0);
}

class ChildrenAtExit : public ::testing::TestWithParam<Ending> {};

TEST_P(ChildrenAtExit, AConversionRunningWhenTheProgramEndsIsStopped) {
  testing::Program program;
  const fs::path wav = program.output() / "meeting_20240101_100000.wav";
  fs::create_directories(program.output());
  write_long_silent_wav(wav, 6 * 3600);  // as long as a plain WAV can be
  program.start(bin("quellon"), testing::program_options(program.dir.path()));

  PendingCall call{program, std::thread([&] { (void)program.call("compress_finished_audio", {{"audioPath", wav.string()}}); })};
  std::vector<pid_t> converting;
  ASSERT_TRUE(base::testing::eventually([&] { return !(converting = children_named(program.child->pid(), "ffmpeg")).empty(); }))
      << "ffmpeg never started";

  end_program(program, GetParam());
  // ffmpeg alone needs far longer than this for six hours of audio.
  for (pid_t pid : converting)
    EXPECT_TRUE(base::testing::eventually([&] { return !alive(pid); }, 5s)) << "ffmpeg " << pid << " outlived " << ending_name(GetParam());
  program.stop();
}

TEST_P(ChildrenAtExit, AProcessingRunAndTheToolItStartedAreStoppedEvenWhenTheyIgnoreTheRequest) {
  testing::Program program;
  const fs::path pids = program.dir / "pids";
  const fs::path cli = program.dir / "quellon-cli";
  // Ignores SIGTERM (so does its tool): only the kill after the grace ends them.
  base::testing::write(cli, fmt::format("#!/bin/sh\ntrap '' TERM\nsleep 300 &\necho \"$$ $!\" > '{0}.tmp'\n"
                                        "mv '{0}.tmp' '{0}'\nwait\n",
                                        pids.string()));
  fs::permissions(cli, fs::perms::owner_all);
  const fs::path transcript = program.output() / "transcript_20240101_100000.txt";
  base::testing::write(transcript, "SPEAKER_00: 今日の議題です。\n");
  auto options = testing::program_options(program.dir.path());
  options.env["QUELLON_TEST_CLI_BINARY"] = cli.string();
  program.start(bin("quellon"), options);

  PendingCall call{program, std::thread([&] {
    (void)program.call("summarize_transcript",
                       {{"transcriptPath", transcript.string()}, {"speakerMapJson", ""}, {"participants", ""}});
  })};
  ASSERT_TRUE(base::testing::eventually([&] { return fs::exists(pids); })) << "quellon-cli never started";
  pid_t leader = 0, tool = 0;
  std::istringstream(base::testing::read(pids)) >> leader >> tool;
  ASSERT_GT(leader, 0);
  ASSERT_GT(tool, 0);

  end_program(program, GetParam());
  EXPECT_TRUE(base::testing::eventually([&] { return !alive(leader); })) << "quellon-cli outlived " << ending_name(GetParam());
  EXPECT_TRUE(base::testing::eventually([&] { return !alive(tool); })) << "its tool outlived " << ending_name(GetParam());
  program.stop();
}

INSTANTIATE_TEST_SUITE_P(Endings, ChildrenAtExit, ::testing::Values(Ending::sigterm, Ending::restart),
                         [](const auto& info) { return std::string(ending_name(info.param)); });

// A crash of the program, or a kill it cannot answer, while a job runs: the
// job's children are started so that they end with the program, so none is
// left running (nor, for a processing run, the tool it started).
enum class Job { compression, processing };

const char* job_name(Job job) { return job == Job::compression ? "compression" : "processing"; }

class ChildrenAtCrash : public ::testing::TestWithParam<std::tuple<int, Job>> {};

TEST_P(ChildrenAtCrash, NoChildOfOursOutlivesTheProgram) {
  const auto [signal, job] = GetParam();
  // A crash leaves no core file behind in the test's folder.
  rlimit no_core{0, 0};
  ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
  testing::Program program;
  const fs::path wav = program.output() / "meeting_20240101_100000.wav";
  fs::create_directories(program.output());
  write_long_silent_wav(wav, 6 * 3600);
  auto options = testing::program_options(program.dir.path());
  options.env["QUELLON_TEST_CLI_BINARY"] = bin("quellon-cli").string();
  program.start(bin("quellon"), options);
  const pid_t quellon = program.child->pid();

  std::vector<pid_t> ours;
  PendingCall call{program, std::thread([&, job = job] {
                     if (job == Job::compression)
                       (void)program.call("compress_finished_audio", {{"audioPath", wav.string()}});
                     else
                       (void)program.call("process_meeting", {{"audioPath", wav.string()}, {"participants", ""}});
                   })};
  if (job == Job::compression) {
    ASSERT_TRUE(base::testing::eventually([&] { return !(ours = children_named(quellon, "ffmpeg")).empty(); }))
        << "ffmpeg never started";
  } else {
    // quellon-cli, and the ffmpeg it runs on the recording.
    ASSERT_TRUE(base::testing::eventually([&] {
      ours = children_named(quellon, "quellon-cli");
      if (ours.size() != 1) return false;
      const auto tools = children_named(ours[0], "ffmpeg");
      if (tools.empty()) return false;
      ours.insert(ours.end(), tools.begin(), tools.end());
      return true;
    }, 30s)) << "quellon-cli and its ffmpeg never ran together";
  }

  ASSERT_TRUE(program.child->kill(signal));
  const auto ended = program.child->wait();
  EXPECT_EQ(ended.signal, signal);
  program.child.reset();
  for (pid_t pid : ours)
    EXPECT_TRUE(base::testing::eventually([&] { return !alive(pid); }, 5s))
        << pid << " outlived the program's end by " << strsignal(signal);
}

INSTANTIATE_TEST_SUITE_P(Crashes, ChildrenAtCrash,
                         ::testing::Combine(::testing::Values(SIGSEGV, SIGABRT, SIGKILL),
                                            ::testing::Values(Job::compression, Job::processing)),
                         [](const auto& info) {
                           const int signal = std::get<0>(info.param);
                           return std::string(signal == SIGSEGV ? "SIGSEGV" : signal == SIGABRT ? "SIGABRT" : "SIGKILL") +
                                  "_" + job_name(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace app
