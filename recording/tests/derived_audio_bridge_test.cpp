// The derived-audio commands over the loopback bridge of a running
// application, on real audio with ffmpeg.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "app/test_http.hpp"
#include "app/test_program.hpp"
#include "app/test_running.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "recording/preview_clip.hpp"

namespace recording {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Wraps a running application. ipc() POSTs the JSON arguments to /ipc/<command>, using headers
// built from the running instance's port and secret.
struct Bridge {
  app::testing::Running running;
  app::testing::HttpReply ipc(const std::string& command, const base::json::Ordered& args) {
    return app::testing::http_request(running.port, "POST", "/ipc/" + command,
                                      app::testing::ipc_headers(running.port, running.secret), args.dump());
  }
};

TEST(DerivedAudioOverTheBridge, ClipCompressAndDelete) {
  Bridge b;
  ASSERT_TRUE(b.running.start());
  const fs::path wav = base::paths::output_dir() / "meeting_20260102_090000.wav";
  // Generates 8 s of a 440 Hz sine as 16 kHz mono 16-bit PCM, with a 60 s limit on the ffmpeg run.
  auto made = base::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=8",
                         "-ac", "1", "-ar", "16000", "-c:a", "pcm_s16le", "-y", wav.string()},
                        60s);
  ASSERT_TRUE(made && made->status.success());

  // Start 1.5 and end 3 name the clip by hundredths of a second, giving the "150_300" suffix. The
  // repeat passes 3.0 and gets the same body, so the same clip file is returned.
  auto clip = b.ipc("preview_clip", {{"audioPath", wav.string()}, {"start", 1.5}, {"end", 3}});
  ASSERT_EQ(clip.status, 200) << clip.body;
  const auto clip_path = base::json::Ordered::parse(clip.body).get<std::string>();
  EXPECT_EQ(fs::path(clip_path).filename().string(), preview_clip_prefix(wav.string()) + "150_300.wav");
  EXPECT_GT(fs::file_size(clip_path), 44u);
  auto again = b.ipc("preview_clip", {{"audioPath", wav.string()}, {"start", 1.5}, {"end", 3.0}});
  EXPECT_EQ(again.body, clip.body);

  // /dev/zero is not a regular file, so the command answers 400. The body is the error text as a
  // JSON string.
  auto bad = b.ipc("preview_clip", {{"audioPath", "/dev/zero"}, {"start", 0}, {"end", 1}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "\"録音のファイルが見つかりません\"");

  // Compression publishes the FLAC next to the WAV, deletes the WAV and the clip cut from it, and
  // answers with the FLAC path. A second call finds no WAV and answers null.
  auto compressed = b.ipc("compress_finished_audio", {{"audioPath", wav.string()}});
  ASSERT_EQ(compressed.status, 200) << compressed.body;
  const fs::path flac = base::json::Ordered::parse(compressed.body).get<std::string>();
  EXPECT_EQ(flac, fs::path(wav).replace_extension("flac"));
  EXPECT_TRUE(fs::exists(flac));
  EXPECT_FALSE(fs::exists(wav));
  EXPECT_FALSE(fs::exists(clip_path));
  EXPECT_EQ(b.ipc("compress_finished_audio", {{"audioPath", wav.string()}}).body, "null");

  // Deleting the meeting removes a leftover of a crashed compression too.
  const fs::path leftover = base::paths::output_dir() / "converted_meeting_20260102_090000.3-999.tmp.flac";
  // A numbered temporary of the same recording stem, as a crashed compression would leave it.
  base::testing::write(leftover, "x");
  auto deleted = b.ipc("delete_meeting_files",
                       {{"paths", base::json::Ordered::array({flac.string()})}, {"keepPaths", base::json::Ordered::array()}});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  // The answer counts the files removed: the FLAC and the leftover.
  EXPECT_EQ(deleted.body, "2");
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_FALSE(fs::exists(flac));
  EXPECT_EQ(b.running.stop(), 0);
}

// The unfinished compressions in `output`.
std::vector<fs::path> compression_temporaries(const fs::path& output) {
  // Matches converted_<anything>.<digits>-<digits>.tmp.flac. An iteration error ends the scan
  // quietly and returns whatever was already found.
  static const std::regex pattern(R"(converted_.*\.[0-9]+-[0-9]+\.tmp\.flac)");
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(output, ec), end; !ec && it != end; it.increment(ec))
    if (std::regex_match(it->path().filename().string(), pattern)) found.push_back(it->path());
  return found;
}

TEST(DerivedAudioOverTheBridge, ACompressionKilledWithTheApplicationLeavesNothingAfterTheNextStart) {
  app::testing::Program program;
  // The application binary is taken from the build folder given by QUELLON_BIN_DIR.
  const std::string quellon = std::string(QUELLON_BIN_DIR) + "/quellon";
  const auto options = app::testing::program_options(program.dir.path());
  program.start(quellon, options);
  // Ten minutes of noise: long enough to be caught while ffmpeg writes it.
  const fs::path wav = program.output() / "meeting_20260102_090000.wav";
  fs::create_directories(wav.parent_path());
  // 600 s of noise at 16 kHz makes a WAV big enough that its compression is still running when it
  // is polled for.
  auto made = base::run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "anoisesrc=d=600:r=16000", "-ac",
                         "1", "-c:a", "pcm_s16le", "-y", wav.string()},
                        60s);
  ASSERT_TRUE(made && made->status.success());

  // The call blocks while the compression runs, so it goes on its own thread. Its answer is
  // ignored because the application is killed under it.
  std::thread call([&] { (void)program.call("compress_finished_audio", {{"audioPath", wav.string()}}); });
  std::vector<fs::path> found;
  // Polls for up to 30 s until one compression temporary appears in the output folder.
  for (auto until = std::chrono::steady_clock::now() + 30s; found.empty() && std::chrono::steady_clock::now() < until;)
    found = compression_temporaries(program.output());
  ASSERT_EQ(found.size(), 1u) << "no compression was seen running";
  // Written by ffmpeg under the application's mask: this user's alone.
  struct stat st;
  ASSERT_EQ(::stat(found[0].c_str(), &st), 0);
  // Only the owner's read and write bits may be set on the temporary.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // SIGKILL gives the application no chance to clean up. The temporary therefore survives, as the
  // check after the join confirms.
  ASSERT_TRUE(program.child->kill(SIGKILL));
  program.child->wait();
  program.child.reset();
  call.join();
  ASSERT_EQ(compression_temporaries(program.output()).size(), 1u);

  // Removed before the second start; the killed run could not remove it itself.
  fs::remove(program.dir / "bridge.json");
  program.start(quellon, options);
  // The restarted application is expected to sweep the leftover at startup, so it is polled for up
  // to 10 s. The WAV must remain because its compression never finished.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !compression_temporaries(program.output()).empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(compression_temporaries(program.output()).empty());
  EXPECT_TRUE(fs::exists(wav));
}

}  // namespace
}  // namespace recording
