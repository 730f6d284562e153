// Dictation latency with the stand-ins answering at once, under a private
// Xvfb with a window of ours in front: from the release of the hotkey to the
// paste posted, as absolute p50 and p95 over many takes, on two paths. The
// speculation path: the heard text ended a sentence and rested, so its
// refinement was asked for while the user spoke, and the speech stream is
// ended by us once its final tokens are in. The plain path: the text is
// refined after the release. The plain path, measured in the same run, is
// the baseline of the speculation path: with its refinement already done,
// that path must be no slower. Also from the hotkey press to "listening"
// with a prefetched session. Exits non-zero when it cannot run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing.hpp"
#include "bench/ratio_reporter.hpp"
#include "dictation/engine.hpp"
#include "dictation/recording_app_test_support.hpp"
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

// One engine against one stand-in whose speech stream says `speech`.
Run measure(const std::string& speech, bool wait_for_speculation, const base::testing::TempDir& dir) {
  standins::Standin standin({.scenario = R"({"speech":[)" + speech + "]}", .tls = true});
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

  Run run;
  for (int i = 0; i < kTakes; ++i) {
    (void)client.prefetch();
    const auto down = Clock::now();
    commands->send(Cmd::key(TapEvent::HotkeyDown, down));
    const auto listening = wait(listening_at);
    if (listening) run.press_to_listening.push_back(ms(*listening - down));
    // Speak for a while (push-to-talk: held over 400 ms).
    std::this_thread::sleep_for(wait_for_speculation ? 900ms : 600ms);
    if (wait_for_speculation)
      standin.wait_for_requests("POST /api/dictation/refine", static_cast<std::size_t>(i + 1), 5s);
    const auto up = Clock::now();
    commands->send(Cmd::key(TapEvent::HotkeyUp, up));
    const auto inserted = wait(inserted_at);
    if (inserted) run.release_to_paste.push_back(ms(*inserted - up));
    // Let the clipboard hold of this take end before the next.
    std::this_thread::sleep_for(1700ms);
  }
  commands->send(Cmd::of(Cmd::Kind::Shutdown));
  loop.join();
  return run;
}

void print_path(const char* what, const std::vector<double>& v) {
  std::printf("release to paste, %s: p50 %.1f ms, p95 %.1f ms, %zu takes\n", what, percentile(v, 0.5),
              percentile(v, 0.95), v.size());
}

}  // namespace

int main() {
  std::string why;
  auto x = platform::testing::Xvfb::start(640, 480, why);
  if (!x) {
    std::printf("dictation latency: cannot run: %s\n", why.c_str());
    return 1;
  }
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

  const Run speculated = measure(hit, true, dir);
  const Run plain = measure(miss, false, dir);
  if (speculated.release_to_paste.size() < static_cast<std::size_t>(kTakes) ||
      plain.release_to_paste.size() < static_cast<std::size_t>(kTakes)) {
    std::printf("dictation latency: cannot run: only %zu and %zu of %d takes were inserted\n",
                speculated.release_to_paste.size(), plain.release_to_paste.size(), kTakes);
    return 1;
  }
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
