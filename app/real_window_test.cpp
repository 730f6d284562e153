// `quellon` with a display, as a person starts it: on a fresh home and data
// folder the main window comes up and its page answers the keyboard and the
// mouse; starting an online-meeting recording from the sidebar records
// through the capture helper on a private PulseAudio server and opens the
// floating recorder window; its stop button brings the stop dialog up in the
// main window, and the named meeting is processed against quellon-standin. A
// finished meeting's speaker is listened to, and the window plays the clip on
// the sound server. Only the X server and the sound server are looked at
// from outside (xwininfo, xdotool, import, pactl, parec): nothing in the
// program is told it is under test.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "app/test_program.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"
#include "capture_helper/tests/pulse_harness.hpp"
#include "shell/xvfb_session.hpp"
#include "tests/standins/standin_harness.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::testing::run_tool;

const fs::path bin_dir = QUELLON_BIN_DIR;

struct XWindow {
  std::string id;
  std::string name;
  int width = 0, height = 0, x = 0, y = 0;
};

// The top-level windows of the program (class "quellon") that are mapped.
std::vector<XWindow> viewable_windows() {
  static const std::regex line(R"re(^\s+(0x[0-9a-f]+) "(.*)": \("quellon" "[^"]*"\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+))re");
  std::vector<XWindow> out;
  std::istringstream tree(run_tool({"xwininfo", "-root", "-children"}));
  for (std::string text; std::getline(tree, text);) {
    std::smatch m;
    if (!std::regex_search(text, m, line)) continue;
    if (run_tool({"xwininfo", "-id", m[1].str()}).find("Map State: IsViewable") == std::string::npos) continue;
    out.push_back({m[1].str(), m[2].str(), std::stoi(m[3].str()), std::stoi(m[4].str()), std::stoi(m[5].str()),
                   std::stoi(m[6].str())});
  }
  return out;
}

std::optional<XWindow> window_named(const std::string& name) {
  for (auto& w : viewable_windows())
    if (w.name == name) return w;
  return std::nullopt;
}

std::optional<base::json::Ordered> read_json(const fs::path& file) {
  if (!fs::exists(file)) return std::nullopt;
  auto parsed = base::json::parse(base::testing::read(file));
  if (!parsed) return std::nullopt;
  return *parsed;
}

// The first meeting of the list that `pick` accepts.
std::optional<base::json::Ordered> meeting(const fs::path& data,
                                           const std::function<bool(const base::json::Ordered&)>& pick) {
  auto list = read_json(data / "meetings.json");
  if (!list || !list->is_array()) return std::nullopt;
  for (const auto& m : *list)
    if (m.is_object() && pick(m)) return m;
  return std::nullopt;
}

bool has_recording_meeting(const fs::path& data) {
  return meeting(data, [](const auto& m) {
    return m.value("status", "") == "recording" && m.value("recordingType", "") == "online";
  }).has_value();
}

// Inside the main window (960 × 680 at its default size): the sidebar's
// new-meeting button, and the online-meeting choice of the centred dialog.
constexpr int new_meeting_x = 119, new_meeting_y = 66;
// The welcome dialog's name field.
constexpr int name_field_x = 480, name_field_y = 361;
constexpr int online_choice_x = 374, online_choice_y = 340;
// The start of the stop dialog's name field's text.
constexpr int name_text_x = 280, name_text_y = 265;
// Inside the recorder window: its stop button. Xvfb composites nothing, so
// the window is the bar alone, without the 24 points the page leaves
// transparent around it.
constexpr int mini_stop_x = 364 - 24, mini_stop_y = 52 - 24;

// In the main window with one finished meeting, the list, then the
// meeting's detail: the meeting's title in the list, the detail header's
// menu button, the first speaker's chip, and in the chip's popover the
// listen button and the line that says listening failed.
constexpr int meeting_title_x = 327, meeting_title_y = 170, meeting_title_width = 120, meeting_title_height = 18;
constexpr int detail_menu_x = 910, detail_menu_y = 66;
constexpr int speaker_chip_x = 364, speaker_chip_y = 151;
constexpr int listen_x = 340, listen_y = 197;
constexpr int listen_failed_x = 277, listen_failed_y = 214, listen_failed_width = 215, listen_failed_height = 14;
// Where the pointer rests while the page is looked at: on nothing that
// shows a tooltip.
constexpr int rest_x = 700, rest_y = 600;

// With QUELLON_SHOTS_DIR set, the screen goes into a picture there (for a
// person to look at, and for a failure's report).
std::string shot(const std::string& name) {
  const char* dir = std::getenv("QUELLON_SHOTS_DIR");
  if (!dir || !*dir) return "";
  const fs::path file = fs::path(dir) / ("real-window-" + name + ".png");
  fs::create_directories(dir);
  run_tool({"import", "-window", "root", file.string()});
  return "\nscreen: " + file.string();
}

// The brightness (0–255, the mean of the channels) of one pixel of a window.
int brightness(const XWindow& w, int x, int y) {
  const std::string text = run_tool({"import", "-window", "root", "-crop",
                                     "1x1+" + std::to_string(w.x + x) + "+" + std::to_string(w.y + y), "-depth", "8",
                                     "txt:-"});
  static const std::regex hex(R"(#([0-9A-Fa-f]{2})([0-9A-Fa-f]{2})([0-9A-Fa-f]{2}))");
  std::smatch m;
  if (!std::regex_search(text, m, hex)) return -1;
  return (std::stoi(m[1].str(), nullptr, 16) + std::stoi(m[2].str(), nullptr, 16) + std::stoi(m[3].str(), nullptr, 16)) / 3;
}

// The pixels of a part of a window, as text (for comparing two looks).
std::string pixels(const XWindow& w, int x, int y, int width, int height) {
  return run_tool({"import", "-window", "root", "-crop",
                   std::to_string(width) + "x" + std::to_string(height) + "+" + std::to_string(w.x + x) + "+" +
                       std::to_string(w.y + y),
                   "-depth", "8", "txt:-"});
}

// Whether any pixel of a part of a window has a colour `pick` (given red,
// green and blue, 0–255) accepts.
bool any_pixel(const XWindow& w, int x, int y, int width, int height,
               const std::function<bool(int r, int g, int b)>& pick) {
  static const std::regex hex(R"(#([0-9A-Fa-f]{2})([0-9A-Fa-f]{2})([0-9A-Fa-f]{2}))");
  std::istringstream lines(pixels(w, x, y, width, height));
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, hex)) continue;
    const int r = std::stoi(m[1].str(), nullptr, 16), g = std::stoi(m[2].str(), nullptr, 16),
              b = std::stoi(m[3].str(), nullptr, 16);
    if (pick(r, g, b)) return true;
  }
  return false;
}

// Whether a part of a window shows the page's selection colour (the accent,
// a strong yellow) anywhere: text selected there, where nothing else is
// coloured.
bool shows_selection(const XWindow& w, int x, int y, int width, int height) {
  return any_pixel(w, x, y, width, height, [](int r, int g, int b) {
    return std::max({r, g, b}) >= 150 && std::max({r, g, b}) - std::min({r, g, b}) >= 80;
  });
}

// Whether a part of a window holds text (or anything dark) anywhere.
bool shows_text(const XWindow& w, int x, int y, int width, int height) {
  return any_pixel(w, x, y, width, height, [](int r, int g, int b) { return r + g + b < 300; });
}

// A modal dialog dims the page behind it: the light sidebar turns grey.
bool dialog_shown(const XWindow& main) {
  const int b = brightness(main, 100, 400);
  return b >= 0 && b < 215;
}

void click(const XWindow& w, int x, int y) {
  run_tool({"xdotool", "mousemove", "--window", w.id, std::to_string(x), std::to_string(y), "click", "1"});
}

// A part of a window, once it stands still: the same look twice in a row
// (a dialog or a popover slides and fades into place).
bool stands_still(const XWindow& w, int x, int y, int width, int height, std::string& look) {
  const std::string now = pixels(w, x, y, width, height);
  return !now.empty() && std::exchange(look, now) == now;
}

// `quellon` as a person starts it, with waits on what it will do.
struct Program {
  base::Child child;
  std::string err;

  // What it wrote on its standard error so far.
  std::string output() {
    child.read_available(child.stderr_fd(), err);
    return err;
  }
  // A wait for what the program will do: long on a loaded machine, and
  // over at once when the program ends.
  bool until(const std::function<bool()>& done) {
    bool held = false;
    base::testing::eventually([&] { return (held = done()) || child.try_wait().has_value(); },
                              base::testing::wait_limit, 100ms);
    return held;
  }
};

// Starts `quellon` on the test's own folders under `dir`, in the session's
// display and bus, playing and recording on the private sound server, with
// the stand-in as the account server and the processing service.
base::Result<Program> start_program(const fs::path& dir, const shell::testing::XvfbSession& session,
                                    const audiotap::testing::PulseHarness& pulse, const standins::Standin& standin) {
  base::SpawnOptions o = app::testing::program_options(dir);
  // The sound server's address; the folders stay the test's own.
  const auto sound = pulse.clientEnv();
  o.env.insert(sound.begin(), sound.end());
  o.env["QUELLON_BIN_DIR"] = std::nullopt;
  o.env["DISPLAY"] = session.display();
  o.env["DBUS_SESSION_BUS_ADDRESS"] = session.bus_address();
  o.env["QUELLON_BACKEND_URL"] = standin.base_url();
  o.env["QUELLON_PROCESSING_URL"] = standin.base_url();
  o.env["QUELLON_APP_TOKEN"] = "test-token-0123";
  o.env["QUELLON_TEST_PROCESSING_TIME_SCALE"] = "0.001";
  o.out = base::Stdio::null;
  o.err = base::Stdio::pipe;
  auto child = base::spawn({(bin_dir / "quellon").string(), "--bridge-info", (dir / "bridge.json").string()}, o);
  if (!child) return base::err(child.error());
  return Program{std::move(*child), {}};
}

TEST(RealWindow, TheMainWindowComesUpAndARecordingOpensTheRecorderWindow) {
  auto session = std::make_unique<shell::testing::XvfbSession>();
  std::string why;
  auto pulse = audiotap::testing::PulseHarness::start({}, why);
  if (!pulse) QUELLON_MISSING_TEST_ENV("no PulseAudio here: " + why);
  pulse->feedMic(440);
  standins::Standin standin;

  base::testing::TempDir dir;
  const fs::path data = dir / "data";
  auto program = start_program(dir.path(), *session, *pulse, standin);
  ASSERT_TRUE(program.ok()) << program.error();
  base::Child* const child = &program->child;
  const auto output = [&] { return program->output(); };
  const auto until = [&](const std::function<bool()>& done) { return program->until(done); };

  // The main window, mapped at its default size.
  ASSERT_TRUE(until([&] { return window_named("Quellon").has_value(); })) << output();
  ASSERT_FALSE(child->try_wait()) << output();
  const XWindow main = *window_named("Quellon");
  EXPECT_EQ(main.width, 960);
  EXPECT_EQ(main.height, 680);

  // A fresh data folder starts with the welcome dialog, its name field
  // focused: once it is drawn, the typed name and Enter reach the settings.
  // The dimming shows before the field has the focus on a busy machine, so
  // the field is clicked first (keys typed before the focus arrives are lost,
  // and Enter would save what is left), and the name is typed again (over
  // what the field holds) until it is saved.
  ASSERT_TRUE(until([&] { return dialog_shown(main); })) << output() << shot("start");
  const auto name_saved = [&] {
    auto s = read_json(data / "settings.json");
    return s && s->is_object() && s->value("default_participants", "") == "Yamada";
  };
  for (int attempt = 0; attempt < 4 && !name_saved(); ++attempt) {
    run_tool({"xdotool", "windowfocus", "--sync", main.id});
    click(main, name_field_x, name_field_y);
    run_tool({"xdotool", "key", "ctrl+a"});
    run_tool({"xdotool", "type", "--delay", "20", "Yamada"});
    run_tool({"xdotool", "key", "Return"});
    // Keys lost before the focus came show within a few seconds; then the
    // name is typed again.
    if (base::testing::eventually(name_saved, 5s, 100ms)) break;
  }
  ASSERT_TRUE(until(name_saved))
      << output() << shot("welcome") << "\nsettings: "
      << (fs::exists(data / "settings.json") ? base::testing::read(data / "settings.json") : "(none)");
  ASSERT_TRUE(until([&] { return !dialog_shown(main); })) << shot("welcome");

  // 新しい打ち合わせ → オンライン会議: a real recording starts.
  click(main, new_meeting_x, new_meeting_y);
  ASSERT_TRUE(until([&] { return dialog_shown(main); })) << output() << shot("new-meeting");
  // The dialog slides into place as it fades in; the click waits until its
  // choices stand still.
  std::string choice_look;
  ASSERT_TRUE(
      until([&] { return stands_still(main, online_choice_x - 100, online_choice_y - 40, 200, 80, choice_look); }))
      << output() << shot("source-choice");
  // The recording starts after this click and its length is fixed when the
  // meeting is saved: it lies between the wait below and the time this test
  // saw pass until the save (on a loaded machine the stop dialog's steps take
  // seconds of their own).
  const auto began = std::chrono::steady_clock::now();
  click(main, online_choice_x, online_choice_y);
  ASSERT_TRUE(until([&] { return has_recording_meeting(data); })) << output() << shot("source-choice");

  // The floating recorder window, mapped near the main window's corner.
  ASSERT_TRUE(until([&] { return window_named("録音中").has_value(); })) << output() << shot("recording");
  const XWindow mini = *window_named("録音中");
  EXPECT_EQ(mini.width, 432 - 48);
  EXPECT_EQ(mini.height, 104 - 48);
  EXPECT_EQ(mini.x + mini.width, main.x + main.width - 24 - 24);
  EXPECT_EQ(mini.y + mini.height, main.y + main.height - 24 - 24);
  // Drawn opaque in the bar's colour: its corner is not black.
  EXPECT_GT(brightness(mini, 1, 1), 10);

  shot("recording");

  // Past the 30 s below which nothing is kept, the recorder's stop button
  // hands over to the main window's stop dialog; Enter in its name field
  // saves, and the meeting goes to processing.
  std::this_thread::sleep_for(31s);
  click(mini, mini_stop_x, mini_stop_y);
  ASSERT_TRUE(until([&] { return dialog_shown(main); })) << output() << shot("stop");
  // The name's text is selected a moment after the dialog opens (what is
  // typed before would be added to it): once the selection shows, typing
  // replaces it.
  ASSERT_TRUE(until([&] { return shows_selection(main, name_text_x, name_text_y, 40, 14); }))
      << output() << shot("stop-name");
  run_tool({"xdotool", "type", "--delay", "20", "Weekly"});
  run_tool({"xdotool", "key", "Return"});
  std::optional<base::json::Ordered> saved;
  auto saved_as = [&](auto&& status_holds) {
    return until([&] {
      saved = meeting(data, [](const auto& m) { return m.value("title", "") == "Weekly"; });
      return saved && status_holds(saved->value("status", ""));
    });
  };
  ASSERT_TRUE(saved_as([](const std::string& status) { return status != "recording"; }))
      << output() << shot("saved") << "\n" << (saved ? base::json::dump_compact(*saved) : "(no meeting)");
  const auto seen = std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
  const std::string duration = saved->value("duration", "");
  std::smatch length;
  ASSERT_TRUE(std::regex_match(duration, length, std::regex("(\\d\\d):(\\d\\d)"))) << duration;
  const long seconds = std::stol(length[1]) * 60 + std::stol(length[2]);
  EXPECT_GE(seconds, 31) << duration;
  EXPECT_LE(seconds, seen) << duration << ", " << seen << " s seen";
  ASSERT_TRUE(saved_as([](const std::string& status) { return status == "done"; }))
      << output() << shot("saved") << "\n" << (saved ? base::json::dump_compact(*saved) : "(no meeting)");
  EXPECT_FALSE(window_named("録音中").has_value());
  shot("saved");

  ASSERT_TRUE(child->kill(SIGTERM));
  auto status = child->wait_for(base::testing::wait_limit);
  ASSERT_TRUE(status) << output();
  EXPECT_TRUE(status->success()) << output();
}

// A finished meeting in the data folder `data` as a returning user has it:
// its recording stored as FLAC (as finished recordings are kept), a tone of
// `tone_hz` for `seconds`; its transcript, and a sample span of each of its
// two speakers; the owner's name is set and this version's news were seen,
// so no dialog comes up at the start. The first speaker's span is `span`.
void lay_out_finished_meeting(const fs::path& data, double tone_hz, int seconds, std::pair<double, double> span) {
  const fs::path out = data / "output";
  fs::create_directories(out);
  fs::permissions(data, fs::perms::owner_all);
  fs::permissions(out, fs::perms::owner_all);
  const std::string stamp = "20261214_101500";
  const fs::path audio = out / ("meeting_" + stamp + ".flac");
  const auto made = base::run({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", audio.string(), "synth",
                               std::to_string(seconds), "sine", std::to_string(tone_hz)},
                              base::testing::wait_limit);
  ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
  const fs::path transcript = out / ("transcript_" + stamp + ".txt");
  base::testing::write(transcript,
                       "SPEAKER_00: おはようございます。今日は来週のリリース計画について確認したいと思います\n"
                       "SPEAKER_01: はい、資料は共有フォルダに置いてありますので見てください\n");
  const fs::path embeddings = out / ("embeddings_" + stamp + ".json");
  base::testing::write(embeddings, R"({"SPEAKER_00":[0.1,0.2,0.3],"SPEAKER_01":[0.3,0.2,0.1]})");
  const auto one_span = [](double start, double end, const char* text) {
    return base::json::Ordered::array({base::json::Ordered{{"start", start}, {"end", end}, {"text", text}}});
  };
  const base::json::Ordered samples = {{"SPEAKER_00", one_span(span.first, span.second, "おはようございます")},
                                       {"SPEAKER_01", one_span(1, 3, "資料は共有フォルダに")}};
  base::testing::write(out / ("speaker_samples_" + stamp + ".json"), base::json::dump_compact(samples));
  base::json::Ordered speakers = base::json::Ordered::array();
  for (const char* label : {"SPEAKER_00", "SPEAKER_01"})
    speakers.push_back({{"id", label}, {"name", label}, {"originalName", label}});
  const base::json::Ordered meeting = {{"id", "1765707300000"},
                                       {"title", "リリース計画の確認"},
                                       {"date", "2026-12-14T10:15:00"},
                                       {"duration", "00:" + std::to_string(seconds)},
                                       {"status", "done"},
                                       {"audioPath", audio.string()},
                                       {"transcriptPath", transcript.string()},
                                       {"embeddingsPath", embeddings.string()},
                                       {"participants", speakers}};
  base::testing::write(data / "meetings.json", base::json::dump_compact(base::json::Ordered::array({meeting})));
  base::testing::write(data / "settings.json", R"({"default_participants":"山田"})");
  base::testing::write(data / "ui_marks.json", R"({"quellon_seen_version":"999.0.0"})");
}

// Whether the sound server has a stream of the window's web process that
// plays (is not corked).
bool web_process_plays(const audiotap::testing::PulseHarness& pulse) {
  auto listed = pulse.pactl({"list", "sink-inputs"});
  if (!listed || !listed->status.success()) return false;
  const std::string& text = listed->out;
  for (auto at = text.find("Sink Input #"); at != std::string::npos;) {
    const auto next = text.find("Sink Input #", at + 1);
    const std::string input = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (input.find("Corked: no") != std::string::npos &&
        input.find("application.process.binary = \"WebKitWebProcess\"") != std::string::npos)
      return true;
    at = next;
  }
  return false;
}

// `count` samples of what the null sink plays now (16 kHz mono), read from
// its monitor; fewer when the sound server stops giving them.
std::vector<std::int16_t> sink_samples(const audiotap::testing::PulseHarness& pulse, std::size_t count) {
  base::SpawnOptions o;
  o.env = pulse.clientEnv();
  o.out = base::Stdio::pipe;
  o.err = base::Stdio::null;
  auto parec = base::spawn(
      {"parec", "-d", "vsink.monitor", "--format=s16le", "--rate=16000", "--channels=1", "--latency-msec=50"}, o);
  if (!parec) return {};
  std::string bytes;
  base::testing::eventually(
      [&] { return !parec->read_available(parec->stdout_fd(), bytes) || bytes.size() >= count * 2; },
      base::testing::wait_limit, 20ms);
  parec->kill(SIGTERM);
  (void)parec->wait_for(base::testing::wait_limit);
  std::vector<std::int16_t> samples(std::min(count, bytes.size() / 2));
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

// A finished meeting's speaker is listened to in the desktop window: the
// clip cut from the stored recording plays through the window's web process
// on the sound server, and what the sink plays is the recording's tone.
TEST(RealWindow, ListeningToASpeakerPlaysTheClipOnTheSoundServer) {
  auto session = std::make_unique<shell::testing::XvfbSession>();
  std::string why;
  audiotap::testing::PulseHarness::Config sound;
  sound.mic = false;
  auto pulse = audiotap::testing::PulseHarness::start(sound, why);
  if (!pulse) QUELLON_MISSING_TEST_ENV("no PulseAudio here: " + why);
  standins::Standin standin;

  base::testing::TempDir dir;
  // The clip lasts long enough to be heard however late the test looks.
  constexpr double tone_hz = 330;
  ASSERT_NO_FATAL_FAILURE(lay_out_finished_meeting(dir / "data", tone_hz, 40, {1, 26}));
  auto program = start_program(dir.path(), *session, *pulse, standin);
  ASSERT_TRUE(program.ok()) << program.error();

  ASSERT_TRUE(program->until([&] { return window_named("Quellon").has_value(); })) << program->output();
  const XWindow main = *window_named("Quellon");

  // The meeting in the list, then its detail.
  ASSERT_TRUE(program->until([&] {
    return shows_text(main, meeting_title_x, meeting_title_y, meeting_title_width, meeting_title_height);
  })) << program->output() << shot("list");
  click(main, meeting_title_x + 60, meeting_title_y + 9);
  ASSERT_TRUE(program->until([&] { return shows_text(main, detail_menu_x, detail_menu_y, 20, 10); }))
      << program->output() << shot("detail");

  // The first speaker's popover, with its listen button (the light accent)
  // standing still; the pointer leaves the chip, whose tooltip would cover it.
  click(main, speaker_chip_x, speaker_chip_y);
  run_tool({"xdotool", "mousemove", "--window", main.id, std::to_string(rest_x), std::to_string(rest_y)});
  const auto listen_shown = [&] {
    return any_pixel(main, listen_x - 50, listen_y, 1, 1,
                     [](int r, int g, int b) { return r >= 230 && g >= 220 && r - b >= 25; });
  };
  std::string listen_look;
  ASSERT_TRUE(program->until([&] {
    return listen_shown() && stands_still(main, listen_x - 60, listen_y - 12, 130, 24, listen_look);
  })) << program->output() << shot("popover");

  click(main, listen_x, listen_y);
  const auto says_failed = [&] {
    return any_pixel(main, listen_failed_x, listen_failed_y, listen_failed_width, listen_failed_height,
                     [](int r, int g, int b) { return r >= 150 && g < 100 && b < 100; });
  };
  ASSERT_TRUE(program->until([&] { return web_process_plays(*pulse) || says_failed(); }))
      << program->output() << shot("listen");
  ASSERT_FALSE(says_failed()) << "the popover says listening failed" << shot("listen");

  // A second of what the sink plays is the recording's tone.
  const auto samples = sink_samples(*pulse, 16000);
  ASSERT_EQ(samples.size(), 16000u);
  EXPECT_GT(audiotap::testing::toneShare(samples, tone_hz), 0.1);
  shot("listening");

  ASSERT_TRUE(program->child.kill(SIGTERM));
  auto status = program->child.wait_for(base::testing::wait_limit);
  ASSERT_TRUE(status) << program->output();
  EXPECT_TRUE(status->success()) << program->output();
}

}  // namespace
}  // namespace app
