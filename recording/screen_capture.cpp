/*
 * Takes a screen still. capture_screen opens the target folder, claims the capture_busy flag and
 * moves the application's visible normal windows off screen through a CaptureWindowsGuard. After
 * the settle pause it runs import to write a PNG, then convert to turn it into the JPEG still,
 * both under one shared deadline. The guard's destructor moves the windows back and clears the
 * flag, so every return after the flag is claimed releases it. Each tool is a child started in the
 * opened folder and polled until it ends or the deadline kills it; delete_capture_files removes
 * only capture_ names lying directly in the opened folder.
 */
#include "recording/screen_capture.hpp"

#include <sys/stat.h>

#include <csignal>
#include <thread>

#include "base/clock.hpp"
#include "base/confine.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/test_hooks.hpp"
#include "base/utf8.hpp"
#include "recording/folder_entries.hpp"

namespace recording {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// Set by capture_screen with exchange, so of two overlapping captures only the first proceeds;
// only the CaptureWindowsGuard destructor clears it.
std::atomic<bool> capture_busy{false};

namespace {

// Where moved windows are parked during a shot, in physical pixels; their size is kept.
constexpr PhysicalPosition off_screen{-30000, -30000};
constexpr auto poll_interval = std::chrono::milliseconds(20);

// Replaces only the first "{}" of the message, so fill("a ({})", "x") gives "a (x)"; a message
// without one comes back unchanged.
std::string fill(std::string_view message, const std::string& text) {
  std::string out(message);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, text);
  return out;
}

// A regular file of the folder with something in it.
bool non_empty_file(const base::OpenedRoot& folder, const std::string& name) {
  const auto st = folder_entries::status(folder.fd(), name);
  // A missing entry, a directory or a zero-byte file all count as no picture.
  return st && S_ISREG(st->st_mode) && st->st_size > 0;
}

void remove_quietly(const base::OpenedRoot& folder, const std::string& name) {
  (void)base::fs::remove_entry(folder.fd(), name);
}

// The PNG a shot writes sits beside the still: capture_1.jpg gives capture_1.png.
std::string picture_name(const std::string& still) { return fs::path(still).replace_extension("png").string(); }

std::uint64_t wall_ms() {
  const auto since = base::clock().now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock reading before the epoch gives 0 instead of wrapping to a huge unsigned value.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string crop_geometry(const platform::screen::Rect& r) {
  // Builds an ImageMagick geometry with explicit signs: a 1920x1080 monitor at x -1920, y 0 gives
  // "1920x1080-1920+0".
  auto offset = [](int v) { return (v < 0 ? "-" : "+") + std::to_string(v < 0 ? -v : v); };
  return std::to_string(r.width) + "x" + std::to_string(r.height) + offset(r.x) + offset(r.y);
}

// One shot of the root window, cropped to `monitor` when given. Counts as
// finished only when a non-empty picture was written.
StepOutcome shot(const base::OpenedRoot& folder, const std::string& picture,
                 const std::optional<platform::screen::Rect>& monitor, steady_clock::time_point deadline,
                 const CaptureOptions& options) {
  base::SpawnOptions in_folder;
  // import photographs the root window, which spans every monitor; -crop cuts out one monitor, and
  // +repage drops the page offset the crop would leave in the PNG.
  std::vector<std::string> argv = {options.import_tool, "-silent", "-window", "root"};
  if (monitor) argv.insert(argv.end(), {"-crop", crop_geometry(*monitor), "+repage"});
  // The png: prefix fixes the output format whatever the name; name_in_folder also sets in
  // in_folder where the child starts.
  argv.push_back("png:" + base::name_in_folder(folder.fd(), picture, in_folder));
  const auto outcome = run_capture_step(argv, deadline, in_folder);
  // An import that exits successfully but leaves no picture still counts as failed, so the caller
  // can fall back to the whole screen.
  if (outcome == StepOutcome::finished && !non_empty_file(folder, picture)) return StepOutcome::failed;
  return outcome;
}

std::string tool(std::optional<std::string> replacement, const char* fallback) {
  return replacement ? *replacement : fallback;
}

}  // namespace

// ---- windows ---------------------------------------------------------------------

CaptureWindowsGuard::CaptureWindowsGuard(CaptureWindows& windows, std::vector<MovedWindow> moved)
    : windows_(windows), moved_(std::move(moved)) {}

// The windows go back before the flag is cleared, so a new capture cannot begin while they are
// still parked.
CaptureWindowsGuard::~CaptureWindowsGuard() {
  restore();
  capture_busy.store(false);
}

void CaptureWindowsGuard::restore() { restore_own_windows(windows_, moved_); }

std::unique_ptr<CaptureWindowsGuard> hide_own_windows_for_capture(CaptureWindows& windows) {
  std::vector<MovedWindow> moved;
  for (const auto& label : windows.labels()) {
    // An unanswered visibility query counts as hidden, and an unanswered state query as not in
    // that state.
    if (!windows.visible(label).value_or(false)) continue;
    // A window filling the screen stays: it is what the user wants to keep.
    if (windows.minimized(label).value_or(false) || windows.fullscreen(label).value_or(false) ||
        windows.maximized(label).value_or(false))
      continue;
    const auto position = windows.outer_position(label);
    const auto scale = windows.scale_factor(label);
    // Without a readable position and a positive scale the window's place could not be restored,
    // so it stays where it is.
    if (!position || !scale || *scale <= 0) continue;
    // Only windows that were actually sent away are noted, so a restore never moves a window that
    // stayed.
    if (!windows.move_to(label, off_screen)) continue;
    // The former place is kept in logical units: physical x 400 at scale 2.0 is noted as 200 and
    // put back through the logical overload of move_to.
    moved.push_back({label, {position->x / *scale, position->y / *scale}});
  }
  return std::make_unique<CaptureWindowsGuard>(windows, std::move(moved));
}

void restore_own_windows(CaptureWindows& windows, std::vector<MovedWindow>& moved) {
  // Taking the list out first means a second restore finds it empty, so an explicit restore
  // followed by the destructor moves each window back once.
  auto taken = std::move(moved);
  moved.clear();
  for (const auto& w : taken) (void)windows.move_to(w.label, w.former);
}

// ---- tools -----------------------------------------------------------------------

CaptureOptions default_capture_options() {
  CaptureOptions options;
  options.import_tool = tool(base::test_hooks::import_tool(), "/usr/bin/import");
  options.convert_tool = tool(base::test_hooks::convert_tool(), "/usr/bin/convert");
  options.read_layout = platform::screen::read_screen_layout;
  return options;
}

StepOutcome run_capture_step(const std::vector<std::string>& argv, steady_clock::time_point deadline,
                             base::SpawnOptions spawn_options) {
  spawn_options.in = base::Stdio::null;
  spawn_options.out = base::Stdio::null;
  spawn_options.err = base::Stdio::null;
  auto child = base::spawn(argv, spawn_options);
  if (!child) return StepOutcome::failed;
  for (;;) {
    // The exit status is checked before the deadline, so a tool that has already ended is judged
    // by its status and not as timed out.
    if (auto status = child->try_wait()) return status->success() ? StepOutcome::finished : StepOutcome::failed;
    if (steady_clock::now() >= deadline) {
      child->kill(SIGKILL);
      // The killed child is waited for, so it is reaped rather than left behind.
      child->wait();
      return StepOutcome::timed_out;
    }
    std::this_thread::sleep_for(poll_interval);
  }
}

base::Status<> capture_screen_to(const base::OpenedRoot& folder, const std::string& still,
                                 steady_clock::time_point deadline, const CaptureOptions& options) {
  // Without a layout reader an empty layout is handed on, and with no monitor found the whole
  // screen is shot.
  const auto layout = options.read_layout ? options.read_layout() : platform::screen::ScreenLayout{};
  const auto display = platform::screen::monitor_under_pointer(layout);
  const std::string picture = picture_name(still);

  StepOutcome outcome;
  if (display) {
    // The monitor number counts from 1, hence the index *display - 1.
    outcome = shot(folder, picture, layout.monitors[static_cast<std::size_t>(*display - 1)], deadline, options);
    // Only a failed monitor shot falls back to the whole screen; a timed-out one does not, because
    // the shared deadline has already passed.
    if (outcome == StepOutcome::failed) outcome = shot(folder, picture, std::nullopt, deadline, options);
  } else {
    outcome = shot(folder, picture, std::nullopt, deadline, options);
  }
  if (outcome == StepOutcome::finished) return base::ok_status();
  // Whatever the tool left, even a partly written file, is removed before the error is reported.
  remove_quietly(folder, picture);
  return base::err(msg_capture_failed);
}

base::Status<> finish_capture(const base::OpenedRoot& folder, const std::string& still,
                              steady_clock::time_point deadline, const CaptureOptions& options) {
  const std::string picture = picture_name(still);
  base::SpawnOptions in_folder;
  const std::string from = base::name_in_folder(folder.fd(), picture, in_folder);
  const std::string to = base::name_in_folder(folder.fd(), still, in_folder);
  // "2048x2048>" shrinks only pictures larger than that box, keeping the aspect ratio; smaller
  // pictures keep their size.
  const auto outcome = run_capture_step(
      {options.convert_tool, "png:" + from, "-resize", "2048x2048>", "-quality", "75", "jpeg:" + to}, deadline,
      in_folder);
  // The PNG is removed only once a non-empty JPEG is known to exist.
  if (outcome == StepOutcome::finished && non_empty_file(folder, still)) {
    remove_quietly(folder, picture);
    return base::ok_status();
  }
  // Without a conversion the still keeps the PNG picture under its name.
  remove_quietly(folder, still);
  // Afterwards the still's name holds PNG data.
  if (::renameat(folder.fd(), picture.c_str(), folder.fd(), still.c_str()) != 0)
    return base::err(fill(msg_save_failed, base::fs::errno_text(errno)));
  return base::ok_status();
}

// ---- commands --------------------------------------------------------------------

namespace {

// The folder the still goes into, opened for this capture: the one the
// options name, else the output folder by its rule.
base::Result<base::OpenedRoot> still_folder(const CaptureOptions& options) {
  // reason_or prefers the output-folder rule's own reason to the generic message.
  if (options.output_dir.empty()) {
    auto root = base::open_output_root();
    if (!root)
      return base::err(root.error().reason_or(fill(msg_output_dir_failed, root.error().text())));
    return std::move(*root);
  }
  // A named folder is first created along with its parents, then opened once; every later step
  // works below that descriptor.
  if (auto made = base::fs::create_dirs(options.output_dir); !made)
    return base::err(fill(msg_output_dir_failed, made.error()));
  auto folder = base::OpenedRoot::of(options.output_dir);
  if (!folder) return base::err(fill(msg_output_dir_failed, base::fs::errno_text(folder.error())));
  return std::move(*folder);
}

}  // namespace

base::Result<std::string> capture_screen(CaptureWindows& windows, const CaptureOptions& options) {
  auto folder = still_folder(options);
  // The folder is opened before the busy flag is claimed, so a folder error never leaves the flag
  // set.
  if (!folder) return base::err(folder.error());
  // The tools start in the folder that was opened and write plain names
  // there; the still is named to the page as the folder is spelled.
  const std::string still = "capture_" + std::to_string(wall_ms()) + ".jpg";

  // exchange tests and sets the flag in one step; a second caller gets msg_busy and leaves the
  // flag to the running capture.
  if (capture_busy.exchange(true)) return base::err(msg_busy);
  // One deadline covers both the shot and the conversion.
  const auto deadline = steady_clock::now() + options.deadline;
  base::Status<> made = base::ok_status();
  {
    auto guard = hide_own_windows_for_capture(windows);  // puts the windows back and clears the flag
    std::this_thread::sleep_for(options.settle);
    made = capture_screen_to(*folder, still, deadline, options);
    if (made) made = finish_capture(*folder, still, deadline, options);
  }
  // By this point the guard has put the windows back, whatever the outcome.
  if (!made) return base::err(made.error());
  // The still is checked once more before its path is returned; an empty one is removed.
  if (!non_empty_file(*folder, still)) {
    remove_quietly(*folder, still);
    return base::err(msg_capture_failed);
  }
  (void)folder_entries::set_mode(folder->fd(), still, base::fs::private_file_mode);
  // The path is built from the folder as spelled, not as opened, with invalid UTF-8 replaced for
  // the page.
  return base::utf8::lossy((folder->spelled() / still).string());
}

namespace {

bool capture_file_name(const std::string& name) {
  return base::utf8::is_valid(name) && name.size() >= 8 && name.starts_with("capture_") &&
         (name.ends_with(".jpg") || name.ends_with(".png"));
}

}  // namespace

base::Result<std::uint32_t> delete_capture_files_in(const std::vector<std::string>& paths,
                                                    const base::OpenedRoot& folder) {
  std::uint32_t deleted = 0;
  std::string messages;
  for (const auto& text : paths) {
    const fs::path path(text);
    // A path is skipped silently unless its name fits and its parent equals the folder as spelled,
    // so files in subfolders or elsewhere are never removed.
    if (!capture_file_name(path.filename().string()) || path.parent_path() != folder.spelled()) continue;
    // Named directly in the folder that was opened; removed below it.
    const auto name = folder.entry_name(path);
    if (!name) continue;
    if (const int error = base::fs::remove_entry(folder.fd(), *name); error == 0) {
      ++deleted;
    } else if (error != ENOENT) {
      if (!messages.empty()) messages += "\n";
      messages += fill(msg_delete_failed, base::fs::errno_text(error));
    }
  }
  // Any failure makes the whole call an error carrying every message, one per line, even when
  // other files were deleted.
  if (!messages.empty()) return base::err(messages);
  return deleted;
}

base::Result<std::uint32_t> delete_capture_files(const std::vector<std::string>& paths) {
  auto root = base::open_output_root();
  if (!root) return base::err(root.error().reason_or(fill(msg_delete_failed, root.error().text())));
  return delete_capture_files_in(paths, *root);
}

}  // namespace recording
