// Dictation latency with the stand-ins answering at once, under a private
// Xvfb with a window of ours in front: from the release of the hotkey to the
// paste posted, as absolute p50 and p95 over many takes, on two paths. The
// speculation path: the heard text ended a sentence and rested, so its
// refinement was asked for while the user spoke, and the speech stream is
// ended by us once its final tokens are in. The plain path: the text is
// refined after the release. The plain path, measured in the same run, is
// the baseline of the speculation path: with its refinement already done,
// that path must be no slower. The two paths alternate take by take. Also
// from the hotkey press to "listening" with a prefetched session. Exits
// non-zero at once when it cannot run or a take fails.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/testing.hpp"
#include "base/ws_module.hpp"
#include "bench/ratio_reporter.hpp"
#include "dictation/engine.hpp"
#include "dictation/recording_app_test_support.hpp"
#include "dictation/sounds_test_support.hpp"
#include "platform/testing/paste_target.hpp"
#include "platform/testing/xvfb_harness.hpp"
#include "recording/app_state.hpp"
#include "shell/headless.hpp"
#include "tests/standins/standin_harness.hpp"

namespace {

using namespace std::chrono_literals;
using namespace dictation;
using Clock = std::chrono::steady_clock;
using base::testing::ScopedEnv;

constexpr int kTakes = 24;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(std::min<double>(v.size() - 1, p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

struct Run {
  std::vector<double> release_to_paste;
  std::vector<double> press_to_listening;
};

[[noreturn]] void cannot_run(const std::string& why) {
  std::printf("dictation latency: cannot run: %s\n", why.c_str());
  std::exit(1);
}

// One engine against one stand-in whose speech scripts alternate between
// `speculated` and `plain`, one script per take, so that both paths meet the
// same machine load: take 2k speculates, take 2k+1 is refined after the
// release. The first take that fails ends the run.
std::pair<Run, Run> measure(const std::string& speculated, const std::string& plain,
                            const base::testing::TempDir& dir) {
  std::string scripts;
  for (int i = 0; i < 2 * kTakes; ++i) scripts += (i ? "," : "") + (i % 2 == 0 ? speculated : plain);
  standins::Standin standin({.scenario = R"({"speech":[)" + scripts + "]}", .tls = true});
  ScopedEnv trust("SSL_CERT_FILE", standin.ca_file().string());

  std::string pcm(1280 * 200, '\0');
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) pcm[i + 1] = static_cast<char>((i / 40) % 2 ? 0x20 : 0xe0);
  base::testing::write(dir / "mic.pcm", pcm);

  auto state = std::make_shared<shell::HeadlessShell>();
  state->manage(std::make_shared<recording::AppState>());
  auto app = std::make_shared<RecordingApp>(state);
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<Clock::time_point> inserted_at, listening_at;
  app->on_emit([&](const RecordingApp::Emitted& e) {
    if (e.event != "dictation-overlay") return;
    std::lock_guard lock(mutex);
    if (e.payload["state"] == "inserted") inserted_at = Clock::now();
    if (e.payload["state"] == "listening") listening_at = Clock::now();
    changed.notify_all();
  });
  auto wait = [&](std::optional<Clock::time_point>& slot) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 20s, [&] { return slot.has_value(); });
    auto at = slot;
    slot.reset();
    return at;
  };

  backend::Client client(standin.base_url());
  client.set_token("user-token");
  auto commands = std::make_shared<CmdChannel>();
  EngineParts parts;
  parts.commands = commands;
  parts.sounds = std::make_shared<sounds::RecordingSink>();
  parts.mic = std::make_shared<mic::WarmMic>(
      [path = dir / "mic.pcm"](audio::Ctx& ctx) { return audio::open_file_input(path, ctx); });
  Engine engine(app, client, std::move(parts));
  std::thread loop([engine, commands] { engine.run(commands); });

  platform::testing::PasteTarget target("エディタ", ::getpid());
  target.activate();

  Run runs[2];
  std::string failure;
  for (int i = 0; i < 2 * kTakes && failure.empty(); ++i) {
    const bool speculation = i % 2 == 0;
    Run& run = runs[speculation ? 0 : 1];
    (void)client.prefetch();
    const std::size_t refined = standin.requests("POST /api/dictation/refine").size();
    const auto down = Clock::now();
    commands->send(Cmd::key(TapEvent::HotkeyDown, down));
    const auto listening = wait(listening_at);
    if (!listening) {
      failure = "take " + std::to_string(i + 1) + " did not start listening within 20 s";
      break;
    }
    run.press_to_listening.push_back(ms(*listening - down));
    // Each take has its own speech stream, so each gets its own script.
    if (!standin.wait_for_requests("GET /transcribe-websocket", static_cast<std::size_t>(i + 1), 10s)) {
      failure = "take " + std::to_string(i + 1) + " opened no speech stream";
      break;
    }
    // Speak for a while (push-to-talk: held over 400 ms).
    std::this_thread::sleep_for(speculation ? 900ms : 600ms);
    if (speculation) (void)standin.wait_for_requests("POST /api/dictation/refine", refined + 1, 5s);
    const auto up = Clock::now();
    commands->send(Cmd::key(TapEvent::HotkeyUp, up));
    const auto inserted = wait(inserted_at);
    if (!inserted) {
      failure = "take " + std::to_string(i + 1) + " was not inserted within 20 s";
      break;
    }
    run.release_to_paste.push_back(ms(*inserted - up));
    // Let the clipboard hold of this take end before the next.
    std::this_thread::sleep_for(1700ms);
  }
  commands->send(Cmd::of(Cmd::Kind::Shutdown));
  loop.join();
  if (!failure.empty()) cannot_run(failure);
  return {runs[0], runs[1]};
}

void print_path(const char* what, const std::vector<double>& v) {
  std::printf("release to paste, %s: p50 %.1f ms, p95 %.1f ms, %zu takes\n", what, percentile(v, 0.5),
              percentile(v, 0.95), v.size());
}

}  // namespace

int main() {
  // The WebSocket module is looked up beside the program or in
  // $QUELLON_BIN_DIR (tools/bench.sh sets it); this program runs from
  // build/bench, so without it every take would wait out its time-outs.
  if (!base::fs::env("QUELLON_BIN_DIR")) {
    const auto bin = base::fs::executable_path().parent_path().parent_path() / "bin";
    ::setenv("QUELLON_BIN_DIR", bin.c_str(), 1);
  }
  const auto module = std::filesystem::path(*base::fs::env("QUELLON_BIN_DIR")) / base::ws::module_file;
  if (!std::filesystem::exists(module)) cannot_run(base::fs::lossy(module) + " does not exist (build it first)");

  std::string why;
  auto x = platform::testing::Xvfb::start(640, 480, why);
  if (!x) cannot_run(why);
  base::testing::TempDir dir;
  ScopedEnv display("DISPLAY", x->name());
  ScopedEnv home("HOME", (dir / "home").string());
  ScopedEnv data("QUELLON_DATA_DIR", (dir / "data").string());
  ScopedEnv app_token("QUELLON_APP_TOKEN", "app-token-0123456789");

  // Heard text that ends a sentence and rests: the refinement is speculated
  // before the release. Provisional text only: it is refined after it.
  const std::string hit =
      R"({"steps":[{"on":"audio","tokens":[{"text":"これはテストです。","is_final":true}]},)"
      R"({"on":"finalize","tokens":[{"text":"<fin>","is_final":true}]}]})";
  const std::string miss =
      R"({"steps":[{"on":"audio","tokens":[{"text":"これは","is_final":false}]},)"
      R"({"on":"finalize","tokens":[{"text":"これは別の文です。","is_final":true},{"text":"<fin>","is_final":true}]}]})";

  const auto [speculated, plain] = measure(hit, miss, dir);
  print_path("plain", plain.release_to_paste);
  print_path("speculation", speculated.release_to_paste);
  bench::print_ratio("release to paste p50, speculation against plain", percentile(speculated.release_to_paste, 0.5),
                     percentile(plain.release_to_paste, 0.5), "ms", "at most 1.2");
  std::vector<double> listening = speculated.press_to_listening;
  listening.insert(listening.end(), plain.press_to_listening.begin(), plain.press_to_listening.end());
  std::printf("press to listening, prefetched session: p50 %.1f ms, p95 %.1f ms\n", percentile(listening, 0.5),
              percentile(listening, 0.95));
  return 0;
}
