// Screen stills: the window moves and the tool outcomes with scripted tools,
// then real stills under a private Xvfb with ImageMagick.
#include "recording/screen_capture.hpp"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/output_links_testing.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"

#include "platform/testing/xvfb_harness.hpp"

namespace recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::TempDir;

// ---- helpers -------------------------------------------------------------------

fs::path script(const TempDir& dir, const std::string& name, const std::string& body) {
  // Builds the script's path inside the given temporary folder; the shebang line makes the body
  // run under /bin/sh whenever the capture code starts the file.
  const auto path = dir / name;
  base::testing::write(path, "#!/bin/sh\n" + body + "\n");
  // owner_all replaces every other bit, so the script is readable, writable and executable by its
  // owner only; without the execute bit the tool could not be started at all.
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

// Reads the first four bytes; a short or missing file leaves the rest zero, so the result is
// always four characters and such a file matches neither signature below.
std::string magic(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  char b[4] = {};
  in.read(b, 4);
  return std::string(b, 4);
}
// Only the first two bytes are compared, the marker every JPEG starts with.
bool is_jpeg(const fs::path& p) { return magic(p).substr(0, 2) == "\xFF\xD8"; }
bool is_png(const fs::path& p) { return magic(p) == "\x89PNG"; }

// Runs ImageMagick's identify with a format such as "%w %h" and returns its standard output, or an
// empty string when run gives no result, so an expected size then simply compares unequal.
std::string identify(const fs::path& p, const std::string& format) {
  auto r = base::run({"identify", "-format", format, p.string()}, 30s, {.out = base::Stdio::pipe});
  return r ? r->out : "";
}

// Mean of one colour channel (0..1) over a region of a picture.
double mean(const fs::path& p, const std::string& region, const std::string& channel) {
  // Crops to a region in ImageMagick geometry (WxH+X+Y), drops the page offset with +repage so the
  // crop stands alone, and prints the fx mean of one channel; -1 when run gives no result.
  auto r = base::run({"convert", p.string(), "-crop", region, "+repage", "-format", "%[fx:mean." + channel + "]", "info:"},
                     30s, {.out = base::Stdio::pipe});
  return r ? std::stod(r->out) : -1;
}

// Windows kept as records; every move is noted.
struct FakeWindow {
  // Each query answers from these fields; std::nullopt stands for a state that could not be read,
  // and the defaults give a visible, normal window at physical 100,50 on a scale-2 display.
  std::optional<bool> visible = true, minimized = false, maximized = false, fullscreen = false;
  std::optional<PhysicalPosition> position = PhysicalPosition{100, 50};
  std::optional<double> scale = 2.0;
  // False makes the physical move fail; the logical move ignores it.
  bool movable = true;
};

// Answers every query from the map and records each accepted move, "label@x,y" for physical and
// "label@logical x,y" for logical moves, so tests can compare the exact order of moves.
class FakeWindows : public CaptureWindows {
 public:
  // Keyed by label; operator[] in the queries below adds a default window for a label not yet
  // present.
  std::map<std::string, FakeWindow> windows;
  std::vector<std::string> moves;

  // Labels come out in the map's sorted order, which is why the expected move lists run
  // alphabetically.
  std::vector<std::string> labels() override {
    std::vector<std::string> out;
    for (auto& [l, w] : windows) out.push_back(l);
    return out;
  }
  std::optional<bool> visible(const std::string& l) override { return windows[l].visible; }
  std::optional<bool> minimized(const std::string& l) override { return windows[l].minimized; }
  std::optional<bool> maximized(const std::string& l) override { return windows[l].maximized; }
  std::optional<bool> fullscreen(const std::string& l) override { return windows[l].fullscreen; }
  std::optional<PhysicalPosition> outer_position(const std::string& l) override { return windows[l].position; }
  std::optional<double> scale_factor(const std::string& l) override { return windows[l].scale; }
  // A refused move records nothing, so a stuck window leaves no trace in moves.
  bool move_to(const std::string& l, PhysicalPosition p) override {
    if (!windows[l].movable) return false;
    moves.push_back(l + "@" + std::to_string(p.x) + "," + std::to_string(p.y));
    return true;
  }
  bool move_to(const std::string& l, LogicalPosition p) override {
    // Coordinates are cut to int for the record, so a logical 50.0 reads as 50.
    moves.push_back(l + "@logical " + std::to_string(static_cast<int>(p.x)) + "," + std::to_string(static_cast<int>(p.y)));
    return true;
  }
};

// ---- window moves ----------------------------------------------------------------

TEST(HideOwnWindows, OnlyVisibleNormalReadableWindowsMove) {
  FakeWindows w;
  // The default window is visible, normal and has position and scale: the plain case that must
  // move.
  w.windows["main"] = {};
  w.windows["hidden"] = {.visible = false};
  // Unknown visibility keeps a window in place, just as a known hidden one does.
  w.windows["unknown-visibility"] = {.visible = std::nullopt};
  w.windows["minimised"] = {.minimized = true};
  w.windows["maximised"] = {.maximized = true};
  w.windows["fullscreen"] = {.fullscreen = true};
  // Unreadable minimised, maximised and fullscreen states do not stop the move; only a state known
  // to be true keeps the window where it is.
  w.windows["state-unreadable"] = {.minimized = std::nullopt, .maximized = std::nullopt, .fullscreen = std::nullopt};
  // A missing position or a missing scale keeps the window in place; the restore needs both, as
  // the logical 50,25 below is physical 100,50 divided by scale 2.
  w.windows["no-position"] = {.position = std::nullopt};
  w.windows["no-scale"] = {.scale = std::nullopt};
  // Its physical move is refused, so it shows up in no list of moves.
  w.windows["stuck"] = {.movable = false};
  {
    auto guard = hide_own_windows_for_capture(w);
    // Exactly two windows move, both to -30000,-30000, in label order.
    EXPECT_EQ(w.moves, (std::vector<std::string>{"main@-30000,-30000", "state-unreadable@-30000,-30000"}));
    // restore can be called through the guard before its scope ends; a repeated call must not add
    // moves.
    guard->restore();
    guard->restore();  // a second restore does nothing
  }
  // The restore moves in logical coordinates: physical 100,50 at scale 2.0 gives 50,25; the
  // guard's destructor after the explicit restore adds nothing either.
  EXPECT_EQ(w.moves, (std::vector<std::string>{"main@-30000,-30000", "state-unreadable@-30000,-30000",
                                               "main@logical 50,25", "state-unreadable@logical 50,25"}));
}

TEST(HideOwnWindows, GuardRestoresAndClearsTheBusyFlag) {
  FakeWindows w;
  w.windows["main"] = {};
  // The flag is set by hand as if a capture were running; ending the guard's scope must clear it
  // as well as move the window back.
  capture_busy = true;
  { auto guard = hide_own_windows_for_capture(w); }
  EXPECT_FALSE(capture_busy);
  // The last move is the logical restore, showing that the destructor alone ran it.
  EXPECT_EQ(w.moves.back(), "main@logical 50,25");
}

// ---- tool runs with scripted tools ----------------------------------------------

class ScriptedTools : public ::testing::Test {
 protected:
  // dir holds the scripts and the tool's log; out is the output folder whose content files()
  // lists.
  TempDir dir;
  TempDir out;
  FakeWindows windows;
  CaptureOptions options;

  void SetUp() override {
    windows.windows["main"] = {};
    options.output_dir = out.path();
    // A short settle keeps each run quick.
    options.settle = 10ms;
    // Long: a loaded machine may take seconds to start the tools; the test
    // of the deadline sets its own.
    options.deadline = base::testing::wait_limit;
    // A picture maker: writes a small PNG to its last argument.
    options.import_tool = script(dir, "import", R"(for a; do last=$a; done; echo "$@" >> ")" +
                                                    (dir / "import.log").string() +
                                                    R"("; exec convert -size 40x30 xc:red "$last")")
                              .string();
    // The real convert turns the PNG into the JPEG, so these tests rely on ImageMagick at that
    // path.
    options.convert_tool = "/usr/bin/convert";
    // A default-constructed layout, used wherever cropping is not what the test checks.
    options.read_layout = [] { return platform::screen::ScreenLayout{}; };
  }
  // Lists the output folder without recursion; the tests use only the count and the names.
  std::vector<fs::path> files() {
    std::vector<fs::path> out_files;
    for (auto& e : fs::directory_iterator(out.path())) out_files.push_back(e.path());
    return out_files;
  }
};

TEST_F(ScriptedTools, StillIsAPrivateJpegAndWindowsComeBack) {
  // Success gives the still's path as a string.
  auto still = capture_screen(windows, options);
  ASSERT_TRUE(still) << still.error();
  const fs::path p(*still);
  EXPECT_EQ(p.parent_path(), out.path());
  // The capture_ prefix is the one the deletion code accepts.
  EXPECT_TRUE(p.filename().string().starts_with("capture_"));
  EXPECT_TRUE(is_jpeg(p));
  EXPECT_EQ(files().size(), 1u);  // no .png sibling left
  // The permission bits must be exactly 0600.
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // One move away and one back: the hide, then the logical restore.
  EXPECT_EQ(windows.moves, (std::vector<std::string>{"main@-30000,-30000", "main@logical 50,25"}));
  EXPECT_FALSE(capture_busy);
}

TEST_F(ScriptedTools, PointerMonitorIsCroppedAndAFailedCropFallsBackToTheWholeScreen) {
  // The pointer's x of 900 lies within the second monitor (800 up to 1439), so the capture must
  // crop to that monitor's geometry, 640x480+800+0.
  options.read_layout = [] {
    return platform::screen::ScreenLayout{platform::screen::Point{900, 10}, {{0, 0, 800, 600}, {800, 0, 640, 480}}};
  };
  ASSERT_TRUE(capture_screen(windows, options));
  // The crop is passed in ImageMagick geometry form followed by +repage, which resets the page
  // offset.
  EXPECT_NE(base::testing::read(dir / "import.log").find("-crop 640x480+800+0 +repage"), std::string::npos);

  fs::remove(dir / "import.log");
  // This import fails whenever it is asked to crop, so the capture has to try again without the
  // crop.
  options.import_tool = script(dir, "import-nocrop", R"(for a; do last=$a; done; echo "$@" >> ")" +
                                                         (dir / "import.log").string() +
                                                         R"("; case "$*" in *-crop*) exit 1;; esac; exec convert -size 40x30 xc:red "$last")")
                            .string();
  ASSERT_TRUE(capture_screen(windows, options));
  const auto log = base::testing::read(dir / "import.log");
  // Two runs are logged: the refused crop, then the whole-screen retry.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  // The retry takes the root window with -silent and writes through a png: prefix.
  EXPECT_NE(log.find("-silent -window root png:"), std::string::npos);
}

TEST_F(ScriptedTools, FailuresLeaveNothingBehindAndWindowsRestored) {
  // Each case gives an import body and the error wanted; an empty body stands for a tool path that
  // does not exist.
  struct Case {
    std::string name;
    std::string import_body;
    std::string want;
  };
  // "empty picture" exits successfully but leaves a zero-byte file, which must still count as a
  // failure; "deadline" sleeps far past the 400 ms limit set below.
  const std::vector<Case> cases = {
      {"tool fails", "exit 1", msg_capture_failed},
      {"empty picture", R"(for a; do last=$a; done; : > "${last#png:}")", msg_capture_failed},
      {"tool missing", "", msg_capture_failed},
      {"deadline", "exec sleep 30", msg_capture_failed},
  };
  // Shortened for the hanging case; the other cases end on their own well before it.
  options.deadline = 400ms;
  for (const auto& c : cases) {
    windows.moves.clear();
    // Each script gets a file name from its index in the table (&c - cases.data()), so no earlier
    // case's script is rewritten.
    options.import_tool = c.import_body.empty() ? (dir / "no-such-tool").string()
                                                : script(dir, "import-" + std::to_string(&c - cases.data()), c.import_body).string();
    const auto started = std::chrono::steady_clock::now();
    auto r = capture_screen(windows, options);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    // Over well before the hanging tool would be: the deadline ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s) << c.name;
    // No partial PNG or JPEG remains in the output folder after any failure.
    EXPECT_TRUE(files().empty()) << c.name;
    // Even on failure the window goes away and comes back: exactly two moves.
    EXPECT_EQ(windows.moves.size(), 2u) << c.name;
    EXPECT_FALSE(capture_busy) << c.name;
  }
}

TEST_F(ScriptedTools, FailedConversionKeepsThePictureUnderTheStillName) {
  // Conversion always fails here, yet the capture succeeds: the PNG is kept under the still's name
  // and is the only file in the folder.
  options.convert_tool = "/bin/false";
  auto still = capture_screen(windows, options);
  ASSERT_TRUE(still) << still.error();
  EXPECT_TRUE(is_png(*still));
  EXPECT_EQ(files().size(), 1u);
}

TEST_F(ScriptedTools, UncreatableOutputFolderIsReportedBeforeAnythingMoves) {
  base::testing::write(dir / "file", "x");
  // The output folder would lie below a regular file, so creating it must fail.
  options.output_dir = dir / "file" / "output";
  auto r = capture_screen(windows, options);
  ASSERT_FALSE(r);
  // The error is a fixed message followed by the system's reason in parentheses.
  EXPECT_TRUE(r.error().starts_with("保存先を作れませんでした (")) << r.error();
  // The folder is checked before any window is moved.
  EXPECT_TRUE(windows.moves.empty());
}

TEST(RunCaptureStep, Outcomes) {
  // Each call gets a fresh deadline two seconds ahead.
  const auto soon = [] { return std::chrono::steady_clock::now() + 2s; };
  EXPECT_EQ(run_capture_step({"/bin/true"}, soon()), StepOutcome::finished);
  EXPECT_EQ(run_capture_step({"/bin/false"}, soon()), StepOutcome::failed);
  // A tool that cannot be started counts as failed, not as timed out.
  EXPECT_EQ(run_capture_step({"/no/such/tool"}, soon()), StepOutcome::failed);
  const auto started = std::chrono::steady_clock::now();
  // A 300 ms deadline has to end a 30 s sleep.
  EXPECT_EQ(run_capture_step({"sleep", "30"}, started + 300ms), StepOutcome::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);  // the deadline, not the tool's 30 s
}

// ---- deleting stills ---------------------------------------------------------------

TEST(DeleteCaptureFiles, OnlyStillsDirectlyInTheOutputFolder) {
  TempDir root;
  const auto out = root / "output";
  fs::create_directories(out);
  // capture_3.JPG differs from a still only by the case of its extension, other.jpg by its prefix.
  for (auto name : {"capture_1.jpg", "capture_2.png", "capture_3.JPG", "other.jpg", "capture_.txt"})
    base::testing::write(out / name, "x");
  // capture_4.jpg lies outside the folder; capture_7.jpg inside it is a link to that file.
  base::testing::write(root / "capture_4.jpg", "x");
  fs::create_symlink(root / "capture_4.jpg", out / "capture_7.jpg");
  // The list covers matching stills, a wrong-case extension, a foreign name, a still outside the
  // folder, a file already gone, a path through .. back into the folder, a link, and a bare
  // relative name.
  const std::vector<std::string> paths = {
      (out / "capture_1.jpg").string(),   (out / "capture_2.png").string(),
      (out / "capture_3.JPG").string(),   (out / "other.jpg").string(),
      (root / "capture_4.jpg").string(),  (out / "capture_5.jpg").string(),  // already gone
      (root / "output" / ".." / "output" / "capture_1.jpg").string(),
      (out / "capture_7.jpg").string(),   "capture_1.jpg",
  };
  // The folder is opened once and passed in; every path is judged against this opened folder.
  auto folder = base::OpenedRoot::of(out);
  ASSERT_TRUE(folder);
  auto r = delete_capture_files_in(paths, *folder);
  ASSERT_TRUE(r) << r.error();
  // The result is ok although capture_5 is missing, and the count is three: capture_1, capture_2
  // and the capture_7 link; the .. path and the missing file add nothing.
  EXPECT_EQ(*r, 3u);
  EXPECT_FALSE(fs::exists(out / "capture_1.jpg"));
  EXPECT_FALSE(fs::exists(out / "capture_2.png"));
  EXPECT_FALSE(fs::is_symlink(out / "capture_7.jpg"));
  EXPECT_TRUE(fs::exists(root / "capture_4.jpg"));  // the link went, not its target
  EXPECT_TRUE(fs::exists(out / "capture_3.JPG"));
  EXPECT_TRUE(fs::exists(out / "other.jpg"));
}

TEST(DeleteCaptureFiles, FailuresAreJoinedByLines) {
  TempDir root;
  // Each still name becomes a folder with a file inside, so removing it fails with a
  // directory-not-empty error.
  for (auto name : {"capture_8.jpg", "capture_9.png"}) base::testing::write(root / name / "inside", "x");
  auto folder = base::OpenedRoot::of(root.path());
  ASSERT_TRUE(folder);
  auto r = delete_capture_files_in({(root / "capture_8.jpg").string(), (root / "capture_9.png").string()}, *folder);
  ASSERT_FALSE(r);
  // One line per failure, joined by a newline, each holding the OS error text and number.
  EXPECT_EQ(r.error(), "画面キャプチャを削除できませんでした (Directory not empty (os error 39))\n"
                       "画面キャプチャを削除できませんでした (Directory not empty (os error 39))");
}

// ---- the output folder's rule ------------------------------------------------------

// With the data folder's `output` linked where it must never be used, no
// still is taken or deleted through it: the answer is why, no window moved,
// and what the link leads to is as it was.
TEST_F(ScriptedTools, AnUnusableOutputFolderTakesNoStillAndDeletesNone) {
  base::testing::HomeWithData place;
  // An empty output_dir makes the capture use the data folder's output, the one linked in each row
  // below.
  options.output_dir.clear();
  // Decoy stills in the home folder and in its data folder, which no refused call may delete.
  for (const fs::path& beside : {place.home(), place.home() / ".quellon"})
    base::testing::write(beside / "capture_1.jpg", "keep");
  // Each row names a target the output link must never lead to, and the reason expected for it.
  for (const auto& row : place.unusable()) {
    SCOPED_TRACE(row.what);
    place.link_output(row.target);
    const std::string& reason = row.reason;
    // A text snapshot taken before both calls and compared after them, showing that nothing
    // outside changed.
    const std::string before = place.outside();
    windows.moves.clear();
    auto still = capture_screen(windows, options);
    ASSERT_FALSE(still);
    // The capture and the deletion give the same reason.
    EXPECT_EQ(still.error(), reason);
    EXPECT_TRUE(windows.moves.empty());
    auto deleted = delete_capture_files({(place.output() / "capture_1.jpg").string()});
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), reason);
    EXPECT_SAME_TEXT(place.outside(), before);
  }
}

// An output folder moved to another disk and linked back takes the still
// where it lies, even when the link is pointed at the home folder while the
// tools run: they write below the folder that was opened. The next use
// judges the link anew.
TEST_F(ScriptedTools, AStillLandsInTheFolderOpenedForItWhateverTheLinkBecomes) {
  base::testing::HomeWithData place;
  TempDir disk;
  fs::remove_all(place.output());
  // The output folder becomes a link to a folder on another disk.
  fs::create_directory_symlink(disk.path(), place.output());
  options.output_dir.clear();
  // This import first points the output link at the home folder, then writes the picture to its
  // last argument with the png: prefix stripped.
  options.import_tool = script(dir, "import-relinking",
                               "ln -sfn '" + place.home().string() + "' '" + place.output().string() +
                                   "'\nfor a; do last=$a; done; exec convert -size 40x30 xc:red \"${last#png:}\"")
                            .string();
  const std::string before = place.outside();
  auto still = capture_screen(windows, options);
  ASSERT_TRUE(still) << still.error();
  EXPECT_SAME_TEXT(place.outside(), before);
  // The returned path still names the output link, but the file sits in the disk folder opened
  // before the link changed.
  EXPECT_EQ(fs::path(*still).parent_path(), place.output());
  const fs::path there = disk / fs::path(*still).filename();
  EXPECT_TRUE(is_jpeg(there));
  EXPECT_EQ(fs::status(there).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The link still leads to home, as the script left it.
  EXPECT_EQ(fs::read_symlink(place.output()), place.home());
  // Deletion judges the changed link afresh and refuses, so the still stays on the disk.
  auto deleted = delete_capture_files({*still});
  ASSERT_FALSE(deleted);
  EXPECT_THAT(deleted.error(), ::testing::HasSubstr("ホームフォルダそのもの"));
  EXPECT_TRUE(fs::exists(there));

  // Pointing the link back at the disk makes the same path deletable again.
  fs::remove(place.output());
  fs::create_directory_symlink(disk.path(), place.output());
  deleted = delete_capture_files({*still});
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(*deleted, 1u);
  EXPECT_FALSE(fs::exists(there));
}

// ---- real stills under Xvfb ---------------------------------------------------------

// Real X windows of "the application", at scale 2 (physical = 2 x logical).
class XWindows : public CaptureWindows {
 public:
  using Xvfb = platform::testing::Xvfb;
  // Maps labels to real Xvfb windows; visibility is read from the server, the other states are
  // fixed false, and scale is always 2.
  XWindows(Xvfb& x, std::map<std::string, Xvfb::WindowId> windows) : x_(x), windows_(std::move(windows)) {}
  std::vector<std::string> labels() override {
    std::vector<std::string> out;
    for (auto& [l, w] : windows_) out.push_back(l);
    return out;
  }
  std::optional<bool> visible(const std::string& l) override { return x_.viewable(windows_.at(l)); }
  std::optional<bool> minimized(const std::string&) override { return false; }
  std::optional<bool> maximized(const std::string&) override { return false; }
  std::optional<bool> fullscreen(const std::string&) override { return false; }
  std::optional<PhysicalPosition> outer_position(const std::string& l) override {
    const auto p = x_.where(windows_.at(l));
    return PhysicalPosition{p.x, p.y};
  }
  std::optional<double> scale_factor(const std::string&) override { return 2.0; }
  // Every move reports success.
  bool move_to(const std::string& l, PhysicalPosition p) override {
    x_.move(windows_.at(l), p.x, p.y);
    return true;
  }
  bool move_to(const std::string& l, LogicalPosition p) override {
    // Logical positions are doubled to physical ones and cut to int.
    return move_to(l, PhysicalPosition{static_cast<int>(p.x * 2), static_cast<int>(p.y * 2)});
  }

 private:
  Xvfb& x_;
  std::map<std::string, Xvfb::WindowId> windows_;
};

class UnderXvfb : public ::testing::Test {
 protected:
  std::unique_ptr<platform::testing::Xvfb> x;
  std::unique_ptr<base::testing::ScopedEnv> display;
  TempDir out;
  // The default options, so the real tools are used.
  CaptureOptions options = default_capture_options();

  // The skip reason when import is not found on the PATH; Xvfb::start also receives it.
  std::string why = "ImageMagick is not installed";

  // False, with the reason in `why`, when no display can be had here.
  bool start(int w, int h) {
    // Xvfb is started only when ImageMagick's import is on the PATH; otherwise x stays null and
    // the test is skipped with why.
    if (base::find_in_path("import")) x = platform::testing::Xvfb::start(w, h, why);
    if (!x) return false;
    // DISPLAY points the tools at this server for as long as display lives.
    display = std::make_unique<base::testing::ScopedEnv>("DISPLAY", x->name());
    options.output_dir = out.path();
    // These check the picture, not the deadline: on a loaded machine the
    // real tools may take longer than a user's capture is given.
    options.deadline = base::testing::wait_limit;
    return true;
  }
};

TEST_F(UnderXvfb, StillOfTheMonitorUnderThePointerWithoutOwnWindows) {
  if (!start(1600, 600)) QUELLON_MISSING_TEST_ENV(why);
  // Two 800x600 monitors side by side; RIGHT spans x 800 to 1599.
  x->monitor("LEFT", 0, 0, 800, 600);
  x->monitor("RIGHT", 800, 0, 800, 600);
  const auto other = x->window(1000, 300, 200, 200, 0xFF0000);  // someone else's red window
  const auto own = x->window(900, 100, 200, 150, 0x0000FF);     // our blue window
  // The pointer at 1200,100 is on RIGHT, so only RIGHT is taken.
  x->pointer(1200, 100);
  XWindows windows(*x, {{"main", own}});

  auto still = capture_screen(windows, options);
  ASSERT_TRUE(still) << still.error();
  EXPECT_TRUE(is_jpeg(*still));
  EXPECT_EQ(identify(*still, "%w %h"), "800 600");  // the right monitor only
  // The red window at screen 1000,300 lies at 200,300 on RIGHT; the 100x100 region at 250,350
  // falls wholly inside its 200x200.
  EXPECT_GT(mean(*still, "100x100+250+350", "r"), 0.8);  // the red window, at monitor coordinates
  // Our window would cover monitor 100..300 by 100..250; the region's lower half (y 100..150)
  // overlaps it, so a present window would give a blue mean near 0.5, not below 0.2.
  EXPECT_LT(mean(*still, "100x100+150+50", "b"), 0.2);   // ours was away
  const auto back = x->where(own);
  // Back at 900,100 after the restore.
  EXPECT_EQ(back.x, 900);
  EXPECT_EQ(back.y, 100);
  (void)other;
}

TEST_F(UnderXvfb, LongestSideIsReducedTo2048) {
  if (!start(3000, 1200)) QUELLON_MISSING_TEST_ENV(why);
  // No own windows, so nothing is moved.
  XWindows windows(*x, {});
  auto still = capture_screen(windows, options);
  ASSERT_TRUE(still) << still.error();
  EXPECT_TRUE(is_jpeg(*still));
  // 3000x1200 is scaled so the longer side is 2048: 1200 x 2048 / 3000 = 819.2, which gives 819.
  EXPECT_EQ(identify(*still, "%w %h"), "2048 819");
}

TEST_F(UnderXvfb, SecondCallWhileOneRunsIsRefused) {
  if (!start(640, 480)) QUELLON_MISSING_TEST_ENV(why);
  TempDir tools;
  // The real import, one second late, so the first still is still under way.
  options.import_tool = script(tools, "slow-import", "sleep 1; exec /usr/bin/import \"$@\"").string();
  const auto own = x->window(10, 20, 100, 100, 0x00FF00);
  XWindows windows(*x, {{"main", own}});
  // Empty until the thread has stored its result, so a thread that never stored one is reported as
  // such.
  std::optional<base::Result<std::string>> first;
  // The first capture runs on its own thread; the main thread waits until capture_busy shows it
  // under way.
  std::thread t([&] { first.emplace(capture_screen(windows, options)); });
  while (!capture_busy) std::this_thread::sleep_for(5ms);
  // A second capture with different windows, which must be refused without touching them.
  FakeWindows untouched;
  untouched.windows["main"] = {};
  auto second = capture_screen(untouched, options);
  t.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "いま撮っています。少し待ってからもう一度押してください。");
  EXPECT_TRUE(untouched.moves.empty());
  // The first capture still succeeds and its window is back at 10,20.
  ASSERT_TRUE(first && *first) << (first ? first->error() : "no result");
  EXPECT_TRUE(is_jpeg(**first));
  EXPECT_EQ(x->where(own).x, 10);
  EXPECT_EQ(x->where(own).y, 20);
  // The flag is clear once both calls have returned.
  EXPECT_FALSE(capture_busy);
}

}  // namespace
}  // namespace recording
