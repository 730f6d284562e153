// The real `quellon` ending while a command waits on a child of its own: a
// conversion (the real ffmpeg over a long recording) or a processing run (a
// `quellon-cli` that ignores SIGTERM and has started a tool of its own). No
// process of ours may be left running once the program has gone, and no
// copy of a meeting's audio or of a transcript once it has started again.
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/test_program.hpp"
#include "base/json.hpp"
#include "base/testing.hpp"
#include "tests/standins/standin_harness.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::children_named;
using testing::write_long_silent_wav;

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
  ASSERT_TRUE(testing::wait_for_bridge_info(program.dir / "bridge.json", &*program.child)) << "no restart";
}

const char* ending_name(Ending ending) { return ending == Ending::sigterm ? "SIGTERM" : "restart"; }

class ChildrenAtExit : public ::testing::TestWithParam<Ending> {};

TEST_P(ChildrenAtExit, AConversionRunningWhenTheProgramEndsIsStopped) {
  testing::Program program;
  const fs::path wav = program.output() / "meeting_20240101_100000.wav";
  fs::create_directories(program.output());
  write_long_silent_wav(wav, 6 * 3600);  // as long as a plain WAV can be
  program.start(bin("quellon"), testing::program_options(program.dir.path()));

  PendingCall call{program, std::thread([&] { (void)program.call("compress_finished_audio", {{"audioPath", wav.string()}}); })};
  std::vector<pid_t> converting;
  ASSERT_TRUE(program.eventually([&] { return !(converting = children_named(program.child->pid(), "ffmpeg")).empty(); }))
      << "ffmpeg never started";

  end_program(program, GetParam());
  // ffmpeg alone needs far longer than this for six hours of audio.
  for (pid_t pid : converting)
    EXPECT_TRUE(base::testing::eventually([&] { return !alive(pid); }, 5s)) << "ffmpeg " << pid << " outlived " << ending_name(GetParam());
  program.stop();
}

// A summary of a transcript in the output folder held by a `quellon-cli`
// that never ends by itself.
struct HeldSummary {
  base::SpawnOptions options;
  // The `quellon-cli`, and the tool it started (0: none).
  pid_t leader = 0, tool = 0;
  std::optional<PendingCall> call;
};

// Starts `program` with a `quellon-cli` that runs `script`, and calls the
// summary on a thread of its own. The script writes its pid, and its tool's
// where it starts one, to the file `{0}` (written whole) once they run.
void hold_a_summary(testing::Program& program, std::string_view script, HeldSummary& held) {
  const fs::path pids = program.dir / "pids";
  const fs::path cli = program.dir / "quellon-cli";
  base::testing::write(cli, fmt::format(fmt::runtime(script), pids.string()));
  fs::permissions(cli, fs::perms::owner_all);
  const fs::path transcript = program.output() / "transcript_20240101_100000.txt";
  base::testing::write(transcript, "SPEAKER_00: 今日の議題です。\n");
  held.options = testing::program_options(program.dir.path());
  held.options.env["QUELLON_TEST_CLI_BINARY"] = cli.string();
  program.start(bin("quellon"), held.options);

  held.call.emplace(program, std::thread([&program, transcript] {
                      (void)program.call("summarize_transcript", {{"transcriptPath", transcript.string()},
                                                                  {"speakerMapJson", ""},
                                                                  {"participants", ""}});
                    }));
  ASSERT_TRUE(program.eventually([&] { return fs::exists(pids); })) << "quellon-cli never started";
  std::istringstream(base::testing::read(pids)) >> held.leader >> held.tool;
  ASSERT_GT(held.leader, 0);
}

TEST_P(ChildrenAtExit, AProcessingRunAndTheToolItStartedAreStoppedEvenWhenTheyIgnoreTheRequest) {
  testing::Program program;
  HeldSummary held;
  // Only the kill after the grace ends them.
  ASSERT_NO_FATAL_FAILURE(hold_a_summary(program,
                                         "#!/bin/sh\ntrap '' TERM\nsleep 300 &\necho \"$$ $!\" > '{0}.tmp'\n"
                                         "mv '{0}.tmp' '{0}'\nwait\n",
                                         held));
  ASSERT_GT(held.tool, 0);

  end_program(program, GetParam());
  EXPECT_TRUE(base::testing::eventually([&] { return !alive(held.leader); }))
      << "quellon-cli outlived " << ending_name(GetParam());
  EXPECT_TRUE(base::testing::eventually([&] { return !alive(held.tool); }))
      << "its tool outlived " << ending_name(GetParam());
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
    ASSERT_TRUE(program.eventually([&] { return !(ours = children_named(quellon, "ffmpeg")).empty(); }))
        << "ffmpeg never started";
  } else {
    // quellon-cli, and the ffmpeg it runs on the recording.
    ASSERT_TRUE(program.eventually([&] {
      ours = children_named(quellon, "quellon-cli");
      if (ours.size() != 1) return false;
      const auto tools = children_named(ours[0], "ffmpeg");
      if (tools.empty()) return false;
      ours.insert(ours.end(), tools.begin(), tools.end());
      return true;
    })) << "quellon-cli and its ffmpeg never ran together";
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

// ---- the upload copy of a recording -------------------------------------------

// The modes an upload copy had whenever something happened to it in
// `folder` (made, written, closed, its attributes changed), watched from
// before the first copy exists.
class UploadCopyModes {
 public:
  explicit UploadCopyModes(const fs::path& folder) : folder_(folder), fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ < 0 || ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                                                IN_MOVED_TO) < 0)
      throw std::runtime_error("cannot watch " + folder.string());
    thread_ = std::thread([this] { watch(); });
  }
  ~UploadCopyModes() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // Every mode seen (permission bits), and whether events were lost.
  std::set<fs::perms> seen() const {
    std::lock_guard lock(mutex_);
    return modes_;
  }
  bool overflowed() const { return overflowed_; }

 private:
  void watch() {
    alignas(inotify_event) char buffer[64 * 1024];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) overflowed_ = true;
        if (event->len == 0 || !std::string_view(event->name).starts_with("upload_")) continue;
        std::error_code ec;
        const auto status = fs::status(folder_ / event->name, ec);
        if (ec) continue;  // gone already
        std::lock_guard lock(mutex_);
        modes_.insert(status.permissions() & fs::perms::all);
      }
    }
  }

  fs::path folder_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> overflowed_{false};
  mutable std::mutex mutex_;
  std::set<fs::perms> modes_;
  std::thread thread_;
};

// The entries of `folder` whose names start with `prefix`.
std::vector<fs::path> copies_named(const fs::path& folder, std::string_view prefix) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  return found;
}

std::vector<fs::path> upload_copies(const fs::path& folder) { return copies_named(folder, "upload_"); }

// Who makes the upload copy of a recording: the processing program for a
// whole meeting, or the program itself for a transcription.
enum class UploadJob { processing_program, transcribe_only };

const char* upload_job_name(UploadJob job) {
  return job == UploadJob::processing_program ? "processing_program" : "transcribe_only";
}

// The program quit (SIGTERM) or killed while a copy of a meeting's audio
// exists for its upload: while `quellon-cli` uploads it to a service that
// never answers, or while the program's own encode of a long recording
// writes it. Once the program has started again no copy of the audio is
// left, and no copy was ever readable by anyone else.
class UploadCopyAtTheEnd : public ::testing::TestWithParam<std::tuple<int, UploadJob>> {};

TEST_P(UploadCopyAtTheEnd, NoCopyOfTheAudioOutlivesItsJob) {
  const auto [signal, job] = GetParam();
  standins::Standin standin({.scenario = R"({"routes":{"POST /process_async":[{"action":"hang"}]}})"});
  testing::Program program;
  fs::create_directories(program.output());
  const fs::path wav = program.output() / "meeting_20240101_100000.wav";
  if (job == UploadJob::processing_program) {
    auto made = base::run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                           "sine=frequency=440:duration=3", "-ar", "16000", "-ac", "1", wav.string()},
                          30s);
    ASSERT_TRUE(made && made->status.success());
  } else {
    write_long_silent_wav(wav, 6 * 3600);  // its encode outlasts the test's wait by far
  }
  auto options = testing::program_options(program.dir.path());
  options.env["QUELLON_TEST_CLI_BINARY"] = bin("quellon-cli").string();
  options.env["QUELLON_PROCESSING_URL"] = standin.base_url();
  options.env["QUELLON_APP_TOKEN"] = "test-token-0123";
  UploadCopyModes modes(program.output());
  program.start(bin("quellon"), options);
  const pid_t quellon = program.child->pid();

  // The process that writes the copy, and is named in it.
  pid_t writer = 0;
  std::optional<PendingCall> call;
  if (job == UploadJob::processing_program) {
    call.emplace(program, std::thread([&] {
                   (void)program.call("process_meeting", {{"audioPath", wav.string()}, {"participants", ""}});
                 }));
    ASSERT_TRUE(standin.wait_for_requests("POST /process_async", 1)) << "the upload never reached the service";
    const auto cli = children_named(quellon, "quellon-cli");
    ASSERT_EQ(cli.size(), 1u);
    writer = cli[0];
  } else {
    call.emplace(program, std::thread([&] {
                   (void)program.call("transcribe_only",
                                     {{"audioPath", wav.string()}, {"numSpeakers", 0}, {"meetingId", "m-1"}});
                 }));
    // The copy is made before the encode starts, so it is there once ffmpeg runs.
    ASSERT_TRUE(program.eventually([&] { return !children_named(quellon, "ffmpeg").empty(); }))
        << "the encode never started";
    writer = quellon;
  }
  const auto copies = upload_copies(program.output());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(std::regex_match(copies[0].filename().string(),
                               std::regex("upload_[0-9]+-" + std::to_string(writer) + "\\.flac")))
      << copies[0];

  if (signal == SIGTERM) {
    ASSERT_TRUE(program.stop()) << "quellon did not end";
  } else {
    ASSERT_TRUE(program.child->kill(signal));
    EXPECT_EQ(program.child->wait().signal, signal);
    program.child.reset();
  }
  call->thread.join();  // its connection went with the program
  EXPECT_TRUE(base::testing::eventually([&] { return !alive(writer); }, 10s)) << "the copy's writer outlived the program";
  // Told to end, quellon-cli removes the copy itself; a killed one leaves it
  // to the next start, as the program ending under its own encode does. A
  // killed program has nobody left to remove it: it is the sweep that does.
  if (signal == SIGTERM && job == UploadJob::processing_program) {
    EXPECT_TRUE(upload_copies(program.output()).empty());
  }
  if (signal == SIGKILL && job == UploadJob::transcribe_only) {
    EXPECT_EQ(upload_copies(program.output()), copies);
  }

  fs::remove(program.dir / "bridge.json");
  program.start(bin("quellon"), options);
  EXPECT_TRUE(program.eventually([&] { return upload_copies(program.output()).empty(); }))
      << "the copy is still there after the next start";

  const auto seen = modes.seen();
  EXPECT_FALSE(seen.empty()) << "no upload copy was seen";
  EXPECT_FALSE(modes.overflowed());
  for (const auto mode : seen)
    EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write) << "an upload copy was " << std::oct
                                                                     << static_cast<unsigned>(mode);
}

INSTANTIATE_TEST_SUITE_P(Endings, UploadCopyAtTheEnd,
                         ::testing::Combine(::testing::Values(SIGTERM, SIGKILL),
                                            ::testing::Values(UploadJob::processing_program, UploadJob::transcribe_only)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) == SIGTERM ? "SIGTERM" : "SIGKILL") + "_" +
                                  upload_job_name(std::get<1>(info.param));
                         });

// ---- the private copy of a transcript ----------------------------------------

std::vector<fs::path> summary_copies(const fs::path& folder) { return copies_named(folder, "_tmp_summarize_"); }

// The program killed while a summary runs: the copy of the transcript it
// handed the processing program has nobody left to remove it, and is gone
// once the program has started again.
TEST(PrivateCopyAtTheEnd, NoCopyOfTheTranscriptOutlivesAKilledSummary) {
  testing::Program program;
  HeldSummary held;
  ASSERT_NO_FATAL_FAILURE(
      hold_a_summary(program, "#!/bin/sh\necho $$ > '{0}.tmp'\nmv '{0}.tmp' '{0}'\nexec sleep 300\n", held));
  const pid_t quellon = program.child->pid();
  const auto copies = summary_copies(program.output());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(std::regex_match(copies[0].filename().string(),
                               std::regex("_tmp_summarize_" + std::to_string(quellon) + "_[0-9]+\\.txt")))
      << copies[0];

  ASSERT_TRUE(program.child->kill(SIGKILL));
  EXPECT_EQ(program.child->wait().signal, SIGKILL);
  program.child.reset();
  held.call->thread.join();  // its connection went with the program
  EXPECT_TRUE(base::testing::eventually([&] { return !alive(held.leader); }, 10s)) << "quellon-cli outlived the program";
  EXPECT_EQ(summary_copies(program.output()), copies) << "the killed program removed its copy after all";

  // The start-up sweep runs before the program writes its bridge info, which
  // the start waits for: the copy is gone by then.
  fs::remove(program.dir / "bridge.json");
  program.start(bin("quellon"), held.options);
  EXPECT_TRUE(summary_copies(program.output()).empty()) << "the copy is still there after the next start";
  EXPECT_TRUE(fs::exists(program.output() / "transcript_20240101_100000.txt"));
}

}  // namespace
}  // namespace app
